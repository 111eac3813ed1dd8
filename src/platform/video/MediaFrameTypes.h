#pragma once
// Decoded media as it travels from decoding and capture to the frame cache, the GPU compositor
// and the audio timeline.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "util/TimeUs.h"

namespace pexon::video {

// A retained hardware pixel buffer with its kind and size. The last owner of `pixelBuffer`
// releases the buffer.
struct HWFrameHandle {
  static constexpr int32_t kEmpty = 0;
  static constexpr int32_t kPixelBuffer = 1;  // the only kind produced

  int32_t kind = kEmpty;
  int32_t width = 0;
  int32_t height = 0;
  std::shared_ptr<void> pixelBuffer;
};

struct TimedVideoFrame {
  TimeUs<HostClockTag> hostPtsUs;
  TimeUs<MediaClockTag> mediaPtsUs;
  int64_t durationUs = 0;
  uint64_t sequence = 0;    // index since the last start, seek or loop
  uint32_t generation = 0;  // transport segment generation
  std::optional<HWFrameHandle> hw;

  // Present, of the pixel-buffer kind, with a buffer and a size.
  bool displayable() const {
    return hw.has_value() && hw->kind == HWFrameHandle::kPixelBuffer && hw->pixelBuffer != nullptr &&
           hw->width > 0 && hw->height > 0;
  }
};

struct TimedAudioBuffer {
  std::vector<float> samples;  // interleaved
  TimeUs<MediaClockTag> mediaPtsUs;
  int64_t durationUs = 0;
  int32_t sampleRate = 0;
  int32_t channels = 0;
  uint32_t generation = 0;

  TimedAudioBuffer() = default;
  TimedAudioBuffer(TimedAudioBuffer&&) noexcept = default;
  TimedAudioBuffer& operator=(TimedAudioBuffer&&) noexcept = default;
};

}  // namespace pexon::video
