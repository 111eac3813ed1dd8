#pragma once
// A linear gain ramp over interleaved float frames, sample-accurate: frame k of a fade from `a`
// to `b` over `n` frames gets the gain a + (b - a) * k / n, frames from n on get b. The ramp
// continues across calls; `currentGain` is the gain the next frame would get.
#include <cstdint>

namespace pexon::platform::audio {

class LinearFader {
 public:
  void init(std::uint32_t channels, std::uint32_t sampleRate);
  bool initialised() const { return channels_ > 0; }

  void setFade(float from, float to, std::uint64_t lengthFrames);
  void process(float* frames, std::uint64_t frameCount);
  float currentGain() const;

 private:
  float gainAt(std::uint64_t cursor) const;

  std::uint32_t channels_ = 0;
  std::uint32_t sampleRate_ = 0;
  float from_ = 1.0f;
  float to_ = 1.0f;
  std::uint64_t length_ = 0;
  std::uint64_t cursor_ = 0;
};

}  // namespace pexon::platform::audio
