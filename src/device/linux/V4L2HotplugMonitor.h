#pragma once
// Watches a device folder (/dev) for video devices appearing and disappearing, and calls the
// callback once per change on a thread of its own. The coalescer merges the bursts.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "device/HotplugCoalescer.h"

namespace pexon::camera {

class CameraHotplugMonitorMac {
 public:
  explicit CameraHotplugMonitorMac(std::function<void()> callback,
                                     std::filesystem::path folder = "/dev");
  ~CameraHotplugMonitorMac();

  CameraHotplugMonitorMac(const CameraHotplugMonitorMac&) = delete;
  CameraHotplugMonitorMac& operator=(const CameraHotplugMonitorMac&) = delete;

  // True when watching (also when already started); false when the folder cannot be watched.
  bool Start();
  // No callback runs after Stop returns.
  void Stop();

  // Whether a folder entry of that name is a video device ("video" followed by digits).
  static bool IsVideoDeviceName(const std::string& name);

 private:
  void Run();

  std::function<void()> callback_;
  std::filesystem::path folder_;
  std::shared_ptr<pexon::device::HotplugGate> gate_;
  std::mutex lifecycle_;
  int inotifyFd_ = -1;
  int stopFd_ = -1;
  std::thread thread_;
};

}  // namespace pexon::camera
