#include "device/standin/StandInMicrophone.h"

#include <cmath>
#include <numbers>

namespace pexon::device {

float StandInMicrophone::SampleAt(std::uint64_t frame) {
  const std::uint64_t inCycle = frame % kCycleFrames;
  if (inCycle >= kVoicedFrames) return 0.0f;
  const double t = static_cast<double>(inCycle) / kRate;
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  // Raised cosine: 0 at t = 0, 1 at t = 0.125 s, and 0 again at 0.25 s.
  const double envelope = 0.5 - 0.5 * std::cos(kTwoPi * 4.0 * t);
  return static_cast<float>(0.25 * envelope * std::sin(kTwoPi * 220.0 * t));
}

void StandInMicrophone::operator()(float* out, std::uint32_t frames, std::uint32_t channels) {
  for (std::uint32_t i = 0; i < frames; ++i) {
    const float v = SampleAt(frame_ + i);
    for (std::uint32_t c = 0; c < channels; ++c) out[static_cast<std::size_t>(i) * channels + c] = v;
  }
  frame_ += frames;
}

}  // namespace pexon::device
