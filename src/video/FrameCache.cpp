/*
 * Every public method takes mutex_, so a decoding thread can push while a rendering thread
 * advances; the Locked helpers expect the caller to hold it already.
 */
#include "video/FrameCache.h"

namespace pexon::video {

bool FrameCache::pushFrame(TimedVideoFrame frame) {
  std::lock_guard lock(mutex_);
  // Without preserveTail, frames tagged with any generation but the current segment's are refused,
  // so frames decoded before a seek never enter the cache.
  if (!preserveTail_ && frame.generation != segmentGeneration_) return false;
  // Recording the pushed generation lets completeTransportSegment confirm that the new segment has
  // delivered a frame.
  primedGeneration_ = frame.generation;
  slots_[writeIndex_] = std::move(frame);
  // Once all 24 slots have been written, each push replaces the slot written 24 pushes earlier,
  // whatever it holds.
  writeIndex_ = (writeIndex_ + 1) % kCapacityFrames;
  if (frameCount_ < kCapacityFrames) ++frameCount_;
  return true;
}

FrameCache::FrameResult FrameCache::advanceTo(TimeUs<HostClockTag> now) {
  std::lock_guard lock(mutex_);
  // While a segment is pending, the previous picture keeps being returned and no queued frame is
  // chosen.
  if (awaitingSegment_) return heldFrameLocked();
  const TimedVideoFrame* chosen = nullptr;
  for (const auto& slot : slots_) {
    // Picks the latest displayable frame already due, e.g. slots at host 100, 133 and 166 ms with
    // now at 150 ms choose 133; the loop below drops 100 and keeps 166 for later.
    if (!slot || !slot->displayable() || slot->hostPtsUs > now) continue;
    if (chosen == nullptr || slot->hostPtsUs > chosen->hostPtsUs) chosen = &*slot;
  }
  // Nothing is due yet: keep the held frame, or fall back to the earliest queued one.
  if (chosen == nullptr) return heldFrameLocked();
  held_ = *chosen;
  for (auto& slot : slots_) {
    if (slot && slot->hostPtsUs < held_->hostPtsUs) {
      slot.reset();
      if (frameCount_ > 0) --frameCount_;
    }
  }
  return FrameResult{true, *held_};
}

FrameCache::FrameResult FrameCache::heldFrame() {
  std::lock_guard lock(mutex_);
  return heldFrameLocked();
}

FrameCache::FrameResult FrameCache::heldFrameLocked() {
  if (held_ && held_->displayable()) return FrameResult{true, *held_};
  if (awaitingSegment_) return {};
  // With no usable held frame and no pending segment, the earliest queued frame is shown ahead of
  // its time and becomes the held frame.
  const TimedVideoFrame* earliest = nullptr;
  for (const auto& slot : slots_) {
    if (!slot || !slot->displayable()) continue;
    if (earliest == nullptr || slot->hostPtsUs < earliest->hostPtsUs) earliest = &*slot;
  }
  if (earliest == nullptr) return {};
  held_ = *earliest;
  return FrameResult{true, *held_};
}

void FrameCache::emptySlotsLocked() {
  for (auto& slot : slots_) slot.reset();
  writeIndex_ = 0;
  frameCount_ = 0;
}

void FrameCache::clear() {
  std::lock_guard lock(mutex_);
  emptySlotsLocked();
  held_.reset();
  awaitingSegment_ = false;
  preserveTail_ = false;
  segmentGeneration_ = 0;
  primedGeneration_ = kNoGeneration;
}

void FrameCache::beginTransportSegment(uint32_t generation, bool preserveTail) {
  std::lock_guard lock(mutex_);
  segmentGeneration_ = generation;
  preserveTail_ = preserveTail;
  primedGeneration_ = kNoGeneration;
  if (preserveTail) {
    awaitingSegment_ = false;
  } else {
    emptySlotsLocked();
    awaitingSegment_ = true;
  }
}

void FrameCache::completeTransportSegment(uint32_t generation) {
  std::lock_guard lock(mutex_);
  // Waiting ends only when both the segment and the most recently pushed frame carry this
  // generation.
  if (awaitingSegment_ && generation == segmentGeneration_ && generation == primedGeneration_) awaitingSegment_ = false;
}

uint32_t FrameCache::primedGeneration() const {
  std::lock_guard lock(mutex_);
  return primedGeneration_;
}

bool FrameCache::hasFrames() const {
  std::lock_guard lock(mutex_);
  return frameCount_ > 0 || (held_ && held_->displayable());
}

bool FrameCache::showsCurrentGeneration() const {
  std::lock_guard lock(mutex_);
  // True only once no segment is pending and the held frame was tagged with the current segment's
  // generation.
  return !awaitingSegment_ && held_.has_value() && held_->generation == segmentGeneration_;
}

std::optional<TimeUs<MediaClockTag>> FrameCache::newestMediaPts() const {
  std::lock_guard lock(mutex_);
  std::optional<TimeUs<MediaClockTag>> newest;
  for (const auto& slot : slots_) {
    if (slot && slot->displayable() && (!newest || slot->mediaPtsUs > *newest)) newest = slot->mediaPtsUs;
  }
  return newest;
}

}  // namespace pexon::video
