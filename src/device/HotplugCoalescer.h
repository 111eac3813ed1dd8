#pragma once
// Device change notices arrive in bursts (one plug-in can raise two or three). The coalescer
// collects camera notices and audio notices separately and fires each kind once per burst on
// its own thread "hotplug-coalescer": 500 ms after the last notice, or 2 s after the first one
// when notices keep coming.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "camera/WaitClock.h"

namespace pexon::device {

class HotplugCoalescer {
 public:
  using Callback = std::function<void()>;

  static constexpr std::chrono::milliseconds kQuiet{500};
  static constexpr std::chrono::milliseconds kLongest{2000};

  // Either callback may be empty (skipped). Nothing runs until Start.
  HotplugCoalescer(Callback camera, Callback audio, WaitClock& clock = SteadyClock());
  ~HotplugCoalescer();

  HotplugCoalescer(const HotplugCoalescer&) = delete;
  HotplugCoalescer& operator=(const HotplugCoalescer&) = delete;

  void Start();
  // A pending burst never fires after Stop.
  void Stop();

  // Dropped while not running.
  void NotifyCameraChange();
  void NotifyAudioChange();

 private:
  struct Burst {
    bool pending = false;
    WaitClock::TimePoint first{};
    WaitClock::TimePoint last{};
    WaitClock::TimePoint Deadline() const { return std::min(first + kLongest, last + kQuiet); }
  };

  void Notice(Burst& burst);
  void Run();

  Callback camera_;
  Callback audio_;
  WaitClock& clock_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;
  Burst cameraBurst_;
  Burst audioBurst_;
  std::thread worker_;
  std::mutex lifecycle_;
};

// Shared between a device monitor and the system callbacks it registers: firing calls the
// callback under the gate's mutex; closing clears it under the same mutex, so a callback that
// arrives late does nothing.
class HotplugGate {
 public:
  explicit HotplugGate(std::function<void()> callback) : callback_(std::move(callback)) {}
  void Fire() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (callback_) callback_();
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = nullptr;
  }

 private:
  std::mutex mutex_;
  std::function<void()> callback_;
};

}  // namespace pexon::device

namespace pexon::audio_platform {

// Watches the microphones for changes until Stop.
class InputDeviceWatch {
 public:
  virtual ~InputDeviceWatch() = default;
  virtual void Stop() = 0;
};

// The watch of a device mode whose microphones never change.
class NoInputDeviceWatch final : public InputDeviceWatch {
 public:
  void Stop() override {}
};

}  // namespace pexon::audio_platform
