// The frame performance monitor inside a running engine: installed at start-up and reachable by
// the perf commands, fed by the frame loop, and removed cleanly at shutdown; key fitting from the
// stand-in camera's pictures.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/EngineProcess.h"
#include "support/Loopback.h"
#include "support/Wait.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The same token is given to the engine through its environment and sent with every request.
constexpr const char* kToken = "perf-7c1d";

// Taken by value, so the default empty object can get the action and token added; the reply text
// must be JSON.
json Ask(pexon::test::EngineProcess& engine, int port, const std::string& action, json extra = json::object()) {
  extra["action"] = action;
  extra["auth_token"] = kToken;
  return json::parse(pexon::test::AskEngine(engine, port, extra.dump()));
}

}  // namespace

// Capture ids count from cap-1 in each engine process, and stopping one returns its summary and
// forgets it.
TEST(PerfEngine, CommandsReachTheMonitorAndShutdownIsClean) {
  pexon::test::EngineOptions options;
  options.env["PEXON_TCP_AUTH_TOKEN"] = kToken;
  pexon::test::EngineProcess engine(options);
  const int port = pexon::test::ListeningPort(engine);
  ASSERT_NE(port, 0) << engine.Stdout() << engine.Stderr();

  EXPECT_EQ(Ask(engine, port, "PERF_CAPTURE_START"), json({{"capture_id", "cap-1"}, {"success", true}}));
  EXPECT_EQ(Ask(engine, port, "PERF_CAPTURE_START").value("capture_id", ""), "cap-2");
  const json stopped = Ask(engine, port, "PERF_CAPTURE_STOP", {{"capture_id", "cap-1"}});
  ASSERT_TRUE(stopped.value("success", false)) << stopped.dump();
  // The summary has the 15 fields that SummaryJson produces.
  EXPECT_EQ(stopped.at("summary").size(), 15u);
  EXPECT_EQ(Ask(engine, port, "PERF_CAPTURE_STOP", {{"capture_id", "cap-1"}}).value("error", ""), "unknown_capture");

  const json summary = Ask(engine, port, "PERF_SUMMARY", {{"window_ms", 1000}});
  ASSERT_TRUE(summary.value("success", false)) << summary.dump();
  // The command accepts whole-second-scale windows only, from 1000 to 120000 ms.
  EXPECT_EQ(Ask(engine, port, "PERF_SUMMARY", {{"window_ms", 999}}).value("error", ""),
            "window_ms must be an integer from 1000 to 120000");
  EXPECT_TRUE(Ask(engine, port, "PERF_SLOW_FRAMES", {{"limit", 64}}).at("frames").is_array());
  // Timeline export is answered with an error in this engine setup.
  EXPECT_EQ(Ask(engine, port, "PERF_TIMELINE_EXPORT", {{"window_ms", 5000}}).value("error", ""), "timeline_unavailable");

  // A SIGTERM must lead to a normal exit with code 0, which covers removing the monitor at
  // shutdown.
  engine.Signal(SIGTERM);
  const auto status = engine.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0) << engine.Stdout();
}

// The engine runs with no devices started, so its loop only skips or holds frames.
TEST(PerfEngine, AnIdleEngineSkipsItsFrames) {
  pexon::test::EngineOptions options;
  options.env["PEXON_TCP_AUTH_TOKEN"] = kToken;
  pexon::test::EngineProcess engine(options);
  const int port = pexon::test::ListeningPort(engine);
  ASSERT_NE(port, 0) << engine.Stdout() << engine.Stderr();
  ASSERT_TRUE(engine.WaitForStdout("Starting frame processing. CTRL+C to exit.", 20s)) << engine.Stdout();
  // Once the start-up scene's frames are past, a whole window holds skipped frames only.
  json reply;
  // Polls until a one-second summary holds skipped frames and not one new frame, since the frames
  // of the start-up scene count as new.
  EXPECT_TRUE(pexon::test::Eventually([&] {
    reply = Ask(engine, port, "PERF_SUMMARY", {{"window_ms", 1000}});
    if (!reply.contains("summary")) return false;
    const json& summary = reply["summary"];
    return summary.value("skipped_frames", 0) > 0 && summary.value("new_frames", -1) == 0;
  })) << reply.dump();
  ASSERT_TRUE(reply.value("success", false)) << reply.dump();
  const json& summary = reply.at("summary");
  // With no new frames in the window, every frame counted is either skipped or held.
  EXPECT_EQ(summary.at("frames"), summary.at("skipped_frames").get<int>() + summary.at("held_frames").get<int>());
  EXPECT_EQ(summary.at("target_fps"), 30.0);

  engine.Signal(SIGTERM);
  const auto status = engine.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
}

TEST(PerfEngine, SetUpKeyFromTheStandInCamera) {
  pexon::test::EngineOptions options;
  options.env["PEXON_TCP_AUTH_TOKEN"] = kToken;
  pexon::test::EngineProcess engine(options);
  const int port = pexon::test::ListeningPort(engine);
  ASSERT_NE(port, 0) << engine.Stdout() << engine.Stderr();
  ASSERT_TRUE(Ask(engine, port, "DEVICES_START").value("success", false));
  ASSERT_TRUE(engine.WaitForStdout("[DIAG] Frame 2 received: ", 20s)) << engine.Stdout();

  const json reply = Ask(engine, port, "SET_UP_KEY");
  ASSERT_TRUE(reply.value("success", false)) << reply.dump();
  const std::string result = reply.value("result", "");
  EXPECT_TRUE(result == "fit" || result == "no_screen" || result == "inseparable") << reply.dump();
  EXPECT_EQ(reply.contains("key_color"), result == "fit") << reply.dump();
  // The engine also prints the full reply to stdout.
  EXPECT_TRUE(engine.WaitForStdout("SET_UP_KEY: " + reply.dump(), 5s)) << engine.Stdout();

  engine.Signal(SIGTERM);
  const auto status = engine.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
}
