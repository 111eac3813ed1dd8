/*
 * Runs the camera hotplug monitor. Start watches folder_ for entries being created, deleted or
 * moved, makes an eventfd for stopping and a new HotplugGate around the callback, then runs the
 * inotify loop on its own thread. Each event naming a video device fires the gate. Stop signals
 * the eventfd, joins the thread and closes the gate before closing both descriptors, and
 * lifecycle_ serialises Start and Stop.
 */
#include "device/linux/V4L2HotplugMonitor.h"

#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "device/linux/InotifyLoop.h"
#include "logging/Log.h"
#include "platform/SignalStack.h"

namespace pexon::camera {

CameraHotplugMonitorMac::CameraHotplugMonitorMac(std::function<void()> callback,
                                                     std::filesystem::path folder)
    : callback_(std::move(callback)), folder_(std::move(folder)) {}

CameraHotplugMonitorMac::~CameraHotplugMonitorMac() { Stop(); }

bool CameraHotplugMonitorMac::IsVideoDeviceName(const std::string& name) {
  constexpr std::string_view kPrefix = "video";
  // Requires "video" followed by at least one character, all of them digits. "video0" and
  // "video12" pass, while "video", "videoA" and "video0p" fail.
  if (name.size() <= kPrefix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  for (std::size_t i = kPrefix.size(); i < name.size(); ++i) {
    // The cast to unsigned char keeps bytes above 127 inside the range std::isdigit accepts.
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

bool CameraHotplugMonitorMac::Start() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_);
  if (thread_.joinable()) return true;
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return false;
  if (::inotify_add_watch(fd, folder_.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) <
      0) {
    PEXON_WARN("camera", "Camera hotplug: cannot watch {} ({})", folder_.string(),
               std::strerror(errno));
    ::close(fd);
    return false;
  }
  const int stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stopFd < 0) {
    ::close(fd);
    return false;
  }
  inotifyFd_ = fd;
  stopFd_ = stopFd;
  // A new gate is made on every Start, so a gate closed by an earlier Stop is never fired again.
  gate_ = std::make_shared<pexon::device::HotplugGate>(callback_);
  thread_ = std::thread([this] {
    pexon::platform::EnsureSignalStack();
    Run();
  });
  PEXON_INFO("camera", "Linux camera hotplug monitor started (inotify on {})", folder_.string());
  return true;
}

void CameraHotplugMonitorMac::Stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_);
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(stopFd_, &one, sizeof one);
  thread_.join();
  // The gate is closed only after the join, once the loop can no longer fire it.
  gate_->Close();
  ::close(inotifyFd_);
  ::close(stopFd_);
  inotifyFd_ = -1;
  stopFd_ = -1;
}

void CameraHotplugMonitorMac::Run() {
  pexon::device::RunInotifyLoop(inotifyFd_, stopFd_, [this](const inotify_event& event) {
    // Events with len 0 carry no name and are skipped.
    if (event.len > 0 && IsVideoDeviceName(event.name)) gate_->Fire();
  });
}

}  // namespace pexon::camera
