#pragma once
// The playback device and the output FIFO between the mixer and it: the mixer queues each
// 10 ms block, the device's real-time callback drains the FIFO and plays zeros when it runs dry.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include "platform/audio/AudioDevice.h"
#include "platform/audio/PcmRing.h"
#include "platform/clock/Clock.h"

namespace pexon::audio {

inline constexpr std::uint32_t kOutputFifoFrames = 15360;    // 320 ms
inline constexpr std::uint32_t kOutputPrerollFrames = 3072;  // 64 ms
inline constexpr int kMixSampleRate = 48000;
inline constexpr int kMixChannels = 2;
inline constexpr int kMixBlockFrames = 480;
inline constexpr std::int64_t kMixTickUs = 10000;
inline constexpr std::int64_t kPrerollLatencyUs = 64000;

class PlaybackOutput {
 public:
  explicit PlaybackOutput(platform::Clock& clock = platform::AppClock());
  ~PlaybackOutput();
  PlaybackOutput(const PlaybackOutput&) = delete;
  PlaybackOutput& operator=(const PlaybackOutput&) = delete;

  bool open(platform::audio::AudioContext& context);
  void close();
  bool isOpen() const { return open_.load(std::memory_order_acquire); }

  bool startDevice();
  void stopDevice();
  bool deviceStarted() const;
  // True when the device throws its sound away (the Null backend): pausing it changes nothing
  // anyone hears.
  bool discardsSound() const { return discards_.load(std::memory_order_acquire); }
  void awaitPreroll(int timeoutMs);

  std::uint32_t queuedFrames() const;
  std::uint32_t writableFrames() const;
  std::uint32_t write(const float* samples, std::uint32_t frames);
  void discardQueued();

  // (device ring latency, FIFO preroll latency) in microseconds.
  std::pair<std::int64_t, std::int64_t> latency() const {
    return {ringLatencyUs_.load(std::memory_order_relaxed), prerollLatencyUs_.load(std::memory_order_relaxed)};
  }
  std::int64_t renderedFrames() const { return renderedFrames_.load(std::memory_order_acquire); }
  std::int64_t underrunCallbacks() const { return underrunCallbacks_.load(std::memory_order_relaxed); }
  void resetUnderruns() { underrunCallbacks_.store(0, std::memory_order_relaxed); }

  // Device thread.
  static void DataCallback(platform::audio::AudioDevice* device, float* output, const float* input,
                           std::uint32_t frames);
  // The body of the callback: drain the FIFO into `out`, zeros for what is missing.
  void render(float* out, std::uint32_t frames);

  // Device ring latency (latency B) from the hardware side's period geometry.
  static std::int64_t RingLatencyUs(std::uint32_t periodFrames, std::uint32_t periods, std::uint32_t rate);

 private:
  platform::Clock& clock_;
  platform::audio::AudioDevice device_;
  platform::audio::PcmRing fifo_;
  std::atomic<bool> open_{false};
  std::atomic<bool> discards_{false};
  mutable std::mutex deviceMutex_;  // start and stop come from the engine's and the mixer's threads
  bool probeEnabled_ = false;
  std::atomic<std::int64_t> renderedFrames_{0};
  std::atomic<std::int64_t> underrunCallbacks_{0};
  std::atomic<std::int64_t> ringLatencyUs_{0};
  std::atomic<std::int64_t> prerollLatencyUs_{kPrerollLatencyUs};
};

}  // namespace pexon::audio
