/*
 * Stores timeline PCM in a stereo frame ring beside a ring of segments, each mapping a run of
 * written frames to a media time and a generation. The writer appends or extends a segment before
 * writing its frames. The reader advances readFrames_ and uses the segments to find the media time
 * and generation at a frame position. Discards are requested by the writer through discardMark_
 * and a request counter and applied by the reader later. firstLive_ is moved forward by the reader
 * and read by the writer to know which segment slots are still live.
 */
#include "audio/PcmSegmentRing.h"

#include <algorithm>
#include <new>

#include "logging/Log.h"

namespace pexon::audio {

namespace {
// A count shared by every ring in the process.
std::atomic<std::uint64_t> g_coalescedRuns{0};
}

std::uint64_t PcmSegmentRing::CoalescedRunCount() {
  return g_coalescedRuns.load(std::memory_order_relaxed);
}

bool PcmSegmentRing::resetForNewSource() {
  if (!initialised_) {
    // The PCM ring and scratch buffer are allocated on the first use only; later calls only reset
    // them.
    const int rc = pcm_.init(2, kRingFrames);
    if (rc == 0) {
      scratch_.reset(new (std::nothrow) float[static_cast<std::size_t>(kScratchFrames) * 2]);
    }
    if (rc != 0 || !scratch_) {
      // -12 is logged when only the scratch allocation failed.
      PEXON_ERROR("audio", "[AudioTimeline] Ring buffer init failed: {}", rc != 0 ? rc : -12);
      return false;
    }
    initialised_ = true;
  } else {
    pcm_.reset();
  }
  segmentCount_.store(0, std::memory_order_release);
  firstLive_.store(0, std::memory_order_release);
  writtenFrames_ = 0;
  readFrames_ = 0;
  discardMark_.store(0, std::memory_order_release);
  discardRequests_.store(0, std::memory_order_release);
  discardsApplied_ = 0;
  return true;
}

std::uint32_t PcmSegmentRing::readableFrames() const {
  return initialised_ ? pcm_.readableFrames() : 0;
}

void PcmSegmentRing::appendSegment(std::int64_t t, std::int32_t frames, std::uint32_t g, int r) {
  if (frames <= 0) return;
  const std::uint64_t count = segmentCount_.load(std::memory_order_relaxed);
  const std::uint64_t firstLive = firstLive_.load(std::memory_order_acquire);
  // With a live newest segment, continuous frames extend it instead of using a new slot.
  if (count > firstLive) {
    Segment& newest = segments_[(count - 1) % kSegmentCapacity];
    const std::int32_t newestFrames = newest.frames.load(std::memory_order_relaxed);
    bool continues = false;
    if (r > 0 && newestFrames > 0 && newest.generation == g) {
      const std::int64_t end = newest.mediaUs + static_cast<std::int64_t>(newestFrames) * 1000000 / r;
      // Continuity allows ±1 us of rounding. A segment at 1,000,000 us holding 480 frames at 48000
      // Hz ends at 1,010,000, so t = 1,010,001 continues it.
      continues = t >= end - 1 && t <= end + 1;
    }
    // With every slot live, a discontinuous run is merged into the newest segment so the writer
    // never overwrites a slot the reader still needs. Its frames then take that segment's timing.
    if (!continues && count - firstLive >= static_cast<std::uint64_t>(kSegmentCapacity)) {
      const std::uint64_t total = g_coalescedRuns.fetch_add(1, std::memory_order_relaxed) + 1;
      // Logs the 1st, 65th, 129th and every 64th run after that.
      if (total % 64 == 1) {
        PEXON_WARN("audio",
                   "[SYNC:SEGRING] segment ring full ({} live), coalescing discontinuous run to "
                   "avoid lapping the playhead (total={})",
                   kSegmentCapacity, total);
      }
      continues = true;
    }
    if (continues) {
      // The release store lets a reader that loads frames with acquire see the new length.
      newest.frames.store(newestFrames + frames, std::memory_order_release);
      writtenFrames_ += frames;
      return;
    }
  }
  // All fields are filled before the release store of segmentCount_ publishes the slot.
  Segment& s = segments_[count % kSegmentCapacity];
  s.startFrame = writtenFrames_;
  s.mediaUs = t;
  s.generation = g;
  s.frames.store(frames, std::memory_order_relaxed);
  segmentCount_.store(count + 1, std::memory_order_release);
  writtenFrames_ += frames;
}

void PcmSegmentRing::writeStereo(const float* samples, std::uint32_t frames) {
  pcm_.write(samples, frames);
}

int PcmSegmentRing::write(std::int64_t mediaUs, const float* samples, int frames, int channels,
                          std::uint32_t generation, int rate) {
  if (!initialised_ || samples == nullptr || frames <= 0 || channels <= 0) return 0;
  const std::int64_t readable = pcm_.readableFrames();
  // live counts frames written since the last discard mark that are still in the ring, capped at
  // what is readable.
  const std::int64_t live =
      std::min(writtenFrames_ - discardMark_.load(std::memory_order_relaxed), readable);
  // For example, with 300 frames live the write may add kLiveFrames - 300 more frames.
  const std::int64_t room = std::max<std::int64_t>(0, static_cast<std::int64_t>(kLiveFrames) - live);
  // The segment goes in before its frames, so the reader never sees frames without their time.
  // A second discard before the reader applied the first can leave less room in the ring itself.
  const int take = static_cast<int>(
      std::min<std::int64_t>({frames, room, static_cast<std::int64_t>(pcm_.writableFrames())}));
  if (take <= 0) return 0;
  if (channels == 2) {
    appendSegment(mediaUs, take, generation, rate);
    writeStereo(samples, static_cast<std::uint32_t>(take));
    return take;
  }
  float* scratch = scratch_.get();
  for (int chunkStart = 0; chunkStart < take; chunkStart += static_cast<int>(kScratchFrames)) {
    const int n = std::min(take - chunkStart, static_cast<int>(kScratchFrames));
    const float* src = samples + static_cast<std::size_t>(chunkStart) * channels;
    // Mono is copied to both sides; for more than two channels only the first two are kept.
    const int right = channels == 1 ? 0 : 1;
    for (int i = 0; i < n; ++i) {
      scratch[2 * i] = src[static_cast<std::size_t>(i) * channels];
      scratch[2 * i + 1] = src[static_cast<std::size_t>(i) * channels + right];
    }
    const std::int64_t t =
        rate > 0 ? mediaUs + static_cast<std::int64_t>(chunkStart) * 1000000 / rate : mediaUs;
    appendSegment(t, n, generation, rate);
    writeStereo(scratch, static_cast<std::uint32_t>(n));
  }
  return take;
}

void PcmSegmentRing::discardWritten() {
  // The mark covers everything written so far, and the reader drops up to it later.
  discardMark_.store(writtenFrames_, std::memory_order_relaxed);
  discardRequests_.fetch_add(1, std::memory_order_release);
}

bool PcmSegmentRing::applyPendingDiscard() {
  const std::int32_t requests = discardRequests_.load(std::memory_order_acquire);
  // Requests made between reads collapse into one, applied with the newest mark.
  if (requests == discardsApplied_) return false;
  discardsApplied_ = requests;
  const std::int64_t mark = discardMark_.load(std::memory_order_relaxed);
  // Frames already read past the mark are not affected.
  if (readFrames_ < mark) {
    const std::int64_t drop =
        std::min<std::int64_t>(mark - readFrames_, pcm_.readableFrames());
    readFrames_ += pcm_.skip(static_cast<std::uint32_t>(drop));
  }
  return true;
}

std::int64_t PcmSegmentRing::frontMediaUs(int rate) {
  // INT64_MIN stands for an unknown time.
  if (rate <= 0) return INT64_MIN;
  const std::uint64_t count = segmentCount_.load(std::memory_order_acquire);
  for (std::uint64_t seq = firstLive_.load(std::memory_order_relaxed); seq < count; ++seq) {
    const Segment& s = segments_[seq % kSegmentCapacity];
    const std::int32_t frames = s.frames.load(std::memory_order_acquire);
    // Finds the first segment that still holds readFrames_ and frees earlier slots for the writer.
    // A segment starting at 960 with 480 frames at 48000 Hz gives mediaUs + 5,000 for readFrames_
    // 1200.
    if (readFrames_ < s.startFrame + frames) {
      firstLive_.store(seq, std::memory_order_release);
      return s.mediaUs + (readFrames_ - s.startFrame) * 1000000 / rate;
    }
  }
  // Every segment has been read, so all slots are freed.
  firstLive_.store(count, std::memory_order_release);
  return INT64_MIN;
}

std::uint32_t PcmSegmentRing::generationOfFrame(std::int64_t position) const {
  const std::uint64_t count = segmentCount_.load(std::memory_order_acquire);
  for (std::uint64_t seq = firstLive_.load(std::memory_order_relaxed); seq < count; ++seq) {
    const Segment& s = segments_[seq % kSegmentCapacity];
    // Segments are in startFrame order, so the search stops once past the position.
    if (s.startFrame > position) break;
    if (position < s.startFrame + s.frames.load(std::memory_order_acquire)) return s.generation;
  }
  // All ones is returned when no live segment covers the position.
  return static_cast<std::uint32_t>(-1);
}

void PcmSegmentRing::skip(std::int64_t frames) {
  if (frames <= 0 || !initialised_) return;
  // The skip is clamped to what is readable, so readFrames_ stays at or below writtenFrames_.
  const std::int64_t n = std::min<std::int64_t>(frames, pcm_.readableFrames());
  readFrames_ += pcm_.skip(static_cast<std::uint32_t>(n));
}

int PcmSegmentRing::read(float* out, int frames) {
  if (!initialised_ || out == nullptr || frames <= 0) return 0;
  const std::uint32_t got = pcm_.read(out, static_cast<std::uint32_t>(frames));
  readFrames_ += got;
  return static_cast<int>(got);
}

}  // namespace pexon::audio
