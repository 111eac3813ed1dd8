/*
 * Keeps up to 24 decoded frames of one playing file and picks which to show: a producer pushes
 * frames, a renderer calls advanceTo with the host time and gets the newest due frame, and the
 * last returned frame stays held until a newer one is due. beginTransportSegment starts a
 * generation; without preserveTail it empties the slots and stops choosing new frames until
 * completeTransportSegment confirms that a frame of that generation arrived.
 */
#pragma once
// The decoded frames of one playing file and the choice of the frame to show at a host time.
#include <array>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>

#include "platform/video/MediaFrameTypes.h"
#include "util/TimeUs.h"

namespace pexon::video {

class FrameCache {
 public:
  static constexpr std::size_t kCapacityFrames = 24;
  static constexpr uint32_t kNoGeneration = std::numeric_limits<uint32_t>::max();

  struct FrameResult {
    bool hasFrame = false;
    TimedVideoFrame frame;
  };

  bool pushFrame(TimedVideoFrame frame);
  FrameResult advanceTo(TimeUs<HostClockTag> now);
  FrameResult heldFrame();
  void clear();
  void beginTransportSegment(uint32_t generation, bool preserveTail);
  void completeTransportSegment(uint32_t generation);
  uint32_t primedGeneration() const;
  bool hasFrames() const;
  bool showsCurrentGeneration() const;
  std::optional<TimeUs<MediaClockTag>> newestMediaPts() const;

 private:
  FrameResult heldFrameLocked();
  void emptySlotsLocked();

  mutable std::mutex mutex_;
  std::array<std::optional<TimedVideoFrame>, kCapacityFrames> slots_;
  uint64_t writeIndex_ = 0;
  uint64_t frameCount_ = 0;
  std::optional<TimedVideoFrame> held_;
  bool awaitingSegment_ = false;
  bool preserveTail_ = false;
  uint32_t segmentGeneration_ = 0;
  uint32_t primedGeneration_ = kNoGeneration;
};

}  // namespace pexon::video
