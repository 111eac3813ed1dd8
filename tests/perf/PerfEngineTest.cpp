// The frame performance monitor inside a running engine: installed at start-up and reachable by
// the perf commands, and removed cleanly at shutdown.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "support/EngineProcess.h"
#include "support/Loopback.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kToken = "perf-7c1d";

json Ask(int port, const std::string& action, json extra = json::object()) {
  extra["action"] = action;
  extra["auth_token"] = kToken;
  const std::string reply = pexon::test::SendToEngine(port, extra.dump() + "\n");
  return json::parse(reply.empty() ? "null" : reply);
}

}  // namespace

TEST(PerfEngine, CommandsReachTheMonitorAndShutdownIsClean) {
  pexon::test::EngineOptions options;
  options.env["PEXON_TCP_AUTH_TOKEN"] = kToken;
  pexon::test::EngineProcess engine(options);
  const int port = pexon::test::ListeningPort(engine);
  ASSERT_NE(port, 0) << engine.Stdout() << engine.Stderr();

  EXPECT_EQ(Ask(port, "PERF_CAPTURE_START"), json({{"capture_id", "cap-1"}, {"success", true}}));
  EXPECT_EQ(Ask(port, "PERF_CAPTURE_START").value("capture_id", ""), "cap-2");
  const json stopped = Ask(port, "PERF_CAPTURE_STOP", {{"capture_id", "cap-1"}});
  ASSERT_TRUE(stopped.value("success", false)) << stopped.dump();
  EXPECT_EQ(stopped.at("summary").size(), 15u);
  EXPECT_EQ(Ask(port, "PERF_CAPTURE_STOP", {{"capture_id", "cap-1"}}).value("error", ""), "unknown_capture");

  const json summary = Ask(port, "PERF_SUMMARY", {{"window_ms", 1000}});
  ASSERT_TRUE(summary.value("success", false)) << summary.dump();
  EXPECT_EQ(Ask(port, "PERF_SUMMARY", {{"window_ms", 999}}).value("error", ""),
            "window_ms must be an integer from 1000 to 120000");
  EXPECT_TRUE(Ask(port, "PERF_SLOW_FRAMES", {{"limit", 64}}).at("frames").is_array());
  EXPECT_EQ(Ask(port, "PERF_TIMELINE_EXPORT", {{"window_ms", 5000}}).value("error", ""), "timeline_unavailable");

  engine.Signal(SIGTERM);
  const auto status = engine.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0) << engine.Stdout();
}
