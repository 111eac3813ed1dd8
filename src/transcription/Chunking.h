#pragma once
// Cutting 16 kHz sound into chunks for the speech model, inside the quietest 300 ms between the
// shortest and the longest chunk length.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pexon::transcription {

struct ChunkLimits {
  double min_seconds = 15.0;
  double max_seconds = 30.0;
};

struct SampleRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;  // exclusive

  bool operator==(const SampleRange&) const = default;
};

// Where the chunk beginning at `start` ends, or none when the rest fits in one chunk. Throws
// std::invalid_argument for a rate that is not positive or limits that are not 0 < min < max.
std::optional<std::uint64_t> nextCut(std::span<const float> samples, std::uint64_t start, std::int32_t sample_rate,
                                     const ChunkLimits& limits);

// Ranges covering every sample without gaps or overlaps; {0, 0} for no samples.
std::vector<SampleRange> splitAtPauses(std::span<const float> samples, std::int32_t sample_rate,
                                       const ChunkLimits& limits);

}  // namespace pexon::transcription
