// The engine process with crash reporting: the smoke test and a crash reported by the next start.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "HttpListener.h"
#include "support/EngineProcess.h"

using namespace std::chrono_literals;
using nlohmann::json;
using pexon::test::EngineOptions;
using pexon::test::EngineProcess;
using pexon::test::HttpListener;
using pexon::test::TempDir;

namespace {

constexpr const char* kDispatched = "Sentry smoke test: event dispatched.\n";
constexpr const char* kUnset =
    "Sentry smoke test: PEXON_SENTRY_DSN_ENGINE is unset. Set it in the environment (Pexon's main process passes it "
    "on from pexon.env) and retry.\n";

std::vector<std::filesystem::path> Outbox(const std::filesystem::path& home) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  const auto folder = home / ".local/share/Pexon/sentry-native/outbox";
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".envelope") files.push_back(it->path());
  }
  return files;
}

}  // namespace

TEST(SentrySmokeTest, DeliversOneEventToTheService) {
  HttpListener listener;
  EngineOptions options;
  options.args = {"--fps", "30", "--sentry-smoke-test"};
  options.env = {{"PEXON_SENTRY_DSN_ENGINE", listener.Dsn()}, {"PEXON_SENTRY_ENVIRONMENT", "test"}};
  EngineProcess engine(options);
  const auto status = engine.Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(engine.Stderr(), kDispatched);
  // Logging is not set up in this mode: nothing else is written.
  EXPECT_EQ(engine.Stdout(), "");
  EXPECT_FALSE(std::filesystem::exists(engine.storage() / "engine.lock"));

  const auto events = listener.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["level"], "error");
  EXPECT_EQ(events[0]["logger"], "smoke_test");
  EXPECT_EQ(events[0]["message"]["formatted"], "sentry-smoke-test-engine (safe to ignore -- Step 3 verification)");
  EXPECT_EQ(events[0]["tags"]["smoke_test"], "step-3");
  EXPECT_EQ(events[0]["tags"]["component"], "engine");
  EXPECT_EQ(events[0]["release"], "pexon@2.1.0.1015");
  EXPECT_TRUE(Outbox(engine.home()).empty());
}

TEST(SentrySmokeTest, FailsWhileReportingIsOff) {
  HttpListener listener;
  const std::map<std::string, std::optional<std::string>> cases[] = {
      {},
      {{"PEXON_SENTRY_DSN_ENGINE", ""}, {"PEXON_SENTRY_ENVIRONMENT", "test"}},
      {{"PEXON_SENTRY_DSN_ENGINE", listener.Dsn()}},
      {{"PEXON_SENTRY_DSN_ENGINE", listener.Dsn()}, {"PEXON_SENTRY_ENVIRONMENT", "development"}},
      {{"PEXON_SENTRY_DSN_ENGINE", listener.Dsn()}, {"PEXON_SENTRY_ENVIRONMENT", "test"}, {"PEXON_SENTRY_OPT_OUT", "1"}},
  };
  for (const auto& env : cases) {
    EngineOptions options;
    options.args = {"--sentry-smoke-test"};
    options.env = env;
    EngineProcess engine(options);
    const auto status = engine.Wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 1);
    EXPECT_EQ(engine.Stderr(), kUnset);
  }
  EXPECT_TRUE(listener.Requests().empty());
}

TEST(SentryEngine, CrashLeavesAnEventThatTheNextStartSends) {
  TempDir home;
  const std::string deadDsn = "http://testkey@127.0.0.1:" + std::to_string(HttpListener::UnusedPort()) + "/42";
  {
    EngineOptions options;
    options.home = home.path();
    options.env = {{"PEXON_SENTRY_DSN_ENGINE", deadDsn},
                   {"PEXON_SENTRY_ENVIRONMENT", "test"},
                   {"PEXON_SESSION_ID", "crash-session"}};
    EngineProcess engine(options);
    ASSERT_TRUE(engine.WaitForStdout("Sentry initialised: release=pexon@2.1.0.1015 environment=test", 20s))
        << engine.Stdout();
    ASSERT_TRUE(engine.WaitForStdout("Output:", 20s)) << engine.Stdout();
    engine.Signal(SIGSEGV);
    const auto status = engine.Wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->signaled);
    EXPECT_EQ(status->signal, SIGSEGV);
    // The fatal-signal report still comes first.
    EXPECT_NE(engine.Stdout().find("[FATAL][SIGNAL] Signal received: SIGSEGV (Segmentation Fault)"), std::string::npos);
    EXPECT_NE(engine.Stdout().find(", stack:"), std::string::npos);
    EXPECT_EQ(engine.Stdout().find(deadDsn), std::string::npos);
  }
  const auto kept = Outbox(home.path());
  ASSERT_EQ(kept.size(), 1u);

  HttpListener listener;
  EngineOptions options;
  options.home = home.path();
  options.env = {{"PEXON_SENTRY_DSN_ENGINE", listener.Dsn()}, {"PEXON_SENTRY_ENVIRONMENT", "test"}};
  EngineProcess engine(options);
  ASSERT_TRUE(listener.WaitForRequests(1, 20s));
  engine.Signal(SIGTERM);
  const auto status = engine.Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);

  const auto events = listener.Events();
  ASSERT_EQ(events.size(), 1u);
  const json& e = events[0];
  EXPECT_EQ(e["event_id"], kept[0].stem().string());
  EXPECT_EQ(e["level"], "fatal");
  EXPECT_EQ(e["exception"]["values"][0]["type"], "SIGSEGV");
  EXPECT_FALSE(e["exception"]["values"][0]["stacktrace"]["frames"].empty());
  EXPECT_EQ(e["tags"]["component"], "engine");
  EXPECT_EQ(e["tags"]["session_id"], "crash-session");
  EXPECT_EQ(e["contexts"]["os"]["name"], "Linux");
  EXPECT_TRUE(Outbox(home.path()).empty());
}
