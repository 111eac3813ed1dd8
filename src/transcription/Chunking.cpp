/*
 * Splits mono sample buffers into chunks. nextCut finds where one chunk ends by summing energy in
 * 10 ms windows between the minimum and maximum length, then cutting in the middle of the quietest
 * run of 30 windows. splitAtPauses chains those cuts from sample 0 until the rest fits in one
 * chunk.
 */
#include "transcription/Chunking.h"

#include <stdexcept>

namespace pexon::transcription {

namespace {
constexpr std::size_t kRunWindows = 30;  // 300 ms of 10 ms windows
}

std::optional<std::uint64_t> nextCut(std::span<const float> samples, std::uint64_t start, std::int32_t sample_rate,
                                     const ChunkLimits& limits) {
  if (sample_rate <= 0) throw std::invalid_argument("sample rate must be positive");
  if (!(0.0 < limits.min_seconds && limits.min_seconds < limits.max_seconds)) {
    throw std::invalid_argument("chunk limits must satisfy 0 < min_seconds < max_seconds");
  }
  const auto maxLen = static_cast<std::uint64_t>(limits.max_seconds * sample_rate);
  const auto minLen = static_cast<std::uint64_t>(limits.min_seconds * sample_rate);
  // At 16000 Hz this gives maxLen 480000, minLen 240000 and a window of 160 samples; a rate under
  // 100 would round the window to zero, hence the floor of one.
  std::uint64_t window = static_cast<std::uint64_t>(0.01 * sample_rate);
  if (window == 0) window = 1;
  const std::uint64_t count = samples.size();
  if (start >= count || count - start <= maxLen) return std::nullopt;

  const std::uint64_t searchStart = start + minLen;
  const std::uint64_t searchEnd = start + maxLen;
  if (searchStart + window > searchEnd) return searchEnd;

  std::vector<double> energies;
  for (std::uint64_t k = 0; searchStart + (k + 1) * window <= searchEnd; ++k) {
    double energy = 0.0;
    const std::uint64_t from = searchStart + k * window;
    for (std::uint64_t i = from; i < from + window; ++i) {
      const double v = samples[i];
      energy += v * v;
    }
    energies.push_back(energy);
  }
  // At the defaults there are 1500 windows; with fewer than 30 there is no full run, so the cut
  // falls at the maximum length.
  if (energies.size() < kRunWindows) return searchEnd;

  double sum = 0.0;
  for (std::size_t k = 0; k < kRunWindows; ++k) sum += energies[k];
  double best = sum;
  std::size_t bestFirst = 0;
  for (std::size_t first = 1; first + kRunWindows <= energies.size(); ++first) {
    sum += energies[first + kRunWindows - 1] - energies[first - 1];
    // Strict comparison keeps the earliest of equally quiet runs.
    if (sum < best) {
      best = sum;
      bestFirst = first;
    }
  }
  // Middle of the run: with bestFirst 0 at 16000 Hz the cut is searchStart + 15 * 160 =
  // searchStart + 2400.
  return searchStart + (bestFirst + kRunWindows / 2) * window;
}

std::vector<SampleRange> splitAtPauses(std::span<const float> samples, std::int32_t sample_rate,
                                       const ChunkLimits& limits) {
  std::vector<SampleRange> ranges;
  std::uint64_t begin = 0;
  // Each cut becomes the next chunk's begin; the loop ends once nextCut reports that the rest
  // fits.
  while (std::optional<std::uint64_t> cut = nextCut(samples, begin, sample_rate, limits)) {
    ranges.push_back({begin, *cut});
    begin = *cut;
  }
  ranges.push_back({begin, samples.size()});
  return ranges;
}

}  // namespace pexon::transcription
