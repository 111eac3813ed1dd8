/*
 * Runs the microphone hotplug monitor. Start creates an inotify descriptor with a watch on the
 * device folder and one on the config file's parent folder, makes an eventfd for stopping, and
 * starts a thread running the shared inotify loop. Events are reduced to one flag per read, so
 * onChange_ fires at most once per read. lifecycle_ serialises Start and Stop, and Stop joins the
 * thread before removing the watches and closing both descriptors.
 */
#include "device/linux/AlsaHotplugMonitor.h"

#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "device/linux/InotifyLoop.h"
#include "logging/Log.h"
#include "platform/SignalStack.h"
#include "platform/Threads.h"

namespace {

std::filesystem::path UserAlsaConfig() {
  const char* home = std::getenv("HOME");
  // Returns an empty path when HOME is unset or empty. The constructor then keeps an empty config
  // path, and Start skips that watch.
  if (home == nullptr || *home == '\0') return {};
  return std::filesystem::path(home) / ".asoundrc";
}

}  // namespace

AudioHotplugMonitorMac::AudioHotplugMonitorMac(std::function<void()> onChange, std::filesystem::path deviceFolder,
                                               std::filesystem::path configFile)
    : onChange_(std::move(onChange)),
      deviceFolder_(deviceFolder.empty() ? std::filesystem::path("/dev/snd") : std::move(deviceFolder)),
      configFile_(configFile.empty() ? UserAlsaConfig() : std::move(configFile)) {}

AudioHotplugMonitorMac::~AudioHotplugMonitorMac() { Stop(); }

bool AudioHotplugMonitorMac::Start() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_);
  if (queue_.joinable()) return true;
  // Either watch may fail alone. Start fails only when both watches fail or when the inotify
  // descriptor or the eventfd cannot be made, and each failure after the descriptor exists closes
  // it.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    PEXON_WARN("audio", "Failed to register CoreAudio device listener (status={})", -errno);
    return false;
  }
  deviceListWatch_ = ::inotify_add_watch(fd, deviceFolder_.c_str(),
                                         IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB);
  if (deviceListWatch_ < 0) {
    PEXON_WARN("audio", "Failed to register CoreAudio device listener (status={})", -errno);
  }
  // The file may not exist yet: watch its folder for it.
  defaultInputWatch_ = -1;
  if (!configFile_.empty()) {
    defaultInputWatch_ =
        ::inotify_add_watch(fd, configFile_.parent_path().c_str(),
                            IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  if (defaultInputWatch_ < 0) {
    PEXON_WARN("audio", "Failed to register CoreAudio default-input listener (status={})",
               configFile_.empty() ? -ENOENT : -errno);
  }
  if (deviceListWatch_ < 0 && defaultInputWatch_ < 0) {
    ::close(fd);
    return false;
  }
  const int stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stopFd < 0) {
    ::close(fd);
    deviceListWatch_ = defaultInputWatch_ = -1;
    return false;
  }
  inotifyFd_ = fd;
  stopFd_ = stopFd;
  // The watch descriptors are captured by value, so the thread compares against fixed numbers
  // rather than the members that Stop resets.
  queue_ = std::thread([this, devices = deviceListWatch_, config = defaultInputWatch_] {
    pexon::platform::EnsureSignalStack();
    pexon::platform::NameCurrentThread("pexon.audio.hotplug");
    Run(devices, config);
  });
  PEXON_INFO("audio", "macOS audio hotplug monitor started");
  return true;
}

void AudioHotplugMonitorMac::Stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_);
  if (!queue_.joinable()) return;
  const std::uint64_t one = 1;
  // Writing 1 to the eventfd wakes the loop's poll, which returns on any activity of the stop
  // descriptor; the write result is ignored.
  [[maybe_unused]] const auto written = ::write(stopFd_, &one, sizeof one);
  queue_.join();  // a callback already running finishes first
  // Teardown comes after the join, so the thread has finished before its watches and descriptors
  // go away.
  if (deviceListWatch_ >= 0) ::inotify_rm_watch(inotifyFd_, deviceListWatch_);
  if (defaultInputWatch_ >= 0) ::inotify_rm_watch(inotifyFd_, defaultInputWatch_);
  deviceListWatch_ = defaultInputWatch_ = -1;
  ::close(inotifyFd_);
  ::close(stopFd_);
  inotifyFd_ = stopFd_ = -1;
}

// Any device-folder event counts as a change, but a config-folder event counts only when it names
// the config file, so other files in that folder are ignored. IN_IGNORED events are skipped. After
// each read the callback runs once if anything counted, and then the flag is reset.
void AudioHotplugMonitorMac::Run(int deviceListWatch, int defaultInputWatch) {
  const std::string configName = configFile_.filename().string();
  bool changed = false;
  pexon::device::RunInotifyLoop(
      inotifyFd_, stopFd_,
      [&](const inotify_event& event) {
        if ((event.mask & IN_IGNORED) != 0) return;
        if (event.wd == deviceListWatch) {
          changed = true;
        } else if (event.wd == defaultInputWatch && event.len > 0 && configName == event.name) {
          changed = true;
        }
      },
      [&] {
        if (changed && onChange_) onChange_();
        changed = false;
      });
}
