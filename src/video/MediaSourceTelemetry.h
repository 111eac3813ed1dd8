#pragma once
// Diagnostic lines of a media source about its start-up and production rates, written only while
// the A/V-sync probe is on (PEXON_AVSYNC_PROBE). With the probe off every call returns at once.
#include <chrono>
#include <cstdint>
#include <string>

namespace pexon::video {

struct AudioFrameTiming {
  using TimePoint = std::chrono::steady_clock::time_point;
  TimePoint start, afterAlloc, afterResample, beforeLock, afterLock, afterCallback;
};

// Start-up (prepare) lines; `nowUs` is the host clock when the event happened.
struct MediaSourcePrepareTelemetry {
  static void logSeekRequested(const std::string& logId, std::int64_t targetUs, std::int64_t nowUs);
  static void logFirstVideo(const std::string& logId, std::int64_t mediaUs, std::uint32_t generation,
                            std::int64_t nowUs);
  static void logFirstAudio(const std::string& logId, std::int64_t mediaUs, std::uint32_t generation,
                            std::int64_t nowUs);
  static void logAnchorLatched(const std::string& logId, std::uint32_t generation, std::int64_t anchorMediaUs,
                               std::int64_t anchorHostUs, std::int64_t offsetUs, bool videoHeld, bool audioHeld);
};

// Per-source production rates over windows of one second of host time.
class MediaSourceProducerTelemetry {
 public:
  void recordVideoFrame(const std::string& logId, std::int64_t frameDurationUs, double nominalFps,
                        std::int64_t nowUs);
  void recordAudioResample(const std::string& logId, std::int64_t requestedFrames, std::int64_t deliveredFrames,
                           std::int64_t deliveredUs, int playbackRate, std::int64_t resamplerDelay,
                           std::int64_t nowUs);
  void recordDecodedSamples(const std::string& logId, const float* samples, std::size_t count,
                            std::int64_t convertedFrames, std::int64_t resamplerDelay);
  void recordAudioFrameTiming(const std::string& logId, const AudioFrameTiming& timing, std::int64_t resamplerDelay,
                              std::int64_t inputSamples, std::int64_t convertedFrames);

  std::int64_t decodedBlockCount() const { return decodedBlocks_; }

 private:
  std::int64_t decodedBlocks_ = 0;
  std::int64_t videoWindowStart_ = 0, videoFrames_ = 0, videoDurationSum_ = 0;
  std::int64_t audioWindowStart_ = 0, requestedSum_ = 0, deliveredSum_ = 0, deliveredUsSum_ = 0;
  std::int64_t fallbackEvents_ = 0, maxResamplerDelay_ = 0;
};

}  // namespace pexon::video
