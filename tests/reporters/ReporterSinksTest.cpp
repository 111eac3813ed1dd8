// The engine's destinations of the failure reporters: crash reporting (against a local listener)
// and the journal.
#include <gtest/gtest.h>

#include "crash/HttpListener.h"
#include "error/SentryInit.h"
#include "journal/JournalTestSupport.h"
#include "support/EngineProcess.h"
#include "support/ManualClock.h"
#include "telemetry/CameraGpuFallbackReporter.h"
#include "telemetry/CameraKeyingFailureReporter.h"
#include "telemetry/PersonMatteFailureReporter.h"
#include "telemetry/PerformanceJournal.h"
#include "telemetry/PictureLossReporter.h"
#include "telemetry/Submit.h"
#include "support/LogCapture.h"

using pexon::test::LogCapture;
using namespace pexon::telemetry;
using nlohmann::json;
using pexon::test::HttpListener;
using pexon::test::TempDir;

namespace {

// Each test gets its own HOME folder, reporting switched on, a DSN aimed at the local listener and
// the environment "test"; TearDown shuts Sentry down so no test inherits another's state.
class SentryDestinationTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home_.path().c_str(), 1);
    unsetenv("PEXON_SENTRY_OPT_OUT");
    setenv("PEXON_SENTRY_DSN_ENGINE", listener_.Dsn().c_str(), 1);
    setenv("PEXON_SENTRY_ENVIRONMENT", "test", 1);
  }
  void TearDown() override { ShutdownSentry(); }
  std::vector<json> Delivered() {
    // Sentry is shut down before the listener is read, so the events returned are those sent up to
    // that point.
    ShutdownSentry();
    return listener_.Events();
  }

  TempDir home_;
  HttpListener listener_;
};

// One reporter's route: its report name (also the extras key), its destination, a sample detail,
// the expected event logger, breadcrumb category and breadcrumb data, and the logger its errors go
// to.
struct Route {
  const char* report;
  SentryDestination destination;
  json detail;
  const char* eventName;
  const char* category;
  json crumbData;
  const char* logger;
};

std::vector<Route> Routes() {
  // The breadcrumb data is the detail without "why", and for picture_lost also without gpu_name.
  return {
      {"camera_gpu_fallback", EngineCameraGpuFallbackDestinations().sentry,
       {{"stage", "decode"}, {"reason", "open_failed"}, {"gpu_decoder", "nvjpeg"}, {"why", "w"}},
       "camera.gpu_fallback", "camera",
       {{"stage", "decode"}, {"reason", "open_failed"}, {"gpu_decoder", "nvjpeg"}}, "camera"},
      {"camera_keying_failed", EngineCameraKeyingFailureDestinations().sentry,
       {{"reason", "keyer_threw"}, {"green_screen", "kit"}, {"picture_size", "1280x720"}, {"why", "w"}},
       "camera.keying_failed", "camera",
       {{"reason", "keyer_threw"}, {"green_screen", "kit"}, {"picture_size", "1280x720"}}, "frame"},
      {"person_matte_unavailable", EnginePersonMatteFailureDestinations().sentry,
       {{"reason", "unsupported"}, {"runtime", "none"}, {"why", "w"}}, "chroma.person_matte_unavailable", "chroma",
       {{"reason", "unsupported"}, {"runtime", "none"}}, "chroma"},
      {"picture_lost", EnginePictureLossSentry(),
       {{"output", "virtual_camera"}, {"reason", "camera_busy"}, {"gpu_name", "g"}}, "frame.picture_lost", "frame",
       {{"output", "virtual_camera"}, {"reason", "camera_busy"}}, "frame"},
  };
}

}  // namespace

TEST_F(SentryDestinationTest, BreadcrumbThenWarningWithThePerformanceContext) {
  InitSentry();
  ASSERT_TRUE(g_sentry_initialised.load());
  const auto routes = Routes();
  for (const auto& route : routes) {
    SentryWarning warning;
    warning.message = std::string(route.report) + ": a b";
    warning.fields = {{"reason", "r"}};
    warning.extras = {{route.report, route.detail}, {"performance_context", "replaced"}};
    // The extras offer a performance_context of "replaced", which the events must not keep.
    route.destination(warning);
  }
  const auto events = Delivered();
  // One event per route, in the order the destinations were called.
  ASSERT_EQ(events.size(), routes.size());
  for (std::size_t i = 0; i < routes.size(); ++i) {
    SCOPED_TRACE(routes[i].report);
    const json& e = events[i];
    EXPECT_EQ(e["level"], "warning");
    EXPECT_EQ(e["logger"], routes[i].eventName);
    EXPECT_EQ(e["message"]["formatted"], std::string(routes[i].report) + ": a b");
    EXPECT_EQ(e["fingerprint"], json({routes[i].eventName, std::string(routes[i].report) + ": a b"}));
    // With no journal context configured, performance_context becomes an empty object, and the
    // fields member reason joins the extras.
    EXPECT_EQ(e["extra"], json({{routes[i].report, routes[i].detail},
                                {"performance_context", json::object()},
                                {"reason", "r"}}));
    // The last breadcrumb belongs to this warning and carries the report name with the reduced
    // detail.
    const json& crumb = e["breadcrumbs"].back();
    EXPECT_EQ(crumb["category"], routes[i].category);
    EXPECT_EQ(crumb["message"], routes[i].report);
    EXPECT_EQ(crumb["data"], routes[i].crumbData);
  }
}

TEST_F(SentryDestinationTest, AConfiguredPerformanceContextTravelsWithTheWarning) {
  // Unset so the context comes from Configure and kSource, whose app_version is 1.2.3.
  unsetenv("PEXON_PERFORMANCE_SOURCE_CONTEXT");
  PerformanceJournal& journal = PerformanceJournal::Instance();
  journal.Initialize(home_.path() / "telemetry" / "native-performance.jsonl");
  journal.Configure(true, json::parse(journal_test::kSource));
  const json context = journal.CommonContext();
  ASSERT_FALSE(context.empty());
  EXPECT_EQ(context.at("app_version"), "1.2.3");

  InitSentry();
  SentryWarning warning;
  warning.message = "picture_lost: virtual_camera camera_busy";
  warning.extras = {{"picture_lost", {{"output", "virtual_camera"}, {"reason", "camera_busy"}, {"gpu_name", "g"}}}};
  EnginePictureLossSentry()(warning);
  const auto events = Delivered();
  ASSERT_EQ(events.size(), 1u);
  // The whole common context of the journal replaces whatever the warning carried.
  EXPECT_EQ(events[0]["extra"]["performance_context"], context);
  journal.Shutdown(2000);
}

TEST_F(SentryDestinationTest, MissingMembersAreLoggedAndNothingIsSent) {
  InitSentry();
  for (const auto& route : Routes()) {
    SCOPED_TRACE(route.report);
    LogCapture log(route.logger);
    SentryWarning noReport;
    noReport.message = "m";
    noReport.extras = {{"other", json::object()}};
    route.destination(noReport);

    SentryWarning noCrumbMember;
    noCrumbMember.message = "m";
    json detail = route.detail;
    // nlohmann objects keep keys sorted, so this removes the alphabetically first key:
    // gpu_decoder, green_screen, reason and output for the four routes.
    detail.erase(route.crumbData.items().begin().key());
    noCrumbMember.extras = {{route.report, detail}};
    route.destination(noCrumbMember);

    const auto lines = log.Lines();
    // Both faulty warnings are logged, one line each; rfind(prefix, 0) == 0 checks that the first
    // line starts with the prefix.
    ASSERT_EQ(lines.size(), 2u);
    const std::string prefix = std::string("error|") + route.report + " not sent to Sentry: ";
    EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(route.report), std::string::npos);
    // The second line names the member that was removed.
    EXPECT_NE(lines[1].find(route.crumbData.items().begin().key()), std::string::npos) << lines[1];
  }
  const auto events = Delivered();
  // Neither faulty warning reached the listener.
  EXPECT_TRUE(events.empty());
}

TEST_F(SentryDestinationTest, WithReportingOffNothingIsSentOrLogged) {
  setenv("PEXON_SENTRY_OPT_OUT", "1", 1);
  InitSentry();
  // Opting out leaves Sentry uninitialised; the destinations then neither log nor send any
  // request.
  ASSERT_FALSE(g_sentry_initialised.load());
  for (const auto& route : Routes()) {
    LogCapture log(route.logger);
    SentryWarning warning;
    warning.message = "m";
    warning.extras = {{route.report, route.detail}};
    route.destination(warning);
    EXPECT_TRUE(log.Lines().empty());
  }
  EXPECT_TRUE(listener_.Requests().empty());
}

// The engine's journal destinations against the process journal: each start goes in before its
// terminal record, so the journal keeps every terminal record the reporters hand out.
TEST(JournalDestination, StartsGoFirstSoTheJournalKeepsEveryTerminalRecord) {
  TempDir dir;
  // PEXON_PERFORMANCE_ENABLED is unset while the source context comes from the environment;
  // "general" catches any rejection logged by the journal.
  unsetenv("PEXON_PERFORMANCE_ENABLED");
  setenv("PEXON_PERFORMANCE_SOURCE_CONTEXT", journal_test::kSource, 1);
  PerformanceJournal& journal = PerformanceJournal::Instance();
  journal.Initialize(dir.path() / "telemetry" / "native-performance.jsonl");
  LogCapture rejections("general");

  CameraGpuFallbackReporter::Engine gpuEngine;
  gpuEngine.gpu_name = "Pexon Soft GPU";
  CameraGpuFallbackReporter gpu(EngineCameraGpuFallbackDestinations(), std::move(gpuEngine));
  // Reports go in the order the journal must list them: GPU fallback, person matte, keying
  // failure, keying recovery.
  gpu.Report({GpuFallbackStage::Decode, GpuFallbackReason::OpenFailed, "nvjpeg", 0, "no device"});

  PersonMatteFailureReporter matte(EnginePersonMatteFailureDestinations(), "Pexon Soft GPU", "");
  matte.Report({PersonMatteFailureReason::Unsupported, "none", "not here"});

  pexon::testing::ManualClock clock;
  CameraKeyingFailureReporter keying(EngineCameraKeyingFailureDestinations(), {"Pexon Soft GPU", "", &clock});
  keying.Failed({CameraKeyingFailureReason::KeyerThrew, "kit", 1280, 720, "cpu", "keyer exception"});
  // The manual clock advances 2500 ms between failure and recovery, which becomes
  // time_to_recover_ms.
  clock.Advance(std::chrono::milliseconds(2500));
  keying.KeyedAgain();

  // A terminal record without its start is what the order prevents: the journal refuses it.
  EXPECT_FALSE(Submit({{"measurement", "camera_gpu_fallback"},
                       {"operation_id", NewId()},
                       {"outcome", "failure"},
                       {"metrics", {{"gpu_pictures_count", 0}}},
                       {"dimensions", json::object()}}));

  const json page = journal.Peek();
  EXPECT_TRUE(rejections.Lines().empty()) << rejections.Lines().front();
  std::vector<std::string> measurements;
  for (const auto& record : page.at("records")) {
    measurements.push_back(record.at("measurement").get<std::string>());
    // Only the recovery counts as success; every other record is a failure.
    EXPECT_EQ(record.at("outcome"), record.at("measurement") == "camera_keying_recovered" ? "success" : "failure");
  }
  EXPECT_EQ(measurements, (std::vector<std::string>{"camera_gpu_fallback", "person_matte_unavailable",
                                                    "camera_keying_failed", "camera_keying_recovered"}));
  const json& recovered = page.at("records").back();
  // The recovery shares its operation_id with the keying failure at index 2, tying the two
  // together.
  EXPECT_EQ(recovered.at("operation_id"), page.at("records")[2].at("operation_id"));
  EXPECT_EQ(recovered.at("metrics").at("time_to_recover_ms"), 2500);
  journal.Shutdown(2000);
}
