#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "HttpListener.h"
#include "platform/crash/CrashEvent.h"
#include "platform/crash/Dsn.h"
#include "platform/crash/ReportClient.h"
#include "support/EngineProcess.h"
#include "support/Files.h"

using pexon::test::ReadWholeFile;

namespace crash = pexon::crash;
using nlohmann::json;
using pexon::test::HttpListener;
using pexon::test::TempDir;

namespace {

std::vector<std::filesystem::path> FilesIn(const std::filesystem::path& folder, const std::string& extension) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == extension) files.push_back(it->path());
  }
  return files;
}

crash::Options OptionsFor(const std::string& dsn, const std::filesystem::path& database) {
  crash::Options options;
  options.dsn = dsn;
  options.release = "pexon@test";
  options.environment = "test";
  options.maxBreadcrumbs = 30;
  options.databasePath = database;
  return options;
}

// Runs in the child: a client with some scope that crashes.
void CrashWithScope(const std::string& dsn, const std::filesystem::path& database) {
  crash::Init(OptionsFor(dsn, database));
  crash::SetTag("component", "engine");
  crash::SetContext("gpu", {{"name", "Pexon Soft GPU"}});
  crash::AddBreadcrumb({{"message", "before the crash"}, {"category", "frame"}});
  void* frames[] = {reinterpret_cast<void*>(0x1234), reinterpret_cast<void*>(0xabcdef)};
  crash::WriteCrashEvent(SIGSEGV, frames, 2);
  crash::WriteCrashEvent(SIGABRT, frames, 2);  // only the first is written
  _exit(7);
}

std::string DeadDsn() { return "http://testkey@127.0.0.1:" + std::to_string(HttpListener::UnusedPort()) + "/42"; }

}  // namespace

TEST(Dsn, ParsesTheServiceAddress) {
  struct Case {
    const char* text;
    bool valid;
    const char* url;
  };
  const Case cases[] = {
      {"https://abc123@o1.ingest.example.io/4507", true, "https://o1.ingest.example.io/api/4507/envelope/"},
      {"http://key:secret@127.0.0.1:9000/42", true, "http://127.0.0.1:9000/api/42/envelope/"},
      {"https://key@host.example/prefix/sub/7", true, "https://host.example/prefix/sub/api/7/envelope/"},
      {"https://key@host.example/7/", true, "https://host.example/api/7/envelope/"},
      {"", false, ""},
      {"ftp://key@host/1", false, ""},
      {"https://host.example/1", false, ""},
      {"https://@host.example/1", false, ""},
      {"https://key@host.example", false, ""},
      {"https://key@host.example/", false, ""},
      {"https://key@host:99x/1", false, ""},
      {"https://key@ho st/1", false, ""},
      {"https://key@host/a/../1", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto dsn = crash::Dsn::Parse(c.text);
    ASSERT_EQ(dsn.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(dsn->EnvelopeUrl(), c.url);
    }
  }
  const auto dsn = crash::Dsn::Parse("http://key:secret@127.0.0.1:9000/42");
  EXPECT_EQ(dsn->AuthHeader().find("secret"), std::string::npos);
  EXPECT_NE(dsn->AuthHeader().find("sentry_key=key"), std::string::npos);
}

TEST(ReportClient, EnvelopeCarriesEventAndScope) {
  TempDir dir;
  HttpListener listener;
  ASSERT_TRUE(crash::Init(OptionsFor(listener.Dsn(), dir.path())));
  crash::SetTag("component", "engine");
  crash::SetContext("os", {{"name", "Linux"}});
  crash::SetUser({{"id", "u1"}});
  const std::string id = crash::CaptureEvent({{"level", "warning"}, {"tags", {{"extra_tag", "x"}}}});
  EXPECT_EQ(id.size(), 32u);
  crash::Close();
  EXPECT_FALSE(crash::IsRunning());

  const auto requests = listener.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/42/envelope/");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/x-sentry-envelope");
  EXPECT_NE(requests[0].headers.at("x-sentry-auth").find("sentry_key=testkey"), std::string::npos);
  // The envelope never carries the DSN.
  EXPECT_EQ(requests[0].body.find(listener.Dsn()), std::string::npos);
  const json event = HttpListener::EventOfEnvelope(requests[0].body);
  EXPECT_EQ(event["event_id"], id);
  EXPECT_EQ(event["level"], "warning");
  EXPECT_EQ(event["platform"], "native");
  EXPECT_EQ(event["release"], "pexon@test");
  EXPECT_EQ(event["environment"], "test");
  EXPECT_EQ(event["tags"], json({{"component", "engine"}, {"extra_tag", "x"}}));
  EXPECT_EQ(event["contexts"]["os"]["name"], "Linux");
  EXPECT_EQ(event["user"]["id"], "u1");
  EXPECT_TRUE(FilesIn(crash::OutboxFolder(dir.path()), ".envelope").empty());
  // A clean close leaves no crash file behind.
  EXPECT_TRUE(FilesIn(dir.path(), ".crash").empty());
}

TEST(ReportClient, CallsWhileOffDoNothing) {
  TempDir dir;
  EXPECT_FALSE(crash::Init(OptionsFor("not a dsn", dir.path())));
  EXPECT_FALSE(crash::IsRunning());
  crash::SetTag("a", "b");
  EXPECT_EQ(crash::CaptureEvent({{"level", "error"}}), "");
  EXPECT_FALSE(std::filesystem::exists(crash::OutboxFolder(dir.path())));
}

TEST(ReportClient, KeepsTheNewestBreadcrumbs) {
  TempDir dir;
  HttpListener listener;
  ASSERT_TRUE(crash::Init(OptionsFor(listener.Dsn(), dir.path())));
  for (int i = 0; i < 35; ++i) crash::AddBreadcrumb({{"message", "crumb " + std::to_string(i)}});
  crash::CaptureEvent({{"level", "info"}});
  crash::Close();
  const auto events = listener.Events();
  ASSERT_EQ(events.size(), 1u);
  const json& crumbs = events[0]["breadcrumbs"];
  ASSERT_EQ(crumbs.size(), 30u);
  EXPECT_EQ(crumbs.front()["message"], "crumb 5");
  EXPECT_EQ(crumbs.back()["message"], "crumb 34");
  EXPECT_TRUE(crumbs.back().contains("timestamp"));
}

TEST(ReportClient, EventQueuedWhileServiceIsDownIsSentLater) {
  TempDir dir;
  ASSERT_TRUE(crash::Init(OptionsFor(DeadDsn(), dir.path())));
  const std::string id = crash::CaptureEvent({{"level", "error"}, {"message", {{"formatted", "queued"}}}});
  crash::Close();
  const auto kept = FilesIn(crash::OutboxFolder(dir.path()), ".envelope");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].stem(), id);

  HttpListener listener;
  ASSERT_TRUE(crash::Init(OptionsFor(listener.Dsn(), dir.path())));
  ASSERT_TRUE(listener.WaitForRequests(1, std::chrono::seconds(10)));
  crash::Close();
  const auto events = listener.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event_id"], id);
  EXPECT_EQ(events[0]["message"]["formatted"], "queued");
  EXPECT_TRUE(FilesIn(crash::OutboxFolder(dir.path()), ".envelope").empty());
}

TEST(ReportClient, ServiceAnswerDecidesWhetherTheEnvelopeStays) {
  struct Case {
    int status;
    bool stays;
  };
  for (const Case c : {Case{200, false}, Case{202, false}, Case{400, false}, Case{413, false}, Case{429, true},
                       Case{503, true}}) {
    SCOPED_TRACE(c.status);
    TempDir dir;
    HttpListener listener;
    listener.SetStatus(c.status);
    ASSERT_TRUE(crash::Init(OptionsFor(listener.Dsn(), dir.path())));
    crash::CaptureEvent({{"level", "error"}});
    crash::Close();
    EXPECT_EQ(listener.Requests().size(), 1u);
    EXPECT_EQ(FilesIn(crash::OutboxFolder(dir.path()), ".envelope").size(), c.stays ? 1u : 0u);
  }
}

TEST(ReportClient, CrashEventWrittenAtTheSignalIsSentByTheNextStart) {
  testing::FLAGS_gtest_death_test_style = "fast";
  TempDir dir;
  const std::string dead = DeadDsn();
  EXPECT_EXIT(CrashWithScope(dead, dir.path()), testing::ExitedWithCode(7), "");

  const auto kept = FilesIn(crash::OutboxFolder(dir.path()), ".envelope");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(FilesIn(dir.path(), ".crash").empty());
  const json event = HttpListener::EventOfEnvelope(ReadWholeFile(kept[0]));
  EXPECT_EQ(event["event_id"], kept[0].stem().string());
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["release"], "pexon@test");
  EXPECT_EQ(event["tags"]["component"], "engine");
  EXPECT_EQ(event["contexts"]["gpu"]["name"], "Pexon Soft GPU");
  EXPECT_EQ(event["breadcrumbs"].at(0)["message"], "before the crash");
  const json& exception = event["exception"]["values"].at(0);
  EXPECT_EQ(exception["type"], "SIGSEGV");
  EXPECT_EQ(exception["mechanism"]["meta"]["signal"]["number"], SIGSEGV);
  EXPECT_EQ(exception["stacktrace"]["frames"], json::parse(R"([{"instruction_addr":"0xabcdef"},{"instruction_addr":"0x1234"}])"));

  HttpListener listener;
  ASSERT_TRUE(crash::Init(OptionsFor(listener.Dsn(), dir.path())));
  ASSERT_TRUE(listener.WaitForRequests(1, std::chrono::seconds(10)));
  crash::Close();
  const auto events = listener.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["exception"]["values"][0]["type"], "SIGSEGV");
  EXPECT_TRUE(FilesIn(crash::OutboxFolder(dir.path()), ".envelope").empty());
}

TEST(ReportClient, CrashFileOfAKilledProcessIsCleanedUp) {
  testing::FLAGS_gtest_death_test_style = "fast";
  TempDir dir;
  const std::string dead = DeadDsn();
  // Ends without closing the client and without a crash: an empty crash file stays behind.
  EXPECT_EXIT(
      {
        crash::Init(OptionsFor(dead, dir.path()));
        _exit(3);
      },
      testing::ExitedWithCode(3), "");
  EXPECT_EQ(FilesIn(dir.path(), ".crash").size(), 1u);

  HttpListener listener;
  ASSERT_TRUE(crash::Init(OptionsFor(listener.Dsn(), dir.path())));
  // Only this process's own crash file is left.
  EXPECT_EQ(FilesIn(dir.path(), ".crash").size(), 1u);
  crash::Close();
  EXPECT_TRUE(FilesIn(dir.path(), ".crash").empty());
  EXPECT_TRUE(listener.Requests().empty());
}
