#pragma once
// The stand-in microphone's sound: a speech-like 220 Hz tone, 2 s voiced with a 4 Hz syllable
// envelope, then 1 s of silence, again and again; every channel carries the same sample. Each
// copy counts its own frames, so a device that takes a copy starts at the cycle's beginning and
// stays sample-exact however the frames are split into calls.
#include <cstdint>

namespace pexon::device {

class StandInMicrophone {
 public:
  static constexpr std::uint32_t kRate = 48000;
  static constexpr std::uint64_t kVoicedFrames = 2 * kRate;
  static constexpr std::uint64_t kCycleFrames = 3 * kRate;

  // The sample of frame `frame` counted from the start of the signal.
  static float SampleAt(std::uint64_t frame);

  // Fills `frames` frames of `channels` interleaved samples and advances the frame count.
  void operator()(float* out, std::uint32_t frames, std::uint32_t channels);

 private:
  std::uint64_t frame_ = 0;
};

}  // namespace pexon::device
