/*
 * Turns the microphone level ring into meter readings. Each read copies the blocks published since
 * the previous read, keeping at most the newest kMaxBehind of them. It then drops any block whose
 * slot the writer may have reused during the copy. It reports the peak of the kept blocks and the
 * RMS of a sliding window of recent blocks.
 */
#include "audio/LevelMeterReader.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>

namespace pexon::audio {

namespace {
float Dbfs(double linear) {
  // Zero, negative and NaN inputs all fail this test and read as the -100 dB floor.
  if (!(linear > 0.0)) return -100.0f;
  return static_cast<float>(std::max(-100.0, 20.0 * std::log10(linear)));
}
}  // namespace

LevelMeterReader::LevelMeterReader(const MicLevelTap& tap, std::uint64_t windowFrames)
    : tap_(tap), windowFrames_(windowFrames), next_(tap.written.load(std::memory_order_acquire)) {}

std::optional<std::pair<float, float>> LevelMeterReader::read() {
  const std::uint64_t count = tap_.written.load(std::memory_order_acquire);
  if (count == next_) return std::nullopt;
  // When the reader is more than kMaxBehind blocks behind, it jumps to the newest 128 so that
  // copied has room. For example, count 500 with next_ 300 sets next_ to 372.
  if (count > next_ + kMaxBehind) next_ = count - kMaxBehind;
  const std::uint64_t first = next_;
  std::array<LevelBlock, kMaxBehind> copied;
  for (; next_ < count; ++next_) copied[next_ - first] = tap_.blocks[next_ % MicLevelTap::kBlocks].Load();
  // A slot whose index the writer may have reached again while it was copied is not used.
  std::atomic_thread_fence(std::memory_order_acquire);
  const std::uint64_t after = tap_.written.load(std::memory_order_acquire);
  float peak = 0.0f;
  for (std::uint64_t i = first; i < count; ++i) {
    // The writer may be storing index i + 256 into this slot once `after` has reached it, so the
    // copy is not trusted.
    if (i + MicLevelTap::kBlocks <= after) continue;
    const LevelBlock& block = copied[i - first];
    window_.push_back(block);
    peak = std::max(peak, block.peak);
  }
  std::uint64_t frames = 0;
  for (const LevelBlock& b : window_) frames += b.frames;
  // Drops the oldest blocks while the others still cover windowFrames_, always keeping at least
  // one block.
  while (window_.size() >= 2 && frames - window_.front().frames >= windowFrames_) {
    frames -= window_.front().frames;
    window_.pop_front();
  }
  double energy = 0.0;
  for (const LevelBlock& b : window_) energy += static_cast<double>(b.frames) * b.meanSquare;
  // An empty window, as after clearWindow with no new block kept, reads as silence.
  const double rms = frames > 0 ? std::sqrt(energy / static_cast<double>(frames)) : 0.0;
  return std::make_pair(Dbfs(peak), Dbfs(rms));
}

}  // namespace pexon::audio
