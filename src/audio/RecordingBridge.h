#pragma once
// Carries the record mix from the real-time mixer to the recorder. The mixer writes each block
// with the host time of its tick into a one-second ring; the "record-bus" thread hands the
// frames to the recorder's callback in blocks of 480 with their sample positions (frames at
// 48 kHz since the recording's start). Each start opens a new session; a block mixed for a
// closed or older session is refused. The mixer's side never waits and never allocates.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "audio/AdmissionGate.h"
#include "platform/audio/PcmRing.h"
#include "util/TimeUs.h"

namespace pexon::audio {

class RecordingBridge {
 public:
  static constexpr std::uint32_t kRingFrames = 48000;
  static constexpr int kBlockFrames = 480;
  using Callback = std::function<void(const float* samples, int frames, long long samplePosition)>;

  RecordingBridge();
  ~RecordingBridge();
  RecordingBridge(const RecordingBridge&) = delete;
  RecordingBridge& operator=(const RecordingBridge&) = delete;

  bool start(Callback callback, std::int64_t recordStartHostUs);
  void stop();

  // Mixer thread.
  void writeRecordBus(const float* samples, int frames, int channels, TimeUs<HostClockTag> hostTime,
                      std::uint64_t session);
  std::uint64_t openSession() const;

  std::uint64_t droppedFrames() const { return droppedFrames_.load(std::memory_order_acquire); }
  bool isRunning() const { return running_.load(std::memory_order_acquire); }

 private:
  void run();
  void deliver(int maxFrames);

  std::mutex lifecycleMutex_;
  std::unique_ptr<platform::audio::PcmRing> ring_;
  std::unique_ptr<std::int64_t[]> positions_;
  std::atomic<std::uint32_t> writeIndex_{0};
  std::atomic<std::uint32_t> readIndex_{0};
  std::int64_t sessionFrames_ = 0;         // mixer
  std::int64_t sessionStartPosition_ = 0;  // mixer
  std::int64_t recordStartHostUs_ = 0;
  Callback callback_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  AdmissionGate session_;
  std::uint64_t sessionCount_ = 0;
  std::atomic<std::uint64_t> droppedFrames_{0};
  // Record-bus thread.
  std::unique_ptr<float[]> deliverySamples_;
  std::unique_ptr<std::int64_t[]> deliveryPositions_;
  long long nextPosition_ = 0;
};

}  // namespace pexon::audio
