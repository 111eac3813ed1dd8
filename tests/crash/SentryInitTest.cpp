// Each test runs in a process of its own under CTest: the event budget is per process, as in the engine.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "HttpListener.h"
#include "error/SentryInit.h"
#include "support/EngineProcess.h"

using nlohmann::json;
using pexon::test::HttpListener;
using pexon::test::TempDir;

namespace {

constexpr const char* kReportingVariables[] = {"PEXON_SENTRY_DSN_ENGINE", "PEXON_SENTRY_OPT_OUT",
                                               "PEXON_SENTRY_ENVIRONMENT", "PEXON_SESSION_ID",
                                               "PEXON_UPDATE_CHANNEL",    "PEXON_DEVICE_ID",
                                               "PEXON_IS_INTERNAL"};
constexpr const char* kValidDeviceId = "0f8fad5b-d9cb-469f-a165-70867728950e";

class SentryTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kReportingVariables) unsetenv(name);
    setenv("HOME", home_.path().c_str(), 1);
    spdlog::drop("general");
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    sink->set_pattern("%l %v");
    spdlog::register_logger(std::make_shared<spdlog::logger>("general", sink));
  }
  void TearDown() override {
    ShutdownSentry();
    spdlog::drop("general");
  }

  void Enable() {
    setenv("PEXON_SENTRY_DSN_ENGINE", listener_.Dsn().c_str(), 1);
    setenv("PEXON_SENTRY_ENVIRONMENT", "test", 1);
    setenv("PEXON_DEVICE_ID", kValidDeviceId, 1);
  }
  std::string TakeLog() {
    std::string text = log_.str();
    log_.str("");
    return text;
  }
  // Sends what is queued and returns the events the listener received.
  std::vector<json> Delivered() {
    ShutdownSentry();
    return listener_.Events();
  }

  TempDir home_;
  HttpListener listener_;
  std::ostringstream log_;
};

}  // namespace

TEST_F(SentryTest, ReportingStaysOffUnlessConfigured) {
  struct Case {
    bool dsn;
    const char* optOut;       // nullptr: unset
    const char* environment;  // nullptr: unset
    bool on;
    const char* line;  // expected log text; "" for none
  };
  const Case cases[] = {
      {false, nullptr, "test", false, "info Sentry not initialised: PEXON_SENTRY_DSN_ENGINE is empty"},
      {true, nullptr, nullptr, false, "info Sentry not initialised: development build"},
      {true, nullptr, "", false, "info Sentry not initialised: development build"},
      {true, nullptr, "development", false, "info Sentry not initialised: development build"},
      {true, "1", "test", false, ""},
      {true, "false", "test", false, ""},
      {true, "yes", "production", false, ""},
      {true, "0", "test", true, "info Sentry initialised: release=pexon@2.1.0.1015 environment=test"},
      {true, "", "production", true, "info Sentry initialised: release=pexon@2.1.0.1015 environment=production"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dsn << " " << (c.optOut ? c.optOut : "(unset)") << " "
                                    << (c.environment ? c.environment : "(unset)"));
    for (const char* name : kReportingVariables) unsetenv(name);
    setenv("PEXON_DEVICE_ID", kValidDeviceId, 1);
    if (c.dsn) setenv("PEXON_SENTRY_DSN_ENGINE", listener_.Dsn().c_str(), 1);
    if (c.optOut) setenv("PEXON_SENTRY_OPT_OUT", c.optOut, 1);
    if (c.environment) setenv("PEXON_SENTRY_ENVIRONMENT", c.environment, 1);
    InitSentry();
    EXPECT_EQ(g_sentry_initialised.load(), c.on);
    const std::string log = TakeLog();
    if (*c.line == '\0') {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
    EXPECT_EQ(log.find(listener_.Dsn()), std::string::npos);
    // Calls while off are no-ops; while on they send.
    CaptureEngineEvent("warning", "test", std::string("event ") + (c.optOut ? c.optOut : "-"), {});
    ShutdownSentry();
    EXPECT_FALSE(g_sentry_initialised.load());
  }
  EXPECT_EQ(listener_.Requests().size(), 2u);
}

TEST_F(SentryTest, UnusableDsnFailsInitWithoutNamingIt) {
  setenv("PEXON_SENTRY_DSN_ENGINE", "https://secretkey@", 1);
  setenv("PEXON_SENTRY_ENVIRONMENT", "test", 1);
  InitSentry();
  EXPECT_FALSE(g_sentry_initialised.load());
  const std::string log = TakeLog();
  EXPECT_NE(log.find("error Sentry init failed for pexon@2.1.0.1015"), std::string::npos) << log;
  EXPECT_EQ(log.find("secretkey"), std::string::npos);
}

TEST_F(SentryTest, EventsCarryTagsContextsAndUser) {
  Enable();
  setenv("PEXON_SESSION_ID", "session-7", 1);
  setenv("PEXON_UPDATE_CHANNEL", "beta", 1);
  setenv("PEXON_IS_INTERNAL", "true", 1);
  InitSentry();
  ASSERT_TRUE(g_sentry_initialised.load());
  ReportGPUContext("Metal", "Pexon Soft GPU", "", true);
  ReportRecordingEncoderContext("libx264", {{"h264_videotoolbox", "unavailable"}, {"h264_nvenc", "no_device"}});
  ReportRecordingCaptureContext(30.0, 29.97, 29.5, 3, "");
  SetEngineTelemetryInternal(false);
  CaptureEngineEventWithStructuredExtras("warning", "camera.gpu_fallback", "camera_gpu_fallback: decode x y",
                                         {{"reason", "open_failed"}, {"detail", "as text"}},
                                         {{"detail", {{"nested", 1}}}, {"count", 2}});
  const auto events = Delivered();
  ASSERT_EQ(events.size(), 1u);
  const json& e = events[0];
  EXPECT_EQ(e["level"], "warning");
  EXPECT_EQ(e["logger"], "camera.gpu_fallback");
  EXPECT_EQ(e["message"]["formatted"], "camera_gpu_fallback: decode x y");
  EXPECT_EQ(e["fingerprint"], json({"camera.gpu_fallback", "camera_gpu_fallback: decode x y"}));
  EXPECT_EQ(e["release"], "pexon@2.1.0.1015");
  EXPECT_EQ(e["environment"], "test");
  EXPECT_EQ(e["user"], json({{"id", kValidDeviceId}}));
  // A string extra replaces the structured member of the same name.
  EXPECT_EQ(e["extra"], json({{"detail", "as text"}, {"count", 2}, {"reason", "open_failed"}}));

  const json& tags = e["tags"];
  EXPECT_EQ(tags["component"], "engine");
  EXPECT_EQ(tags["session_id"], "session-7");
  EXPECT_EQ(tags["update_channel"], "beta");
  EXPECT_EQ(tags["is_internal"], "false");
  EXPECT_EQ(tags["gpu.name"], "Pexon Soft GPU");
  EXPECT_EQ(tags["gpu.available"], "true");
  EXPECT_FALSE(tags.contains("gpu.feature_level"));
  EXPECT_EQ(tags["recording.encoder"], "libx264");
  EXPECT_EQ(tags["recording.encoder_fallback"], "h264_videotoolbox:unavailable,h264_nvenc:no_device");
  EXPECT_EQ(tags["recording.fallback.h264_nvenc"], "no_device");
  EXPECT_EQ(tags["recording.camera_format"], "unknown");
  EXPECT_TRUE(tags.contains("os.build"));

  const json& contexts = e["contexts"];
  EXPECT_EQ(contexts["gpu"], json({{"name", "Pexon Soft GPU"}, {"api_type", "Metal"}}));
  EXPECT_EQ(contexts["os"]["name"], "Linux");
  EXPECT_EQ(contexts["recording"],
            json({{"encoder", "libx264"},
                  {"encoder_fallback", "h264_videotoolbox:unavailable,h264_nvenc:no_device"},
                  {"camera_fps", 30.0},
                  {"loop_fps", 29.97},
                  {"measured_fps", 29.5},
                  {"camera_dropped", 3},
                  {"camera_format", "unknown"}}));
  EXPECT_EQ(TakeLog().find(listener_.Dsn()), std::string::npos);
}

TEST_F(SentryTest, NewEncoderContextDropsEarlierCaptureFigures) {
  Enable();
  InitSentry();
  ReportRecordingEncoderContext("libx264", {});
  ReportRecordingCaptureContext(30, 30, 30, 5'000'000'000LL, "MJPG");
  {
    std::lock_guard lock(g_recording_context_mutex);
    ASSERT_TRUE(g_recording_context.capture.has_value());
  }
  ReportRecordingEncoderContext("libx264", {});
  CaptureEngineEvent("error", "recording", "after", {});
  const auto events = Delivered();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["contexts"]["recording"], json({{"encoder", "libx264"}, {"encoder_fallback", "none"}}));
  EXPECT_EQ(events[0]["tags"]["recording.encoder_fallback"], "none");
  EXPECT_EQ(events[0]["tags"]["recording.camera_format"], "MJPG");
}

TEST_F(SentryTest, DeviceIdMustBeALowercaseUuid) {
  struct Case {
    const char* deviceId;  // nullptr: unset
    const char* line;      // nullptr: user set, no line
  };
  const Case cases[] = {
      {kValidDeviceId, nullptr},
      {nullptr, "error Sentry user not set: PEXON_DEVICE_ID is missing"},
      {"", "error Sentry user not set: PEXON_DEVICE_ID is not a lowercase UUID"},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", "error Sentry user not set: PEXON_DEVICE_ID is not a lowercase UUID"},
      {"0f8fad5bd9cb469fa16570867728950e", "error Sentry user not set: PEXON_DEVICE_ID is not a lowercase UUID"},
  };
  Enable();
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deviceId ? c.deviceId : "(unset)");
    if (c.deviceId) setenv("PEXON_DEVICE_ID", c.deviceId, 1);
    else unsetenv("PEXON_DEVICE_ID");
    InitSentry();
    ASSERT_TRUE(g_sentry_initialised.load());
    CaptureEngineEvent("error", "test", "device " + std::to_string(index++), {});
    ShutdownSentry();
    const std::string log = TakeLog();
    const json event = listener_.Events().back();
    if (c.line) {
      EXPECT_NE(log.find(c.line), std::string::npos) << log;
      EXPECT_FALSE(event.contains("user"));
      if (c.deviceId && *c.deviceId) {
        EXPECT_EQ(log.find(c.deviceId), std::string::npos);
      }
    } else {
      EXPECT_EQ(log.find("Sentry user not set"), std::string::npos);
      EXPECT_EQ(event["user"]["id"], kValidDeviceId);
    }
    // The rest of the set-up goes on either way.
    EXPECT_EQ(event["tags"]["component"], "engine");
  }
}

TEST(LowercaseUuid, Shape) {
  EXPECT_TRUE(pexon::error::IsLowercaseUuid("00000000-0000-0000-0000-000000000000"));
  EXPECT_TRUE(pexon::error::IsLowercaseUuid("abcdef01-2345-6789-abcd-ef0123456789"));
  EXPECT_FALSE(pexon::error::IsLowercaseUuid("abcdef01-2345-6789-abcd-ef012345678"));
  EXPECT_FALSE(pexon::error::IsLowercaseUuid("abcdef01-2345-6789-abcd-ef01234567890"));
  EXPECT_FALSE(pexon::error::IsLowercaseUuid("abcdef0112345-6789-abcd-ef0123456789"));
  EXPECT_FALSE(pexon::error::IsLowercaseUuid("abcdefg1-2345-6789-abcd-ef0123456789"));
}

TEST_F(SentryTest, BreadcrumbsAreCappedAtThirty) {
  Enable();
  InitSentry();
  for (int i = 0; i < 35; ++i) AddEngineBreadcrumb("frame", "crumb " + std::to_string(i), {{"i", i}});
  CaptureEngineEvent("info", "test", "with breadcrumbs", {});
  const auto events = Delivered();
  ASSERT_EQ(events.size(), 1u);
  const json& crumbs = events[0]["breadcrumbs"];
  ASSERT_EQ(crumbs.size(), 30u);
  EXPECT_EQ(crumbs.front()["message"], "crumb 5");
  EXPECT_EQ(crumbs.back()["message"], "crumb 34");
  EXPECT_EQ(crumbs.back()["type"], "default");
  EXPECT_EQ(crumbs.back()["category"], "frame");
  EXPECT_EQ(crumbs.back()["data"], json({{"i", 34}}));
}

TEST_F(SentryTest, EventBudgetPerMessageAndPerProcess) {
  Enable();
  InitSentry();
  for (int i = 0; i < 12; ++i) CaptureEngineEvent("warning", "frame", "same message", {});
  const std::string keyLine =
      "warning Sentry event not sent, this process's budget is spent: frame: same message. Events refused after this "
      "one are not logged.";
  std::string log = TakeLog();
  EXPECT_NE(log.find(keyLine), std::string::npos) << log;
  EXPECT_EQ(log.find(keyLine), log.rfind(keyLine));

  // A different message is still admitted until 100 events were admitted in all.
  for (int i = 0; i < 95; ++i) CaptureEngineEvent("warning", "frame", "message " + std::to_string(i), {});
  log = TakeLog();
  EXPECT_NE(log.find("budget is spent: frame: message 90."), std::string::npos) << log;
  EXPECT_EQ(log.find("budget is spent: frame: message 91."), std::string::npos);
  // The vcam errors share the budget.
  CaptureVCamError("sink_full", "the sink is full", "writer");
  EXPECT_EQ(TakeLog(), "");

  const auto events = Delivered();
  EXPECT_EQ(events.size(), 100u);
  EXPECT_EQ(events[9]["message"]["formatted"], "same message");
  EXPECT_EQ(events[10]["message"]["formatted"], "message 0");
  EXPECT_EQ(events.back()["message"]["formatted"], "message 89");
}

TEST(EngineEventBudget, OutcomesPerKeyAndProcess) {
  using Budget = pexon::error::EngineEventBudget;
  Budget budget;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(budget.Admit("a"), Budget::kAdmitted);
  EXPECT_EQ(budget.Admit("a"), Budget::kRefusedReport);
  EXPECT_EQ(budget.Admit("a"), Budget::kRefusedSilently);
  for (int i = 0; i < 90; ++i) EXPECT_EQ(budget.Admit("k" + std::to_string(i % 9)), Budget::kAdmitted) << i;
  EXPECT_EQ(budget.Admit("fresh"), Budget::kRefusedReport);
  EXPECT_EQ(budget.Admit("fresh"), Budget::kRefusedSilently);
  EXPECT_EQ(budget.Admit("other"), Budget::kRefusedSilently);
}

TEST_F(SentryTest, LevelTextsMapToEventLevels) {
  Enable();
  InitSentry();
  const std::pair<const char*, const char*> cases[] = {{"fatal", "fatal"},    {"warning", "warning"},
                                                       {"info", "info"},      {"debug", "debug"},
                                                       {"error", "error"},    {"critical", "error"},
                                                       {"WARNING", "error"}};
  for (const auto& [level, expected] : cases) CaptureEngineEvent(level, "test", level, {});
  const auto events = Delivered();
  ASSERT_EQ(events.size(), std::size(cases));
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["level"], cases[i].second) << cases[i].first;
    EXPECT_FALSE(events[i].contains("extra"));
  }
}

TEST_F(SentryTest, VCamErrorCarriesCodeAndSource) {
  Enable();
  InitSentry();
  CaptureVCamError("sink_full", "the sink queue is full", "writer");
  const auto events = Delivered();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["level"], "error");
  EXPECT_EQ(events[0]["logger"], "vcam");
  EXPECT_EQ(events[0]["message"]["formatted"], "the sink queue is full");
  EXPECT_EQ(events[0]["fingerprint"], json({"vcam", "sink_full"}));
  EXPECT_EQ(events[0]["tags"]["vcam_error_code"], "sink_full");
  EXPECT_EQ(events[0]["tags"]["vcam_error_source"], "writer");
  EXPECT_EQ(events[0]["tags"]["component"], "engine");
}

TEST(StructuredSentryValue, Bounds) {
  auto nested = [](int depth) {
    json value = 1;
    for (int i = 0; i < depth; ++i) value = json::array({value});
    return value;
  };
  json members65 = json::object();
  for (int i = 0; i < 65; ++i) members65["m" + std::to_string(i)] = i;
  struct Case {
    const char* name;
    json value;
    const char* error;  // nullptr: passes
  };
  const Case cases[] = {
      {"array of 64", json(std::vector<int>(64, 1)), nullptr},
      {"array of 65", json(std::vector<int>(65, 1)), "native diagnostic array exceeds bound"},
      {"object of 65", members65, "native diagnostic object exceeds bound"},
      {"depth 8", nested(8), nullptr},
      {"depth 9", nested(9), "native diagnostic nesting exceeds bound"},
      {"NaN", json(std::nan("")), "native diagnostic number is not finite"},
      {"infinity", json(std::numeric_limits<double>::infinity()), "native diagnostic number is not finite"},
      {"binary", json::binary({1, 2, 3}), "native diagnostic value type is unsupported"},
      {"scalars", json({{"s", "x"}, {"b", true}, {"n", nullptr}, {"i", -3}, {"u", 3u}, {"d", 1.5}}), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error == nullptr) {
      EXPECT_EQ(StructuredSentryValue(c.value, 0), c.value);
    } else {
      try {
        StructuredSentryValue(c.value, 0);
        ADD_FAILURE() << "no exception";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }
}

TEST(StructuredSentryValue, ShapeChecksApplyWhileReportingIsOff) {
  ASSERT_FALSE(g_sentry_initialised.load());
  const json tooLargeExtras = {{"text", std::string(16400, 'x')}};
  const json tooLargeData = {{"text", std::string(4100, 'x')}};
  for (const json& bad : {json::array(), json("text"), tooLargeExtras}) {
    EXPECT_THROW(
        {
          try {
            CaptureEngineEventWithStructuredExtras("warning", "test", "m", {}, bad);
          } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "native structured diagnostic is invalid or too large");
            throw;
          }
        },
        std::invalid_argument);
  }
  for (const json& bad : {json::array(), json(3), tooLargeData}) {
    EXPECT_THROW(
        {
          try {
            AddEngineBreadcrumb("frame", "m", bad);
          } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "native breadcrumb data is invalid or too large");
            throw;
          }
        },
        std::invalid_argument);
  }
  // Shapes within the bounds are accepted and do nothing while off.
  EXPECT_NO_THROW(CaptureEngineEventWithStructuredExtras("warning", "test", "m", {}, {{"text", std::string(16000, 'x')}}));
  EXPECT_NO_THROW(AddEngineBreadcrumb("frame", "m", {{"text", std::string(4000, 'x')}}));
}

TEST(SentrySmokeTestFlag, FoundAfterTheProgramName) {
  const auto has = [](std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return HasSentrySmokeTestFlag(static_cast<int>(argv.size()), argv.data());
  };
  EXPECT_TRUE(has({"pexon-engine", "--sentry-smoke-test"}));
  EXPECT_TRUE(has({"pexon-engine", "--fps", "30", "--sentry-smoke-test"}));
  EXPECT_FALSE(has({"--sentry-smoke-test"}));
  EXPECT_FALSE(has({"pexon-engine", "--sentry-smoke-test=1"}));
  EXPECT_FALSE(has({"pexon-engine"}));
}
