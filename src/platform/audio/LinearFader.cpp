/*
 * Multiplies interleaved float frames by a gain that ramps linearly per frame. init resets to
 * unity gain with no fade, setFade restarts the ramp at frame 0, and process advances a cursor so
 * one ramp can span many calls.
 */
#include "platform/audio/LinearFader.h"

namespace pexon::platform::audio {

void LinearFader::init(std::uint32_t channels, std::uint32_t sampleRate) {
  channels_ = channels;
  sampleRate_ = sampleRate;
  from_ = 1.0f;
  to_ = 1.0f;
  length_ = 0;
  cursor_ = 0;
}

void LinearFader::setFade(float from, float to, std::uint64_t lengthFrames) {
  from_ = from;
  to_ = to;
  length_ = lengthFrames;
  cursor_ = 0;
}

float LinearFader::gainAt(std::uint64_t cursor) const {
  // Length 0 jumps straight to `to`. Example: a fade from 1 to 0 over 4 frames gives 1, 0.75, 0.5,
  // 0.25, then 0.
  if (length_ == 0 || cursor >= length_) return to_;
  return from_ + (to_ - from_) * (static_cast<float>(cursor) / static_cast<float>(length_));
}

float LinearFader::currentGain() const { return gainAt(cursor_); }

void LinearFader::process(float* frames, std::uint64_t frameCount) {
  if (frames == nullptr || channels_ == 0) return;
  for (std::uint64_t i = 0; i < frameCount; ++i) {
    const float g = gainAt(cursor_ + i);
    float* f = frames + i * channels_;
    for (std::uint32_t c = 0; c < channels_; ++c) f[c] *= g;
  }
  cursor_ += frameCount;
  // The cursor stops at length once the ramp ends, so it no longer grows.
  if (length_ > 0 && cursor_ > length_) cursor_ = length_;
}

}  // namespace pexon::platform::audio
