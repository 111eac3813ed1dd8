/*
 * Checks the capture statistics: process-wide counters and strings that the capture loop writes
 * and Sample() reads back, plus the pure rate maths over two samples. The first test expects every
 * value empty, so it relies on running before anything else in the process writes them.
 */
#include <gtest/gtest.h>

#include "capture/CaptureStats.h"

using namespace pexon::capture;

TEST(CaptureStats, StartEmptyAndKeepWhatTheLoopWrites) {
  EXPECT_EQ(pexon::frame::GetLastFrameProcessed(), 0u);
  EXPECT_EQ(CameraFormat(), "");
  EXPECT_EQ(CurrentCameraRoute().keyingFailure, "");

  NoteCameraPictures(120, 3);
  pexon::frame::SetLastFrameProcessed(99);
  SetCameraFormat("1280x720 NV12");
  SetCameraRoute({"cpu", "metal", "no keyer"});
  EXPECT_EQ(pexon::frame::GetCameraFrameCount(), 120u);
  EXPECT_EQ(pexon::frame::GetCameraDropCount(), 3u);
  const Counters s = Sample();
  EXPECT_EQ(s.cameraFrames, 120u);
  EXPECT_EQ(s.cameraDropped, 3u);
  EXPECT_EQ(s.lastFrameProcessed, 99u);
  EXPECT_EQ(CameraFormat(), "1280x720 NV12");
  EXPECT_EQ(CurrentCameraRoute().canvas, "metal");
}

TEST(CaptureStats, RatesTable) {
  EXPECT_DOUBLE_EQ(FpsOver(30, 1000), 30.0);
  EXPECT_DOUBLE_EQ(FpsOver(30, 0), 0.0);
  EXPECT_DOUBLE_EQ(FpsOver(-3, 1000), 0.0);

  // Over 2000 ms the camera count rises by 60 and the loop count by 60, giving 30 fps each; the
  // fourth argument 58 gives 29 fps, and drops rise 8-5=3. A later sample lower than the earlier
  // one, as after a reset, gives 0 rates and 0 drops, and zero elapsed time gives 0 fps while
  // drops are still counted.
  const Rates r = ComputeRates({100, 5, 50}, {160, 8, 110}, 2000, 58);
  EXPECT_DOUBLE_EQ(r.cameraFps, 30.0);
  EXPECT_DOUBLE_EQ(r.loopFps, 30.0);
  EXPECT_DOUBLE_EQ(r.measuredFps, 29.0);
  EXPECT_EQ(r.dropped, 3u);

  const Rates reset = ComputeRates({100, 5, 50}, {10, 1, 20}, 2000, 0);
  EXPECT_DOUBLE_EQ(reset.cameraFps, 0.0);
  EXPECT_DOUBLE_EQ(reset.loopFps, 0.0);
  EXPECT_EQ(reset.dropped, 0u);

  const Rates noTime = ComputeRates({0, 0, 0}, {30, 2, 30}, 0, 30);
  EXPECT_DOUBLE_EQ(noTime.cameraFps, 0.0);
  EXPECT_DOUBLE_EQ(noTime.measuredFps, 0.0);
  EXPECT_EQ(noTime.dropped, 2u);
}
