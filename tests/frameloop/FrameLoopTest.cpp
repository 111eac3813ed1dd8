// The frame loop: its context check, its start lines, which failures end it and how.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "FrameLoopFakes.h"
#include "platform/gpu/GpuTypes.h"
#include "support/LogCapture.h"

using pexon::test::CountLinesContaining;
using pexon::test::LogCapture;

namespace {

using frameloop_test::LoopRig;
using pexon::frame::FrameLoopContext;
using pexon::frame::RunFrameLoopWith;
using pexon::frame::TickFailures;
using pexon::frame::TickInputs;
using pexon::frame::TickState;
using namespace std::chrono_literals;

// Each case nulls one pointer in an otherwise complete context. The run must then throw
// std::invalid_argument with this exact message. It must also log nothing, so the check runs
// before any start line is written.
TEST(FrameLoopContextTest, EveryRequiredPartIsChecked) {
  // `field` only labels failure messages. `clear` is a plain function pointer, which the
  // captureless lambdas below convert to.
  struct Case {
    const char* field;
    void (*clear)(FrameLoopContext&);
  };
  const Case cases[] = {
      {"clock", [](FrameLoopContext& c) { c.clock = nullptr; }},
      {"stopFlag", [](FrameLoopContext& c) { c.stopFlag = nullptr; }},
      {"camera", [](FrameLoopContext& c) { c.camera = nullptr; }},
      {"chromaKeyer", [](FrameLoopContext& c) { c.chromaKeyer = nullptr; }},
      {"compositor", [](FrameLoopContext& c) { c.compositor = nullptr; }},
      {"chromaLock", [](FrameLoopContext& c) { c.chromaLock = nullptr; }},
      {"chromaSettings", [](FrameLoopContext& c) { c.chromaSettings = nullptr; }},
      {"mirrorOff", [](FrameLoopContext& c) { c.mirrorOff = nullptr; }},
      {"cameraView", [](FrameLoopContext& c) { c.cameraView = nullptr; }},
      {"pictureLossReporter", [](FrameLoopContext& c) { c.pictureLossReporter = nullptr; }},
      {"keyingFailureReporter", [](FrameLoopContext& c) { c.keyingFailureReporter = nullptr; }},
  };
  // A fresh capture and rig for every case keeps exactly one field null per run; reusing one rig
  // would carry earlier clears into later cases.
  for (const Case& c : cases) {
    LogCapture log("frame");
    LoopRig rig;
    c.clear(rig.context);
    try {
      RunFrameLoopWith(rig.context, rig.outputs);
      // Reached only if the run returns normally. An exception of any other type escapes the catch
      // and fails the test on its own.
      ADD_FAILURE() << c.field << ": no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "RunFrameLoop: a part the loop needs is missing") << c.field;
    }
    // An empty log shows that the check comes before the "Starting frame processing" line.
    EXPECT_TRUE(log.Lines().empty()) << c.field;
  }
}

// With the stop flag already set, the run writes only the three start lines, composes nothing and
// returns false. The target is 1000/30 printed at full double precision.
TEST(FrameLoopTest, AStopBeforeTheFirstTickRunsNoTick) {
  LogCapture log("frame");
  LoopRig rig;
  rig.stop = true;
  EXPECT_FALSE(RunFrameLoopWith(rig.context, rig.outputs));
  EXPECT_EQ(rig.composed, 0);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "info|Starting frame processing. CTRL+C to exit.",
                             "info|Adaptive frame pacing: target 33.333333333333336 ms/frame (30 FPS)",
                             "info|Reading frames from AVFoundation camera...",
                         }));
}

// The hook sets the stop flag during tick 40, and exactly 40 ticks compose, so the flag is checked
// before the next tick starts. Stopping closes the camera delivery record once, with reason
// engine_stopped.
TEST(FrameLoopTest, RunsTicksUntilTheStopFlagAndClosesTheDeliveryRecord) {
  LogCapture log("frame");
  LoopRig rig;
  rig.afterCompose = [&rig](TickState& state, TickInputs&) {
    if (state.tickNumber == 40) rig.stop = true;
  };
  EXPECT_FALSE(RunFrameLoopWith(rig.context, rig.outputs));
  EXPECT_EQ(rig.composed, 40);
  const auto lines = log.Lines();
  EXPECT_EQ(CountLinesContaining(lines, "[SYNC:CAMERA] camera_delivery sent: {"), 1);
  EXPECT_EQ(CountLinesContaining(lines, "\"reason\":\"engine_stopped\""), 1);
}

// A second half that throws `make()` on every tick while `failing` says so.
template <typename Make>
void FailTicks(LoopRig& rig, std::function<bool(int)> failing, Make make) {
  // The counter lives in a shared_ptr so that every copy of the lambda held by std::function
  // counts the same calls.
  auto ticks = std::make_shared<int>(0);
  rig.afterCompose = [&rig, ticks, failing, make](TickState& state, TickInputs&) {
    // `tick` is the zero-based call index. Unlike state.tickNumber, it also counts failed calls.
    const int tick = (*ticks)++;
    if (failing(tick)) {
      // Because of this decrement, tickNumber stays at 0 while every call fails, so each drop line
      // below reads "tick 0".
      state.tickNumber -= 1;  // a failed tick is not counted
      make();
    }
    // After 401 calls the stop flag ends the run even if no failure rule fires, so a test cannot
    // loop forever.
    if (tick >= 400) rig.stop = true;
  };
}

// Every tick throws CompositorFailed. Five drops fall within 10 s on the test clock, so the loop
// ends, logs why, reports the compositor failure once and returns true.
TEST(FrameLoopTest, TheFifthCompositorFailureWithinTenSecondsEndsTheLoop) {
  LogCapture log("frame");
  LoopRig rig;
  FailTicks(rig, [](int) { return true; }, [] { throw pexon::gpu::CompositorFailed("the GPU lost its device"); });
  EXPECT_TRUE(RunFrameLoopWith(rig.context, rig.outputs));
  const auto lines = log.Lines();
  // All five drops name tick 0 because of the decrement in FailTicks.
  EXPECT_EQ(CountLinesContaining(lines, "error|Frame loop tick 0 failed and was dropped: the GPU lost its device"), 5);
  EXPECT_EQ(CountLinesContaining(lines, "error|5 frame loop ticks failed within 10 s: the frame loop ends"), 1);
  EXPECT_EQ(CountLinesContaining(lines, "error|The compositor failed: the GPU lost its device; the engine stops"), 1);
  // The delivery record is still closed.
  EXPECT_EQ(CountLinesContaining(lines, "\"reason\":\"engine_stopped\""), 1);
}

// Four GpuStalled failures stay under the five-in-ten-seconds limit. The loop then runs normally
// until the stop flag, returns false and never logs the stuck-GPU line.
TEST(FrameLoopTest, FourFailuresDoNotEndTheLoop) {
  LogCapture log("frame");
  LoopRig rig;
  FailTicks(rig, [](int tick) { return tick < 4; }, [] { throw pexon::gpu::GpuStalled("no answer within 2 s"); });
  // The earlier hook is copied into the new one and runs first, so its decrement is applied before
  // the tickNumber == 10 check.
  rig.afterCompose = [&rig, inner = rig.afterCompose](TickState& state, TickInputs& in) {
    inner(state, in);
    if (state.tickNumber == 10) rig.stop = true;
  };
  EXPECT_FALSE(RunFrameLoopWith(rig.context, rig.outputs));
  const auto lines = log.Lines();
  EXPECT_EQ(CountLinesContaining(lines, "failed and was dropped: no answer within 2 s"), 4);
  EXPECT_EQ(CountLinesContaining(lines, "The GPU is stuck"), 0);
  // 14 composes: 4 failed calls plus 10 counted ticks, since rig.composed counts every compose
  // call.
  EXPECT_EQ(rig.composed, 14);
}

// An exception type the loop has no rule for is rethrown on its fifth drop. On that path no
// camera_delivery line is written, unlike the compositor case.
TEST(FrameLoopTest, TheFifthOtherFailureIsPassedOn) {
  LogCapture log("frame");
  LoopRig rig;
  FailTicks(rig, [](int) { return true; }, [] { throw std::out_of_range("frame index 9"); });
  EXPECT_THROW(RunFrameLoopWith(rig.context, rig.outputs), std::out_of_range);
  EXPECT_EQ(CountLinesContaining(log.Lines(), "failed and was dropped: frame index 9"), 5);
  EXPECT_EQ(CountLinesContaining(log.Lines(), "camera_delivery sent"), 0);
}

// CameraCanvasFailed is not counted toward the limit: the first one ends the loop after a single
// compose, and the run returns true.
TEST(FrameLoopTest, ACameraCanvasFailureEndsTheLoopAtOnce) {
  LogCapture log("frame");
  LoopRig rig;
  FailTicks(rig, [](int) { return true; },
            [] { throw pexon::frame::CameraCanvasFailed("the canvas refused the upload"); });
  EXPECT_TRUE(RunFrameLoopWith(rig.context, rig.outputs));
  EXPECT_EQ(rig.composed, 1);
  EXPECT_EQ(CountLinesContaining(log.Lines(), "error|Frame loop tick 0: the canvas refused the upload; the engine stops"), 1);
}

// Failed returns whether the failures still inside the last 10 s now number five. Failures 3 s
// apart span 12 s, so the one at 0 has expired by the fifth. Five within 9.999 s end the loop.
TEST(TickFailuresTest, OnlyFailuresWithinTenSecondsCount) {
  // The base time sits an hour from the clock's zero, so offsets and 10 s windows never reach
  // before it.
  const auto t0 = std::chrono::steady_clock::time_point(1h);
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> at;
    bool ends;
  };
  const Case cases[] = {
      {"five at once", {0ms, 1ms, 2ms, 3ms, 4ms}, true},
      {"four", {0ms, 1ms, 2ms, 3ms}, false},
      {"five spaced 3 s", {0ms, 3000ms, 6000ms, 9000ms, 12000ms}, false},
      {"five within 9.999 s", {0ms, 1000ms, 2000ms, 3000ms, 9999ms}, true},
      {"the oldest is exactly 10 s old", {0ms, 1000ms, 2000ms, 3000ms, 4000ms, 10000ms}, true},
  };
  for (const Case& c : cases) {
    TickFailures failures;
    bool ends = false;
    // `ends` keeps only the last call's answer, so each case checks the result for its final
    // failure.
    for (auto at : c.at) ends = failures.Failed(t0 + at);
    EXPECT_EQ(ends, c.ends) << c.name;
  }
}

// CauseOf gives what() for a std::exception and a fixed sentence for anything else thrown.
TEST(CauseOfTest, StandardAndOtherExceptions) {
  EXPECT_EQ(pexon::frame::CauseOf(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
  EXPECT_EQ(pexon::frame::CauseOf(std::make_exception_ptr(42)), "an exception that is not a std::exception");
}

}  // namespace
