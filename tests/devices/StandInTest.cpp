// The stand-in picture, the pacer, the stand-in camera and the stand-in capture source.
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "camera/CameraState.h"
#include "device/DeviceStateStore.h"
#include "support/LogCapture.h"
#include "device/standin/StandInCamera.h"
#include "device/standin/StandInPicture.h"
#include "device/standin/StandInCaptureSource.h"
#include "devices/FrozenClock.h"
#include "support/ManualClock.h"

using pexon::test::LogCapture;
using pexon::standin::Pacer;
using pexon::standin::StandInPicture;

namespace {

// Scans the bottom row from left to right and returns the first column whose pixel is opaque
// white, or -1 if there is none. The tests use it to find the moving square's left edge.
int SquareX(const cv::Mat& picture) {
  const int y = picture.rows - 1;
  for (int x = 0; x < picture.cols; ++x) {
    if (picture.at<cv::Vec4b>(y, x) == cv::Vec4b(255, 255, 255, 255)) return x;
  }
  return -1;
}

// 7 wide by 8 high is the smallest size drawn. One pixel less in either direction throws
// std::invalid_argument.
TEST(StandInPicture, BarsStripAndMovingSquare) {
  EXPECT_NO_THROW(StandInPicture(0, {7, 8}));
  EXPECT_THROW(StandInPicture(0, {6, 8}), std::invalid_argument);
  EXPECT_THROW(StandInPicture(0, {7, 7}), std::invalid_argument);

  const cv::Mat picture = StandInPicture(0, {100, 80});
  EXPECT_EQ(picture.type(), CV_8UC4);
  // Bars are 14 pixels wide; the last takes the remaining 16.
  EXPECT_EQ(picture.at<cv::Vec4b>(0, 13), cv::Vec4b(191, 191, 191, 255));
  // Columns 0 to 13 form the first bar and column 14 starts the second. Six bars of 14 end at
  // column 83, so the seventh bar covers columns 84 to 99.
  EXPECT_EQ(picture.at<cv::Vec4b>(0, 14), cv::Vec4b(0, 191, 191, 255));
  EXPECT_EQ(picture.at<cv::Vec4b>(0, 83), cv::Vec4b(0, 0, 191, 255));
  EXPECT_EQ(picture.at<cv::Vec4b>(0, 84), cv::Vec4b(191, 0, 0, 255));
  EXPECT_EQ(picture.at<cv::Vec4b>(0, 99), cv::Vec4b(191, 0, 0, 255));
  // The strip covers the bottom 10 rows.
  EXPECT_EQ(picture.at<cv::Vec4b>(69, 50), cv::Vec4b(0, 191, 0, 255));
  // Column 50 lies in the fourth bar (50 / 14 = 3, counting from 0), which still shows at row 69.
  // Row 70 is the first of the bottom ten, and the strip is black there.
  EXPECT_EQ(picture.at<cv::Vec4b>(70, 50), cv::Vec4b(0, 0, 0, 255));

  // The square's left edge is at 0 on tick 0 and at 90 on tick 59. Tick 60 puts it back at 0,
  // where tick 0 had it.
  EXPECT_EQ(SquareX(StandInPicture(0, {100, 80})), 0);
  EXPECT_EQ(SquareX(StandInPicture(59, {100, 80})), 90);
  EXPECT_EQ(SquareX(StandInPicture(60, {100, 80})), 0);
}

TEST(StandInPictures, DrawTheSamePicturesAndNeverIntoOneStillHeld) {
  // While the caller holds a picture, later calls draw into other buffers. Each picture equals the
  // one StandInPicture draws for the same tick and size.
  pexon::standin::StandInPictures pictures;
  const cv::Size size{100, 80};
  const cv::Mat held = pictures.Next(0, size);
  const cv::Mat heldBefore = held.clone();
  // Sixty-nine more pictures are drawn while held is kept. held's pixels must be unchanged
  // afterwards, which shows that none of them was drawn into its buffer.
  for (std::uint64_t tick = 1; tick < 70; ++tick) {
    const cv::Mat next = pictures.Next(tick, size);
    EXPECT_NE(next.data, held.data) << tick;
    EXPECT_EQ(cv::norm(next, StandInPicture(tick, size), cv::NORM_INF), 0) << tick;
  }
  EXPECT_EQ(cv::norm(held, heldBefore, cv::NORM_INF), 0);
  // A picture let go is drawn into again rather than a new one made.
  const unsigned char* reused = pictures.Next(1, size).data;
  EXPECT_EQ(pictures.Next(2, size).data, reused);
  // Another size starts anew.
  const cv::Mat small = pictures.Next(3, {50, 40});
  EXPECT_EQ(cv::norm(small, StandInPicture(3, {50, 40}), cv::NORM_INF), 0);
  EXPECT_THROW(pictures.Next(0, {6, 8}), std::invalid_argument);
}

TEST(Pacer, FallingBehindSkipsTicksAndDoesNotCatchUp) {
  // Ticks 0 and 1 arrive, then the callback moves the clock 50000 us forward, five periods of
  // 10000 us. Ticks 2 to 6 are dropped rather than delivered in a burst, and counting goes on from
  // 7.
  pexon::testing::ManualClock clock;
  Pacer pacer(clock);
  std::mutex mutex;
  std::vector<std::uint64_t> ticks;
  std::condition_variable enough;
  // The callback runs while the test thread waits below. The tick list is therefore guarded by the
  // mutex, and the condition variable wakes the waiter after each tick.
  pacer.Start(10000, [&](std::uint64_t tick) {
    if (tick == 1) clock.Advance(std::chrono::microseconds(50000));  // five periods late
    std::lock_guard<std::mutex> lock(mutex);
    ticks.push_back(tick);
    enough.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    enough.wait(lock, [&] { return ticks.size() >= 5; });
  }
  pacer.Stop();
  ASSERT_GE(ticks.size(), 5u);
  EXPECT_EQ(std::vector<std::uint64_t>(ticks.begin(), ticks.begin() + 5),
            (std::vector<std::uint64_t>{0, 1, 7, 8, 9}));
}

// A zero period throws std::invalid_argument. Start delivers tick 0 before it returns, since the
// count is 1 right after the call. A second Start while running throws std::logic_error, and Stop
// may be called twice.
TEST(Pacer, RefusesBadStarts) {
  FrozenClock clock;
  Pacer pacer(clock);
  EXPECT_THROW(pacer.Start(0, [](std::uint64_t) {}), std::invalid_argument);
  int calls = 0;
  pacer.Start(1000, [&](std::uint64_t) { ++calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_THROW(pacer.Start(1000, [](std::uint64_t) {}), std::logic_error);
  pacer.Stop();
  pacer.Stop();
}

// A store and tracker pair for the camera tests: the tracker's clock returns 1 and its listener
// drops every view.
struct TrackedStore {
  pexon::device::DeviceStateStore store;
  pexon::camera::CameraStateTracker tracker{[] { return std::int64_t{1}; },
                                            [](const auto&) {}};
};

TEST(StandInCamera, FirstPictureBeforeStartReturnsAndStateFollows) {
  FrozenClock clock;
  TrackedStore devices;
  devices.tracker.DevicesChanged(pexon::device::CaptureDevicesState::On);
  StandInCamera camera(&devices.store, &devices.tracker, clock,
                       [] { return std::optional<CameraFrame>(); });
  EXPECT_FALSE(devices.store.GetSnapshot().selected_camera);
  EXPECT_EQ(devices.store.GetSnapshot().cameras.at(0).unique_id, "stand-in-camera");

  camera.setDesiredResolution(64, 48);
  LogCapture log("camera");
  // start draws the first picture at once, at the resolution set beforehand. It logs the size and
  // the 30 fps rate, publishes the picture as stamp 1, marks the tracker live and selects the
  // camera in the store.
  camera.start();
  EXPECT_EQ(log.Messages().at(0), "Camera: the stand-in, 64x48 at 30 fps");
  CameraFrame frame;
  std::uint64_t stamp = 0;
  ASSERT_TRUE(camera.tryGetLatestCameraFrame(frame, stamp));
  EXPECT_EQ(stamp, 1u);
  EXPECT_EQ(frame.picture.size(), cv::Size(64, 48));
  EXPECT_EQ(frame.isPlaceholder, 0);
  EXPECT_EQ(frame.timestamp, 1'000'000);
  EXPECT_EQ(devices.tracker.Current().state, pexon::camera::kStateLive);
  EXPECT_EQ(devices.store.GetSnapshot().selected_camera->name, "Stand-in camera");
  EXPECT_EQ(camera.getCurrentCameraUniqueId(), "stand-in-camera");
  EXPECT_EQ(camera.pictureCounts().arrived, 1u);

  camera.start();  // started already: nothing happens
  // No new picture has been published since stamp 1, so the read reports nothing.
  EXPECT_FALSE(camera.tryGetLatestCameraFrame(frame, stamp));

  camera.setDesiredResolution(1920, 1080);  // only from the next start
  camera.stop();
  EXPECT_FALSE(camera.isCapturing());
  // Stopping clears the store's selected camera.
  EXPECT_FALSE(devices.store.GetSnapshot().selected_camera);
  camera.start();
  ASSERT_TRUE(camera.tryGetLatestCameraFrame(frame, stamp));
  // After a restart the stamps begin at 1 again, and the new resolution is used.
  EXPECT_EQ(stamp, 1u);
  EXPECT_EQ(frame.picture.size(), cv::Size(1920, 1080));
}

TEST(StandInCamera, SettingsAndSwitchesAreChecked) {
  FrozenClock clock;
  StandInCamera camera(nullptr, nullptr, clock, [] { return std::optional<CameraFrame>(); });
  // A rate of 0 and a size below 7x8 throw std::invalid_argument.
  EXPECT_THROW(camera.setDesiredFps(0), std::invalid_argument);
  EXPECT_THROW(camera.setDesiredResolution(6, 8), std::invalid_argument);

  EXPECT_TRUE(camera.switchCameraByUniqueId("stand-in-camera"));
  // Before start, a switch to any other id fails and records kCameraErrorNotFound with this
  // message.
  EXPECT_FALSE(camera.switchCameraByUniqueId("other"));
  LastCameraError error = camera.GetLastCameraError();
  EXPECT_EQ(error.code, kCameraErrorNotFound);
  EXPECT_EQ(error.message, "No camera with unique id other: the stand-in is the only one");

  camera.ClearError();
  camera.setDesiredResolution(16, 16);
  camera.start();
  // While running, a failed switch returns false but records no error.
  EXPECT_FALSE(camera.switchCameraByUniqueId("other"));
  EXPECT_FALSE(camera.GetLastCameraError().set);

  auto byName = camera.switchCameraByHints({"x", "Stand-in camera"});
  EXPECT_TRUE(byName.found);
  EXPECT_TRUE(byName.recovered_by_name);
  EXPECT_FALSE(camera.switchCameraByHints({"", "stand-in camera"}).found);
  camera.stop();
  // After stop, a failed hint search records this error message.
  EXPECT_FALSE(camera.switchCameraByHints({"", "x"}).found);
  EXPECT_EQ(camera.GetLastCameraError().message,
            "No camera matches the saved one: the stand-in is the only one");
}

TEST(StandInCamera, FallbackPictureOnlyWhileRunning) {
  FrozenClock clock;
  int asked = 0;
  // The picture source counts its calls and returns an 8x8 placeholder.
  StandInCamera camera(nullptr, nullptr, clock, [&asked] {
    ++asked;
    CameraFrame frame;
    frame.picture = cv::Mat(8, 8, CV_8UC4, cv::Scalar::all(9));
    frame.isPlaceholder = 1;
    return std::optional<CameraFrame>(std::move(frame));
  });
  camera.writeFallbackImage(pexon::camera::NoCameraReason::Frozen);
  // Before start, writeFallbackImage does not ask the picture source.
  EXPECT_EQ(asked, 0);
  camera.setDesiredResolution(16, 16);
  camera.start();
  CameraFrame frame;
  std::uint64_t stamp = 0;
  ASSERT_TRUE(camera.tryGetLatestCameraFrame(frame, stamp));
  // While running, it asks the source once and publishes the placeholder as the next stamp, 2.
  camera.writeFallbackImage(pexon::camera::NoCameraReason::Frozen);
  ASSERT_TRUE(camera.tryGetLatestCameraFrame(frame, stamp));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(stamp, 2u);
  EXPECT_EQ(frame.isPlaceholder, 1);
}

TEST(StandInCaptureSource, TargetsAndStates) {
  FrozenClock clock;
  StandInCaptureSource source(clock);
  LogCapture composite("composite");
  EXPECT_FALSE(source.initializeMonitor(nullptr, 1, 64, 48));
  EXPECT_EQ(source.state(), static_cast<int>(CaptureState::kStopped));
  EXPECT_EQ(composite.Messages().at(0), "Screen capture: the stand-in has no screen 1");
  // A size below 7x8 throws even for screen 0.
  EXPECT_THROW(source.initializeMonitor(nullptr, 0, 6, 8), std::invalid_argument);

  // Window "1" opens paused at the size asked for. startCapture then publishes the picture for
  // tick 0 as frame 1.
  ASSERT_TRUE(source.initializeWindow(nullptr, "1", 64, 48));
  EXPECT_EQ(composite.Messages().at(1), "Screen capture: the stand-in window, 64x48 at 30 fps");
  EXPECT_EQ(source.state(), static_cast<int>(CaptureState::kPaused));
  source.startCapture();
  EXPECT_EQ(source.state(), static_cast<int>(CaptureState::kCapturing));
  EXPECT_TRUE(source.hasNewFrame());
  EXPECT_EQ(source.frameSeq(), 1u);
  EXPECT_EQ(SquareX(source.getLatestFrame()), SquareX(StandInPicture(0, {64, 48})));

  source.pauseCapture();
  EXPECT_EQ(source.state(), static_cast<int>(CaptureState::kPaused));
  EXPECT_FALSE(source.hasNewFrame());
  source.startCapture();  // the block goes on where it stopped
  // The pause does not reset the ticks: frame 2 shows the picture for tick 1.
  EXPECT_EQ(source.frameSeq(), 2u);
  EXPECT_EQ(SquareX(source.getLatestFrame()), SquareX(StandInPicture(1, {64, 48})));

  // shutdown returns the source to kUninitialized and drops its last frame.
  source.shutdown();
  EXPECT_EQ(source.state(), static_cast<int>(CaptureState::kUninitialized));
  EXPECT_TRUE(source.getLatestFrame().empty());
}

TEST(StandInCaptureSource, ListingsAndPictures) {
  // Screen 0's thumbnail, asked for at 320x240, comes back at 320x180: full width with a 16:9
  // height. Screen 2 gets an error instead of a picture.
  const auto monitors = StandInCaptureSource::pictureMonitors({0, 2}, {320, 240});
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0].picture.size(), cv::Size(320, 180));
  EXPECT_EQ(monitors[1].error, "The stand-in has no screen 2");
  // A 10x10 thumbnail is refused with an error rather than an exception.
  EXPECT_EQ(StandInCaptureSource::pictureMonitors({0}, {10, 10}).at(0).error,
            "The thumbnail asked for is too small to draw");
  EXPECT_EQ(StandInCaptureSource::pictureWindows({"9"}, {100, 100}).at(0).error,
            "The stand-in has no window 9");

  EXPECT_TRUE(StandInCaptureSource::enumerateWindows("1").empty());
  EXPECT_EQ(StandInCaptureSource::enumerateWindows("").size(), 1u);
  EXPECT_EQ(StandInCaptureSource::resolveWindow("7", "Stand-in window", ""), "1");
  EXPECT_EQ(StandInCaptureSource::resolveWindow("7", "", ""), std::nullopt);
  const auto screens = StandInCaptureSource::enumerateMonitors();
  EXPECT_EQ(StandInCaptureSource::resolveMonitor("", "Stand-in screen", screens), 0);
  EXPECT_EQ(StandInCaptureSource::resolveMonitor("other", "", screens), -1);
}

// Windows A and B share the title "Doc" and differ only in process name. A matching process name
// picks B, and an empty process name falls to the first title match, A. With a title that matches
// neither window, the process name alone decides, and it is found only when case is ignored.
TEST(PickReplacementWindow, ProcessAndTitleRules) {
  WindowInfo a;
  a.handleId = "A";
  a.title = "Doc";
  a.processName = "Edit";
  WindowInfo b = a;
  b.handleId = "B";
  b.processName = "View";
  using pexon::capture_platform::PickReplacementWindow;
  using pexon::capture_platform::ProcessNameMatch;
  EXPECT_EQ(PickReplacementWindow({a, b}, "Doc", "View", ProcessNameMatch::kExact), "B");
  EXPECT_EQ(PickReplacementWindow({a, b}, "Doc", "", ProcessNameMatch::kExact), "A");
  EXPECT_EQ(PickReplacementWindow({a, b}, "Other", "view", ProcessNameMatch::kExact), std::nullopt);
  EXPECT_EQ(PickReplacementWindow({a, b}, "Other", "view", ProcessNameMatch::kIgnoreCase), "B");
}

}  // namespace
