#pragma once
// The buffer of one audio timeline source: a single-producer single-consumer ring of float
// stereo frames plus a table of segments remembering the media time and transport generation of
// every contiguous run written. The producer may ask for everything written so far to be thrown
// away; only the reader drops those frames, at its next pass.
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>

#include "platform/audio/PcmRing.h"

namespace pexon::audio {

class PcmSegmentRing {
 public:
  static constexpr int kSegmentCapacity = 1024;
  static constexpr std::uint32_t kLiveFrames = 48000;   // 1000 ms at 48 kHz
  static constexpr std::uint32_t kRingFrames = 2 * kLiveFrames;
  static constexpr std::uint32_t kScratchFrames = 4096;

  PcmSegmentRing() = default;
  PcmSegmentRing(const PcmSegmentRing&) = delete;
  PcmSegmentRing& operator=(const PcmSegmentRing&) = delete;

  // Registration (no producer or consumer active): creates the ring on first use, else empties
  // it. False when the ring cannot be created.
  bool resetForNewSource();

  // Producer.
  int write(std::int64_t mediaUs, const float* samples, int frames, int channels,
            std::uint32_t generation, int rate);
  void discardWritten();

  // Either side.
  std::uint32_t readableFrames() const;

  // Consumer.
  bool applyPendingDiscard();
  std::int64_t frontMediaUs(int rate);
  std::uint32_t generationOfFrame(std::int64_t position) const;
  void skip(std::int64_t frames);
  int read(float* out, int frames);
  std::int64_t readPosition() const { return readFrames_; }

  // Discontinuous runs coalesced because the segment table was full, in this process.
  static std::uint64_t CoalescedRunCount();

 private:
  struct Segment {
    std::int64_t startFrame = 0;
    std::int64_t mediaUs = 0;
    std::uint32_t generation = 0;
    std::atomic<std::int32_t> frames{0};
  };

  void appendSegment(std::int64_t mediaUs, std::int32_t frames, std::uint32_t generation, int rate);
  void writeStereo(const float* samples, std::uint32_t frames);

  platform::audio::PcmRing pcm_;
  bool initialised_ = false;
  std::array<Segment, kSegmentCapacity> segments_;
  std::atomic<std::uint64_t> segmentCount_{0};  // producer writes, release
  std::atomic<std::uint64_t> firstLive_{0};     // consumer writes, release
  std::int64_t writtenFrames_ = 0;              // producer only
  std::int64_t readFrames_ = 0;                 // consumer only
  std::atomic<std::int64_t> discardMark_{0};
  std::atomic<std::int32_t> discardRequests_{0};
  std::int32_t discardsApplied_ = 0;            // consumer only
  std::unique_ptr<float[]> scratch_;
};

}  // namespace pexon::audio
