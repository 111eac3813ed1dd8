// The first half of the frame tick on the test clock: pacing, the camera cadence, clock jumps, the
// no-camera watchdog and retries, camera off, scene settling and camera delivery lines.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "FrameLoopFakes.h"
#include "pipeline/FramePaceIo.h"
#include "support/LogCapture.h"

using pexon::test::CountLinesContaining;
using pexon::test::LogCapture;

namespace {

using frameloop_test::LoopRig;
using pexon::frame::FrameLoopPaceIo;
using pexon::frame::RunTick;
using pexon::frame::TickState;
using namespace std::chrono_literals;

// The fixture drives RunTick directly on one rig, a TickState started at the rig clock's time, and
// pace IO over that clock and camera. Members initialise in declaration order, so `rig` must stay
// above `state` and `io`, which read it.
class FrameTickTest : public ::testing::Test {
 protected:
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) RunTick(rig.context, state, io, rig.outputs);
  }
  // Ticks until a new camera frame was taken (at most ten ticks).
  void TickUntilNewFrame() {
    // Stops at the first change of cameraSeq or after ten ticks. Callers cannot tell which
    // happened without checking cameraSeq again.
    const std::uint64_t seq = state.cameraSeq;
    for (int i = 0; i < 10 && state.cameraSeq == seq; ++i) RunTick(rig.context, state, io, rig.outputs);
  }
  // Ticks until the host clock has passed `us` more microseconds.
  void TicksFor(std::int64_t us) {
    // The end time is fixed once. The loop ends only because each RunTick moves the test clock
    // forward through its sleeps and waits.
    const std::int64_t end = rig.clock.NowUs() + us;
    while (rig.clock.NowUs() < end) RunTick(rig.context, state, io, rig.outputs);
  }

  LogCapture frameLog{"frame"};
  LogCapture cameraLog{"camera"};
  LoopRig rig;
  // Starting at the current test time makes the first deadline due at once.
  TickState state{rig.context, rig.clock.NowUs()};
  FrameLoopPaceIo io{&rig.clock, &rig.camera};
};

// 30 fps gives 1'000'000 / 30 = 33'333 us after truncation. An fps of 0 gives a one-second period.
TEST_F(FrameTickTest, StartState) {
  EXPECT_EQ(state.periodUs, 33'333);
  EXPECT_EQ(state.pace.deadlineUs, rig.clock.NowUs());
  EXPECT_FALSE(state.asyncReadback);
  rig.context.fps = 0;
  TickState slow(rig.context, 5);
  EXPECT_DOUBLE_EQ(slow.periodMs, 1000.0);
  EXPECT_EQ(slow.periodUs, 1'000'000);
}

struct CadenceCase {
  double cameraFps;
  bool locks;
};

class CameraLockTest : public FrameTickTest, public ::testing::WithParamInterface<CadenceCase> {};

// At a 30 fps output, cameras at 29.97 and 31.5 fps lock the pacing and 25 fps does not. In every
// case the measured interval settles within 1 us of the camera's, and every tick composes.
TEST_P(CameraLockTest, PacesOnTheCameraOnlyNearTheOutputRate) {
  // For example, 1e6 / 29.97 is about 33'367 us and 1e6 / 25 is 40'000 us.
  rig.camera.intervalUs = 1e6 / GetParam().cameraFps;
  Ticks(60);
  EXPECT_EQ(state.pace.waitForCamera, GetParam().locks);
  EXPECT_TRUE(state.cadence.intervalValid);
  EXPECT_NEAR(state.cadence.intervalUs, rig.camera.intervalUs, 1.0);
  if (GetParam().locks) {
    // Locked: the next deadline is the camera's next frame.
    EXPECT_EQ(state.pace.deadlineUs,
              state.cadence.lastCaptureUs + static_cast<std::int64_t>(state.cadence.intervalUs));
  }
  EXPECT_EQ(rig.composed, 60);
}

INSTANTIATE_TEST_SUITE_P(Rates, CameraLockTest,
                         ::testing::Values(CadenceCase{29.97, true}, CadenceCase{31.5, true},
                                           CadenceCase{25.0, false}));

// A modest interval change is blended, 0.9 old plus 0.1 new. For example, 0.9 * 33'333 + 0.1 *
// 40'000 is about 34'000. A step to 60'000 replaces the estimate outright.
TEST_F(FrameTickTest, CadenceSmoothsSmallStepsAndReplacesJumps) {
  Ticks(10);
  ASSERT_NEAR(state.cadence.intervalUs, 33'333.0, 1.0);
  const double before = state.cadence.intervalUs;
  rig.camera.intervalUs = 40'000.0;
  // Rebasing firstUs puts the camera's next frame 40'000 us after the last capture taken, giving
  // exactly one sample at the new interval.
  rig.camera.firstUs = state.cadence.lastCaptureUs + 40'000 - static_cast<std::int64_t>(
                                                                  40'000.0 * static_cast<double>(state.cadence.lastSeq));
  TickUntilNewFrame();
  EXPECT_NEAR(state.cadence.intervalUs, 0.9 * before + 0.1 * 40'000.0, 1.0);
  rig.camera.intervalUs = 60'000.0;
  rig.camera.firstUs = state.cadence.lastCaptureUs + 60'000 - static_cast<std::int64_t>(
                                                                  60'000.0 * static_cast<double>(state.cadence.lastSeq));
  TickUntilNewFrame();
  EXPECT_NEAR(state.cadence.intervalUs, 60'000.0, 1.0);
}

// Setting the clock 100 us before the last present makes the tick see time going backward. It logs
// the re-anchor warning, does not sleep and sets the deadline to now plus one period.
TEST_F(FrameTickTest, ABackwardClockReanchorsTheDeadline) {
  Ticks(3);
  const int sleeps = rig.clock.SleepCalls();
  rig.clock.SetNowUs(state.lastPresentUs - 100);
  rig.camera.running = false;  // no camera wait: pacing alone decides
  // With camera waiting off, the tick cannot block on a frame, so only the pace deadline decides
  // whether it sleeps.
  state.pace.waitForCamera = false;
  const std::int64_t now = rig.clock.NowUs();
  Ticks(1);
  EXPECT_EQ(CountLinesContaining(frameLog.Lines(),
                  "warning|[SYNC:DISCONT] present clock BACKWARD delta=-100us -- re-anchoring present cadence to now"),
            1);
  // Due at once: no sleep, the next deadline one period after now.
  EXPECT_EQ(rig.clock.SleepCalls(), sleeps);
  EXPECT_EQ(state.pace.deadlineUs, now + state.periodUs);
}

// A tick three periods late does not run a burst to catch up. Its deadline moves to now plus one
// period without a discontinuity line. Only a jump above 2 s (2.1 s here) logs the GAP warning.
TEST_F(FrameTickTest, AGapBeyondTwoSecondsIsLoggedAndALateTickDoesNotCatchUp) {
  rig.camera.running = false;
  Ticks(2);
  rig.clock.Advance(std::chrono::microseconds(3 * 33'333));  // three periods late, no gap
  const std::int64_t now = rig.clock.NowUs();
  Ticks(1);
  EXPECT_EQ(state.pace.deadlineUs, now + state.periodUs);
  EXPECT_EQ(CountLinesContaining(frameLog.Lines(), "[SYNC:DISCONT]"), 0);
  rig.clock.Advance(2'100ms);
  Ticks(1);
  EXPECT_EQ(CountLinesContaining(frameLog.Lines(), "warning|[SYNC:DISCONT] present clock GAP delta="), 1);
}

// Frames stop after one second. After 5 s without frames the camera reloads once with AutoRetry,
// shows the Frozen picture and reports the outage as stalled. Retries then follow at gaps of 5,
// 10, 30, 60 and 60 s.
TEST_F(FrameTickTest, NoFramesForFiveSecondsReloadsThenRetriesOnTheGapSchedule) {
  rig.camera.stopAtUs = rig.clock.NowUs() + 1'000'000;  // one second of frames, then none
  // 6.1 s covers the second of frames, the 5 s of silence and a margin.
  TicksFor(6'100'000);
  EXPECT_EQ(CountLinesContaining(cameraLog.Lines(), "warning|No camera frames for >5s, attempting reload"), 1);
  ASSERT_EQ(rig.camera.fallbackImages.size(), 1u);
  EXPECT_EQ(rig.camera.fallbackImages[0], pexon::camera::NoCameraReason::Frozen);
  ASSERT_EQ(rig.camera.reloads.size(), 1u);
  EXPECT_EQ(rig.camera.reloads[0], pexon::camera::CameraSelectionTrigger::AutoRetry);
  // The no-camera picture now shows: one outage, reported as stalled.
  EXPECT_TRUE(state.fallback.showing);
  EXPECT_TRUE(state.fallback.reloadBeforeShowing);
  EXPECT_EQ(CountLinesContaining(cameraLog.Lines(), "camera_fallback_shown outage="), 1);
  EXPECT_EQ(CountLinesContaining(cameraLog.Lines(), "\"reason\":\"stalled\""), 1);

  // The outage start is turned into microseconds so it can be subtracted from the recorded reload
  // times.
  const std::int64_t episodeUs = state.fallback.since.time_since_epoch() / 1us;
  // 5 + 10 + 30 + 60 + 60 = 165 s of retries, plus margin.
  TicksFor(170'000'000);
  EXPECT_EQ(CountLinesContaining(cameraLog.Lines(), "No camera frames for >5s"), 1);
  ASSERT_GE(rig.camera.reloadAtUs.size(), 6u);
  const std::int64_t expectedGapsS[] = {5, 10, 30, 60, 60};
  std::int64_t previous = episodeUs;
  for (int i = 0; i < 5; ++i) {
    // reloadAtUs[0] is the first reload when the outage began. The first retry gap is measured
    // from the outage start, and each later gap from the previous retry. The 70 ms tolerance
    // absorbs the tick granularity.
    const std::int64_t gap = rig.camera.reloadAtUs[i + 1] - previous;
    EXPECT_NEAR(static_cast<double>(gap), expectedGapsS[i] * 1e6, 70'000.0) << "retry " << i;
    previous = rig.camera.reloadAtUs[i + 1];
  }
  // Every reload except the first logs the still-showing line, and the retry counter matches that
  // count.
  EXPECT_EQ(CountLinesContaining(cameraLog.Lines(), "info|No-camera picture still showing, retrying the cameras"),
            static_cast<int>(rig.camera.reloads.size()) - 1);
  EXPECT_EQ(state.fallback.retries, rig.camera.reloads.size() - 1);

  // A camera frame ends the outage.
  rig.camera.Recover(rig.clock.NowUs());
  // A few ticks after recovery clear the picture and log camera_recovered once.
  Ticks(3);
  EXPECT_FALSE(state.fallback.showing);
  EXPECT_EQ(CountLinesContaining(cameraLog.Lines(), "info|camera_recovered {"), 1);
}

// Turning the camera off releases the held picture, invalidates the cadence and resets cameraSeq
// to 0. Each later tick is idle without composing, and the delivery record closes with reason
// camera_off.
TEST_F(FrameTickTest, TurningTheCameraOffReleasesThePictureAndSkipsEveryTick) {
  Ticks(5);
  ASSERT_TRUE(pexon::frame::HoldsPicture(state.picture));
  ASSERT_TRUE(state.cadence.valid);
  const int composed = rig.composed;
  rig.cameraOff = true;
  rig.camera.running = false;
  Ticks(4);
  EXPECT_FALSE(pexon::frame::HoldsPicture(state.picture));
  EXPECT_FALSE(state.cadence.valid);
  EXPECT_EQ(state.cameraSeq, 0u);
  EXPECT_EQ(rig.composed, composed);
  EXPECT_EQ(rig.idle, 4);
  // The delivery operation ended with the camera.
  EXPECT_EQ(CountLinesContaining(frameLog.Lines(), "[SYNC:CAMERA] camera_delivery sent: {"), 1);
  EXPECT_EQ(CountLinesContaining(frameLog.Lines(), "\"reason\":\"camera_off\""), 1);
}

// 21 s covers two full 10 s windows, so two window lines appear, each at the camera's 30 fps.
TEST_F(FrameTickTest, DeliveryWindowsAreLoggedEveryTenSeconds) {
  TicksFor(21'000'000);
  const auto lines = frameLog.Lines();
  EXPECT_EQ(CountLinesContaining(lines, "info|[SYNC:CAMERA] 10.0s camera_fps=30.0 loop_fps="), 2);
}

// Only frames 0 to 2 write a [DIAG] line, however many frames arrive.
TEST_F(FrameTickTest, TheFirstThreeFramesWriteDiagnostics) {
  Ticks(5);
  const auto lines = frameLog.Lines();
  EXPECT_EQ(CountLinesContaining(lines, "[DIAG] Frame"), 3);
  EXPECT_EQ(CountLinesContaining(lines, "info|[DIAG] Frame 2 received: 64x36"), 1);
}

// A scene held for 400 ms arms its preview once, with the scene id. After clearing, the same
// settled scene does not arm again.
TEST_F(FrameTickTest, ASettledSceneArmsItsPreviewOnce) {
  rig.compositor.Show("deck-1", "slide-1");
  Ticks(3);
  EXPECT_FALSE(state.autoPreviewPending.armed);
  TicksFor(400'000);
  ASSERT_TRUE(state.autoPreviewPending.armed);
  EXPECT_EQ(state.autoPreviewPending.sceneId, "slide-1");
  EXPECT_TRUE(rig.compositor.settled);
  state.autoPreviewPending.Clear();  // the next composed frame takes it
  TicksFor(1'000'000);
  EXPECT_FALSE(state.autoPreviewPending.armed);
}

// Changing scene at 300 ms restarts the settle wait, so slide-1 never arms and slide-2 arms after
// its own 400 ms.
TEST_F(FrameTickTest, SceneChangesWithin400msArmNothingForTheFirst) {
  rig.compositor.Show("deck-1", "slide-1");
  TicksFor(300'000);
  rig.compositor.Show("deck-1", "slide-2");
  Ticks(1);
  EXPECT_FALSE(state.autoPreviewPending.armed);
  TicksFor(420'000);
  ASSERT_TRUE(state.autoPreviewPending.armed);
  EXPECT_EQ(state.autoPreviewPending.sceneId, "slide-2");
}

// Empty deck and scene ids never count as settled, however long they are shown.
TEST_F(FrameTickTest, ASceneWithoutIdsNeverSettles) {
  rig.compositor.Show("", "");
  TicksFor(2'000'000);
  EXPECT_FALSE(state.autoPreviewPending.armed);
  EXPECT_FALSE(state.autoPreview.settled);
}

// Capture blocks on another thread until a tick answers. A tick takes the request and sets
// needPixels; when nothing answers it, the request ends as kFailed rather than waiting out its
// limit.
TEST_F(FrameTickTest, SnapshotRequestsTheTickTookAreFailedWhenLeftUnanswered) {
  auto asked = std::async(std::launch::async, [this] { return rig.snapshots.Capture({85, 0}, 5000); });
  bool needed = false;
  rig.afterCompose = [&](TickState&, pexon::frame::TickInputs& in) { needed = needed || in.needPixels; };
  // The real 1 ms sleep gives the capture thread time to queue its request. The loop stops once
  // the future is ready, or after 2000 ticks.
  for (int i = 0; i < 2000 && asked.wait_for(0ms) != std::future_status::ready; ++i) {
    Ticks(1);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(asked.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(asked.get().outcome, pexon::frame::SnapshotBridge::kFailed);
  EXPECT_TRUE(needed);
}

// The exception leaves RunTick, but requests the tick had already taken are still failed on the
// way out.
TEST_F(FrameTickTest, AnExceptionFromTheSecondHalfStillFailsTheTakenRequests) {
  rig.afterCompose = [](TickState&, pexon::frame::TickInputs&) { throw std::runtime_error("compose broke"); };
  auto asked = std::async(std::launch::async, [this] { return rig.snapshots.Capture({85, 0}, 5000); });
  for (int i = 0; i < 2000 && asked.wait_for(0ms) != std::future_status::ready; ++i) {
    try {
      Ticks(1);
    } catch (const std::runtime_error&) {
    }
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(asked.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(asked.get().outcome, pexon::frame::SnapshotBridge::kFailed);
}

// WaitForNewFrame waits on the clock with the given timeout. The frame is due at 1'050'000: a
// 20'000 wait times out at 1'020'000, and a 40'000 wait returns at the frame's time, not at the
// end of its timeout.
TEST(FramePaceIoTest, WaitsThroughTheClockWithTheCamerasOwnWait) {
  pexon::testing::ManualClock clock(1'000'000);
  frameloop_test::FakeCamera camera(clock);
  camera.firstUs = 1'050'000;
  FrameLoopPaceIo io(&clock, &camera);
  EXPECT_FALSE(io.WaitForNewFrame(20'000));  // the frame comes later than the wait
  EXPECT_EQ(clock.LastWaitTimeoutUs(), 20'000);
  EXPECT_EQ(clock.NowUs(), 1'020'000);
  EXPECT_TRUE(io.WaitForNewFrame(40'000));
  EXPECT_EQ(clock.NowUs(), 1'050'000);
}

}  // namespace
