// The frame loop in a running engine with stand-in devices: it starts after the command server,
// takes the stand-in camera's pictures once the devices start, writes its diagnostics for the
// first three frames only, and stops in order on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/EngineProcess.h"
#include "support/Loopback.h"
#include "support/TokenEngine.h"
#include "support/Wait.h"

using pexon::test::TokenEngine;
using namespace std::chrono_literals;
using pexon::test::EngineOptions;
using pexon::test::EngineProcess;

namespace {

constexpr const char* kToken = "frame-loop-tok";

int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(FrameLoopEngineTest, StandInFramesReachTheLoopAndOnlyTheFirstThreeAreDiagnosed) {
  EngineOptions options;
  TokenEngine e(options, kToken);
  ASSERT_GT(e.port, 0) << e.engine.Stdout();
  ASSERT_TRUE(e.engine.WaitForStdout("Starting frame processing. CTRL+C to exit.", 20s)) << e.engine.Stdout();
  EXPECT_EQ(Occurrences(e.engine.Stdout(), "[DIAG] Frame"), 0);  // the camera is off until the devices start

  const std::string reply = e.Send({{"action", "DEVICES_START"}});
  ASSERT_NE(reply.find("\"success\":true"), std::string::npos) << reply;
  ASSERT_TRUE(e.engine.WaitForStdout("[DIAG] Frame 2 received: ", 20s)) << e.engine.Stdout();
  // Let many more frames through, then count.
  std::uint64_t frames = 0;
  EXPECT_TRUE(pexon::test::Eventually([&] {
    frames = e.AskAction("CAMERA_STATUS").value("camera_frame_count", std::uint64_t{0});
    return frames >= 30;
  })) << frames << " camera frames";
  const std::string out = e.engine.Stdout();
  EXPECT_EQ(Occurrences(out, "] received: "), 0);
  EXPECT_EQ(Occurrences(out, "[DIAG] Frame 0 received: "), 1);
  EXPECT_EQ(Occurrences(out, "[DIAG] Frame 1 received: "), 1);
  EXPECT_EQ(Occurrences(out, "[DIAG] Frame 2 received: "), 1);
  EXPECT_EQ(Occurrences(out, " received: "), 3);

  e.engine.Signal(SIGTERM);
  const auto status = e.engine.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  const std::string all = e.engine.Stdout();
  const auto stopping = all.find("Stopping AVFoundation camera...");
  ASSERT_NE(stopping, std::string::npos);
  EXPECT_LT(stopping, all.find("Exit."));
  EXPECT_NE(all.find("[SYNC:CAMERA] camera_delivery sent: "), std::string::npos);
}

}  // namespace
