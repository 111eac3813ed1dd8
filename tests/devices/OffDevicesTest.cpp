// The off camera, capture source and virtual-camera writer, and the no-camera picture.
#include <filesystem>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "camera/CameraState.h"
#include "device/DeviceStateStore.h"
#include "support/LogCapture.h"
#include "output/OffVirtualCamWriter.h"
#include "device/off/NoCameraPicture.h"
#include "device/off/OffCamera.h"
#include "device/off/OffCaptureSource.h"

using pexon::test::LogCapture;

namespace fs = std::filesystem;
using pexon::camera::NoCameraReason;

namespace {

// Each test gets its own PNG in the temp folder, named after the process id and the test, so
// suites running in other processes do not write over each other's picture.
class NoCameraPictureFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::temp_directory_path() /
            ("pexon-nocam-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".png");
    // A Mat of 24 rows and 32 columns is 32x24 as a cv::Size. Its alpha is 0, which lets the first
    // test show that loading makes the picture opaque.
    cv::Mat rgba(24, 32, CV_8UC4, cv::Scalar(10, 20, 30, 0));
    // ASSERT_TRUE in SetUp stops the test before its body runs if the PNG could not be written.
    ASSERT_TRUE(cv::imwrite(path_.string(), rgba));
  }
  void TearDown() override { fs::remove(path_); }

  // Each call of the returned function loads the fixture's PNG anew. It captures this, so it must
  // not be called after the fixture is gone.
  OffCamera::PictureSource FromFile() {
    return [this] { return pexon::camera::NoCameraPictureFrom(path_); };
  }

  fs::path path_;
};

TEST_F(NoCameraPictureFile, IsAnOpaqueBgraPlaceholder) {
  auto frame = pexon::camera::NoCameraPictureFrom(path_);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->picture.type(), CV_8UC4);
  EXPECT_EQ(frame->picture.size(), cv::Size(32, 24));
  // The colour channels come back as written, 10, 20 and 30, but the alpha that was written as 0
  // reads 255.
  EXPECT_EQ(frame->picture.at<cv::Vec4b>(0, 0), cv::Vec4b(10, 20, 30, 255));
  EXPECT_EQ(frame->isPlaceholder, 1);
  EXPECT_EQ(frame->timestamp, 0);
  EXPECT_FALSE(frame->nativeBuffer);
  EXPECT_FALSE(frame->gpuTexture);
}

TEST_F(NoCameraPictureFile, MissingFileIsWarnedAbout) {
  LogCapture camera("camera");
  // The ".gone" path is never created, so loading fails and the first "camera" log line names the
  // full missing path.
  EXPECT_FALSE(pexon::camera::NoCameraPictureFrom(path_.string() + ".gone"));
  EXPECT_EQ(camera.Messages().at(0), "Fallback image not found: " + path_.string() + ".gone");
}

// views is declared before tracker, so the vector exists before the tracker that pushes into it is
// built. The tracker's clock always returns 5.
struct Tracked {
  std::vector<pexon::camera::CameraStateView> views;
  pexon::camera::CameraStateTracker tracker{[] { return std::int64_t{5}; },
                                            [this](const auto& view) { views.push_back(view); }};
};

TEST_F(NoCameraPictureFile, StartedOffCameraShowsThePictureOnceWithError11) {
  pexon::device::DeviceStateStore store;
  Tracked tracked;
  // The devices are marked on before the camera is built, so the tracker starts from the on state.
  tracked.tracker.DevicesChanged(pexon::device::CaptureDevicesState::On);
  OffCamera camera("PEXON_DEVICES=off", &store, &tracked.tracker, FromFile());
  EXPECT_FALSE(camera.isCapturing());
  camera.start();
  EXPECT_TRUE(camera.isCapturing());

  CameraFrame frame;
  std::uint64_t stamp = 0;
  ASSERT_TRUE(camera.tryGetLatestCameraFrame(frame, stamp));
  EXPECT_EQ(stamp, 1u);
  EXPECT_EQ(frame.isPlaceholder, 1);
  // A second read with no new start finds nothing newer than stamp 1. The placeholder is counted
  // neither as published nor as taken.
  EXPECT_FALSE(camera.tryGetLatestCameraFrame(frame, stamp));
  EXPECT_EQ(camera.pictureCounts().published, 0u);
  EXPECT_EQ(camera.pictureCounts().taken, 0u);

  const LastCameraError error = camera.GetLastCameraError();
  EXPECT_TRUE(error.set);
  EXPECT_EQ(error.code, kCameraErrorNotConnected);
  // The message is the reason string given to the constructor. The same error reaches the device
  // store, whose camera list stays empty.
  EXPECT_EQ(error.message, "PEXON_DEVICES=off");
  const auto snapshot = store.GetSnapshot();
  ASSERT_TRUE(snapshot.last_error);
  EXPECT_EQ(snapshot.last_error->code, kCameraErrorNotConnected);
  EXPECT_TRUE(snapshot.cameras.empty());
  EXPECT_EQ(tracked.tracker.Current().reason, NoCameraReason::Unavailable);

  camera.start();  // a repeated start publishes the picture again with a new stamp
  ASSERT_TRUE(camera.tryGetLatestCameraFrame(frame, stamp));
  EXPECT_EQ(stamp, 2u);

  // Stopping ends capturing but keeps the error. Only ClearError removes it, and it removes it
  // from the store as well.
  camera.stop();
  EXPECT_FALSE(camera.isCapturing());
  EXPECT_TRUE(camera.GetLastCameraError().set);
  camera.ClearError();
  EXPECT_FALSE(store.GetSnapshot().last_error);
}

TEST_F(NoCameraPictureFile, FallbackIsAlwaysReportedUnavailable) {
  Tracked tracked;
  tracked.tracker.DevicesChanged(pexon::device::CaptureDevicesState::On);
  // A null store is accepted. The reason passed to writeFallbackImage is not used: the tracker
  // shows Unavailable.
  OffCamera camera("r", nullptr, &tracked.tracker, FromFile());
  camera.writeFallbackImage(NoCameraReason::Unplugged);
  EXPECT_EQ(tracked.tracker.Current().reason, NoCameraReason::Unavailable);
}

TEST(OffCamera, WithoutThePictureNothingIsPublished) {
  LogCapture camera("camera");
  OffCamera off("PEXON_DEVICES=off", nullptr, nullptr,
                [] { return pexon::camera::NoCameraPictureFrom("/nonexistent/x.png"); });
  // With a picture source that finds no file, start leaves the camera not capturing and sets no
  // error. Exactly two log lines follow, with the unavailable notice first.
  off.start();
  EXPECT_FALSE(off.isCapturing());
  EXPECT_FALSE(off.GetLastCameraError().set);
  CameraFrame frame;
  std::uint64_t stamp = 0;
  EXPECT_FALSE(off.tryGetLatestCameraFrame(frame, stamp));
  const auto lines = camera.Messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Camera: unavailable (PEXON_DEVICES=off)");
  EXPECT_EQ(lines[1], "Fallback image not found: /nonexistent/x.png");
}

TEST(OffCamera, AnswersHarmlessly) {
  OffCamera off("why", nullptr, nullptr, [] { return std::optional<CameraFrame>(); });
  // With an empty picture source, every query answers empty or with a refusal and sets no error:
  // index -1, no cameras, backend id "off" and an empty format. initialize and reloadCameras still
  // report success.
  EXPECT_TRUE(off.initialize());
  EXPECT_TRUE(off.getAvailableCameras().empty());
  EXPECT_FALSE(off.switchCameraByUniqueId("x"));
  EXPECT_FALSE(off.GetLastCameraError().set);
  const auto hints = off.switchCameraByHints({"a", "b"});
  EXPECT_FALSE(hints.found);
  EXPECT_EQ(hints.index, -1);
  EXPECT_TRUE(off.reloadCameras());
  EXPECT_TRUE(off.lastSelection().no_camera_backend);
  EXPECT_EQ(off.getCurrentCameraIndex(), -1);
  EXPECT_EQ(off.getCameraCount(), 0);
  EXPECT_EQ(off.captureBackendId(), "off");
  EXPECT_EQ(off.getCurrentCameraFormat(), "");
}

TEST(OffCaptureSource, RefusesEveryTarget) {
  LogCapture composite("composite");
  OffCaptureSource source("PEXON_DEVICES=off");
  // Each refused target logs one "composite" line naming the reason and the monitor number or
  // window id. The state stays kStopped and the latest frame is empty.
  EXPECT_FALSE(source.initializeMonitor(nullptr, 1, 640, 480));
  EXPECT_FALSE(source.initializeWindow(nullptr, "42", 640, 480));
  EXPECT_EQ(source.state(), static_cast<int>(CaptureState::kStopped));
  EXPECT_TRUE(source.getLatestFrame().empty());
  EXPECT_EQ(composite.Messages(),
            (std::vector<std::string>{
                "Screen capture is unavailable (PEXON_DEVICES=off): monitor 1 not captured",
                "Screen capture is unavailable (PEXON_DEVICES=off): window 42 not captured"}));

  // The picture lists keep one entry per requested id, in order, each with an empty picture and
  // the given reason as its error. Monitor numbers become string ids.
  const auto windows = OffCaptureSource::pictureWindows({"12", "abc"}, "why");
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].id, "12");
  EXPECT_EQ(windows[1].id, "abc");
  EXPECT_TRUE(windows[1].picture.empty());
  EXPECT_EQ(windows[1].error, "why");
  const auto monitors = OffCaptureSource::pictureMonitors({3}, "why");
  EXPECT_EQ(monitors.at(0).id, "3");
}

TEST(OffVirtualCamWriter, WritesNothingAndNamesTheReason) {
  LogCapture general("general");
  OffVirtualCamWriter writer("PEXON_DEVICES=off");
  // Create fails and logs to "general", with two leading spaces. Both write calls return Inactive,
  // and the NV12 fill callback is not called, so filled stays false.
  EXPECT_FALSE(writer.Create(1280, 720, 30));
  EXPECT_EQ(general.Messages().at(0), "  VCam: unavailable (PEXON_DEVICES=off)");
  const std::uint8_t pixel[4] = {};
  EXPECT_EQ(writer.WriteFrame(pixel, pexon::PixelOrder::Rgba, 1), VCamWrite::Inactive);
  bool filled = false;
  EXPECT_EQ(writer.WriteNv12Frame([&](std::uint8_t*, std::uint32_t, std::uint32_t) {
    return filled = true;
  }, 1), VCamWrite::Inactive);
  EXPECT_FALSE(filled);
  EXPECT_FALSE(writer.active_flag().load());
  // No consumers are listed. The error is an object with the fixed code "unavailable" and the
  // reason as its detail.
  EXPECT_EQ(writer.Consumers(), nlohmann::json::array());
  EXPECT_EQ(writer.VCamError(),
            (nlohmann::json{{"code", "unavailable"}, {"detail", "PEXON_DEVICES=off"}}));
}

}  // namespace
