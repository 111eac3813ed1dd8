#pragma once
// Reads the microphone level tap for one level subscription: the peak of the blocks that
// arrived since the previous read and the RMS of the newest blocks covering at least 300 ms.
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "audio/MicCapture.h"

namespace pexon::audio {

class LevelMeterReader {
 public:
  static constexpr std::uint64_t kWindowFrames = 14400;  // 300 ms at 48 kHz
  static constexpr std::uint64_t kMaxBehind = 128;

  // Reads only blocks published after this point.
  explicit LevelMeterReader(const MicLevelTap& tap, std::uint64_t windowFrames = kWindowFrames);

  // (peak, RMS) in dBFS, at least -100; nothing when no block arrived since the last read.
  std::optional<std::pair<float, float>> read();
  void clearWindow() { window_.clear(); }

 private:
  const MicLevelTap& tap_;
  std::uint64_t windowFrames_;
  std::uint64_t next_;
  std::deque<LevelBlock> window_;
};

}  // namespace pexon::audio
