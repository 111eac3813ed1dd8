#pragma once
// Watches the microphones for changes: the sound device folder (devices appearing and going)
// and the user's ALSA configuration file (the default input changing). Every change calls
// `onChange` on one private thread, "pexon.audio.hotplug".
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "device/HotplugCoalescer.h"

class AudioHotplugMonitorMac final : public pexon::audio_platform::InputDeviceWatch {
 public:
  // `deviceFolder` and `configFile` default to /dev/snd and ~/.asoundrc.
  explicit AudioHotplugMonitorMac(std::function<void()> onChange, std::filesystem::path deviceFolder = {},
                                  std::filesystem::path configFile = {});
  ~AudioHotplugMonitorMac() override;
  AudioHotplugMonitorMac(const AudioHotplugMonitorMac&) = delete;
  AudioHotplugMonitorMac& operator=(const AudioHotplugMonitorMac&) = delete;

  // True when at least one of the two watches is installed (also when already started).
  bool Start();
  // Removes the watches and waits for a running callback; none runs afterwards.
  void Stop() override;

  // Which watches are installed (read while no Start or Stop runs).
  bool deviceListListening() const { return deviceListWatch_ >= 0; }
  bool defaultInputListening() const { return defaultInputWatch_ >= 0; }

 private:
  void Run(int deviceListWatch, int defaultInputWatch);

  std::function<void()> onChange_;
  std::filesystem::path deviceFolder_;
  std::filesystem::path configFile_;
  std::mutex lifecycle_;
  int inotifyFd_ = -1;
  int stopFd_ = -1;
  int deviceListWatch_ = -1;
  int defaultInputWatch_ = -1;
  std::thread queue_;
};
