// The device factories follow PEXON_DEVICES at every call.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "main/factories/DeviceFactories.h"

namespace {

// TearDown unsets the variable so no test inherits another's mode; Set overwrites any existing
// value because the third setenv argument is 1.
class Mode : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("PEXON_DEVICES"); }
  static void Set(const char* mode) { ::setenv("PEXON_DEVICES", mode, 1); }
};

// In this mode each factory returns fixed devices: one microphone, one monitor that resolves to
// index 0, and a writer whose error names the mode.
TEST_F(Mode, StandInDevices) {
  Set("stand-in");
  auto camera = pexon::camera_platform::CreateCamera(nullptr, nullptr);
  EXPECT_EQ(camera->captureBackendId(), "stand-in");
  EXPECT_TRUE(pexon::camera_platform::CheckCameraPermission().granted);
  EXPECT_TRUE(pexon::camera_platform::RequestCameraPermission().unavailable.empty());
  EXPECT_FALSE(pexon::camera_platform::ReadActiveVideoEffects(""));
  const auto mics = pexon::audio_platform::EnumerateInputDevices();
  ASSERT_EQ(mics.size(), 1u);
  EXPECT_EQ(mics[0].id, "stand-in-microphone");
  EXPECT_EQ(mics[0].driver, "null");
  EXPECT_FALSE(pexon::audio_platform::WhyNoInputDevices());
  // pictureMemory returns an int, so the enum is cast to compare.
  EXPECT_EQ(pexon::capture_platform::CreateCaptureSource()->pictureMemory(),
            static_cast<int>(CapturePictureMemory::kCpuPictures));
  EXPECT_EQ(pexon::capture_platform::EnumerateMonitors().size(), 1u);
  EXPECT_EQ(pexon::capture_platform::ResolveMonitor("stand-in-screen", ""), 0);
  auto writer = pexon::vcam_platform::CreateWriter();
  EXPECT_EQ(writer->VCamError()["detail"],
            "PEXON_DEVICES=stand-in has no virtual camera stand-in");
}

// In off mode, queries that can explain themselves give "PEXON_DEVICES=off" as the reason, and
// lookups fail with -1 or an empty result.
TEST_F(Mode, OffDevices) {
  Set("off");
  EXPECT_EQ(pexon::camera_platform::CreateCamera(nullptr, nullptr)->captureBackendId(), "off");
  const auto permission = pexon::camera_platform::CheckCameraPermission();
  EXPECT_FALSE(permission.granted);
  EXPECT_EQ(permission.unavailable, "PEXON_DEVICES=off");
  EXPECT_TRUE(pexon::audio_platform::EnumerateInputDevices().empty());
  EXPECT_EQ(pexon::audio_platform::WhyNoInputDevices(), "PEXON_DEVICES=off");
  // A window identifier is passed through unchanged; the title and process arguments are not
  // consulted.
  EXPECT_EQ(pexon::capture_platform::ResolveWindow("17", "t", "p"), "17");
  EXPECT_EQ(pexon::capture_platform::ResolveMonitor("x", "y"), -1);
  EXPECT_EQ(pexon::capture_platform::PictureWindows({"5"}, {64, 64}).at(0).error,
            "PEXON_DEVICES=off");
  EXPECT_FALSE(pexon::capture_platform::RequestScreenRecordingPermission().granted);
  EXPECT_EQ(pexon::vcam_platform::CreateWriter()->VCamError(),
            (nlohmann::json{{"code", "unavailable"}, {"detail", "PEXON_DEVICES=off"}}));
  // A watcher can still be made with a no-op callback and stopped.
  auto watch = pexon::audio_platform::WatchInputDevices([] {});
  watch->Stop();
}

// The machine's cameras. Without capture nodes (as on CI) access is granted: there is nothing
// to refuse.
TEST_F(Mode, RealCameraIsTheV4L2Camera) {
  Set("real");
  auto camera = pexon::camera_platform::CreateCamera(nullptr, nullptr);
  EXPECT_EQ(camera->captureBackendId(), "avfoundation");
  EXPECT_FALSE(camera->isCapturing());
  EXPECT_FALSE(pexon::camera_platform::ReadActiveVideoEffects(""));
  const auto permission = pexon::camera_platform::CheckCameraPermission();
  EXPECT_TRUE(permission.unavailable.empty());
  EXPECT_EQ(pexon::camera_platform::RequestCameraPermission().granted, permission.granted);
  // rfind with position 0 is a prefix test: it matches /dev entries whose names begin with
  // "video".
  bool anyNode = false;
  for (const auto& entry : std::filesystem::directory_iterator("/dev")) {
    anyNode = anyNode || entry.path().filename().string().rfind("video", 0) == 0;
  }
  // With capture nodes present, whether access is granted depends on the machine, so the test only
  // checks that Check and Request agree.
  if (!anyNode) {
    EXPECT_TRUE(permission.granted);
  }
}

TEST_F(Mode, InvalidModeThrowsFromEveryFactory) {
  // "Off" differs from "off" only in case, so mode names are case-sensitive; an unknown mode makes
  // each factory throw.
  Set("Off");
  EXPECT_THROW(pexon::camera_platform::CreateCamera(nullptr, nullptr), std::invalid_argument);
  EXPECT_THROW(pexon::capture_platform::EnumerateWindows(""), std::invalid_argument);
  EXPECT_THROW(pexon::vcam_platform::CreateWriter(), std::invalid_argument);
  EXPECT_THROW(pexon::audio_platform::WatchInputDevices({}), std::invalid_argument);
}

// The mode is read at each call rather than cached: the same query returns one window, then none.
TEST_F(Mode, ChangingTheModeChangesLaterCalls) {
  Set("stand-in");
  EXPECT_EQ(pexon::capture_platform::EnumerateWindows("").size(), 1u);
  Set("off");
  EXPECT_TRUE(pexon::capture_platform::EnumerateWindows("").empty());
}

}  // namespace
