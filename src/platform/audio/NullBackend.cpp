// The Null backend: a thread per started device on absolute deadlines of CLOCK_MONOTONIC, one
// callback per period. Playback data is discarded; capture data comes from the context's
// capture signal (silence without one).
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/Threads.h"
#include "platform/audio/DeviceBackend.h"

namespace pexon::platform::audio {

// A non-positive period gives zero callbacks. Example with a 10 ms period and a 100 ms deadline:
// at now 99 there are none and the deadline stays; at 125, due is 3, so 3 callbacks and the next
// deadline is 130; at 135, due is 4, so 1 callback and a re-anchor at 145.
NullPaceStep NullPace(std::int64_t deadlineNs, std::int64_t nowNs, std::int64_t periodNs) {
  constexpr int kMaxCatchUp = 3;
  NullPaceStep step;
  if (periodNs <= 0) return step;
  if (nowNs < deadlineNs) {
    step.callbacks = 0;
    step.nextDeadlineNs = deadlineNs;
    return step;
  }
  const std::int64_t due = (nowNs - deadlineNs) / periodNs + 1;
  if (due <= kMaxCatchUp) {
    step.callbacks = static_cast<int>(due);
    step.nextDeadlineNs = deadlineNs + due * periodNs;
  } else {
    step.callbacks = 1;
    step.nextDeadlineNs = nowNs + periodNs;
    step.reanchored = true;
  }
  return step;
}

namespace {

std::int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Nanoseconds on CLOCK_MONOTONIC, the clock the deadlines are slept against.
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

class NullDevice final : public DeviceBackend {
 public:
  NullDevice(AudioDevice* device, const DeviceConfig& config, CaptureSignal signal)
      : device_(device), config_(config), signal_(std::move(signal)) {
    // Rates and channel counts come from the geometry in effect, not from the config; only
    // periodMs is taken from the config, e.g. 48000 Hz and 10 ms give 480 frames.
    const NullDeviceGeometry g = NullDeviceGeometryInEffect();
    clientRate = g.clientRate;
    clientChannels = g.clientChannels;
    internalRate = g.internalRate;
    internalChannels = g.internalChannels;
    internalPeriodFrames = g.internalPeriodFrames;
    internalPeriods = g.internalPeriods;
    frames_ = static_cast<std::uint32_t>(static_cast<std::uint64_t>(clientRate) * config.periodMs / 1000);
    if (frames_ == 0) frames_ = 1;
    buffer_.assign(static_cast<std::size_t>(frames_) * clientChannels, 0.0f);
  }
  ~NullDevice() override { stop(); }

 private:
  void run() override {
    RaiseToAudioPriority();
    const std::int64_t period = static_cast<std::int64_t>(config_.periodMs) * 1'000'000;
    // Sleeping to absolute deadlines keeps timing error from adding up across periods; an
    // interrupted sleep is restarted with the same deadline.
    std::int64_t deadline = MonotonicNs() + period;
    while (!stopRequested()) {
      timespec ts{};
      ts.tv_sec = static_cast<time_t>(deadline / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(deadline % 1'000'000'000);
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
      }
      const NullPaceStep step = NullPace(deadline, MonotonicNs(), period);
      // The stop flag is checked between catch-up callbacks, so a stop is not held up by a burst
      // of up to 3 periods.
      for (int i = 0; i < step.callbacks && !stopRequested(); ++i) {
        onePeriod();
      }
      deadline = step.nextDeadlineNs;
    }
  }

  void onePeriod() {
    float* data = buffer_.data();
    if (config_.type == DeviceType::Capture) {
      if (signal_) {
        signal_(data, frames_, clientChannels);
      } else {
        std::memset(data, 0, buffer_.size() * sizeof(float));
      }
      config_.callback(device_, nullptr, data, frames_);
    } else {
      // Playback gets zeroed frames, and whatever the callback writes is discarded.
      std::memset(data, 0, buffer_.size() * sizeof(float));
      config_.callback(device_, data, nullptr, frames_);
    }
  }

  AudioDevice* device_;
  DeviceConfig config_;
  CaptureSignal signal_;
  std::uint32_t frames_ = 480;
  std::vector<float> buffer_;
};

}  // namespace

std::unique_ptr<DeviceBackend> MakeNullDevice(AudioDevice* device, const DeviceConfig& config,
                                              CaptureSignal captureSignal, int& rc) {
  // Creating a Null device cannot fail, so rc is always 0.
  rc = 0;
  return std::make_unique<NullDevice>(device, config, std::move(captureSignal));
}

}  // namespace pexon::platform::audio
