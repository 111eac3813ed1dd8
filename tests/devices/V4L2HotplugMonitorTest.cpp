// The Linux camera monitor reports video devices appearing and disappearing in its folder.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "device/linux/V4L2HotplugMonitor.h"

namespace fs = std::filesystem;
using pexon::camera::CameraHotplugMonitorMac;

namespace {

// A name counts only as "video" followed by a number. The bare prefix, a letter after it and other
// prefixes are refused.
TEST(CameraHotplugMonitorMac, VideoDeviceNames) {
  EXPECT_TRUE(CameraHotplugMonitorMac::IsVideoDeviceName("video0"));
  EXPECT_TRUE(CameraHotplugMonitorMac::IsVideoDeviceName("video12"));
  EXPECT_FALSE(CameraHotplugMonitorMac::IsVideoDeviceName("video"));
  EXPECT_FALSE(CameraHotplugMonitorMac::IsVideoDeviceName("videox"));
  EXPECT_FALSE(CameraHotplugMonitorMac::IsVideoDeviceName("media0"));
}

TEST(CameraHotplugMonitorMac, ReportsVideoDevicesOnlyAndNothingAfterStop) {
  // The folder is named after the process id, so runs of the suite in other processes watch
  // separate folders.
  const fs::path folder =
      fs::temp_directory_path() / ("pexon-dev-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  std::atomic<int> notices{0};
  CameraHotplugMonitorMac monitor([&notices] { ++notices; }, folder);
  ASSERT_TRUE(monitor.Start());
  // A second Start on a running monitor also returns true.
  EXPECT_TRUE(monitor.Start());

  // ttyS9 is not a video name and must not notify. Creating and removing video3 gives the two
  // notices expected.
  std::ofstream(folder / "ttyS9") << "";
  std::ofstream(folder / "video3") << "";
  fs::remove(folder / "video3");
  // Bounded wait for the monitor thread to read both events.
  for (int i = 0; i < 2000 && notices.load() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(notices.load(), 2);

  // After Stop, a new video file gives no notice within 20 ms.
  monitor.Stop();
  std::ofstream(folder / "video4") << "";
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(notices.load(), 2);
  fs::remove_all(folder);
}

TEST(CameraHotplugMonitorMac, MissingFolderCannotBeWatched) {
  // Start fails when the watched folder does not exist.
  CameraHotplugMonitorMac monitor([] {}, "/nonexistent-pexon-folder");
  EXPECT_FALSE(monitor.Start());
}

}  // namespace
