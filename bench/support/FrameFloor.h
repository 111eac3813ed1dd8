#pragma once
// The floor frame benchmarks set their figures beside: one memcpy of a frame, timed in the same
// run (and, where a benchmark alternates it with its own work, in the same iterations).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pexon::bench {

inline double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The median of the samples (0 when there are none).
inline double Median(std::vector<double> samples) {
  if (samples.empty()) return 0.0;
  const auto middle = samples.begin() + std::ptrdiff_t(samples.size() / 2);
  std::nth_element(samples.begin(), middle, samples.end());
  return *middle;
}

// Copies of one frame, each timed on its own.
class MemcpyFloor {
 public:
  explicit MemcpyFloor(std::size_t bytes) : from_(bytes), to_(bytes) {
    for (std::size_t i = 0; i < bytes; ++i) from_[i] = std::uint8_t(i * 2654435761u >> 24);
    std::memcpy(to_.data(), from_.data(), bytes);  // the pages are touched before the first sample
  }
  // One copy's milliseconds, kept for Milliseconds().
  double Sample() {
    const auto start = std::chrono::steady_clock::now();
    std::memcpy(to_.data(), from_.data(), from_.size());
    ::benchmark::DoNotOptimize(to_.data());
    ::benchmark::ClobberMemory();
    samples_.push_back(MillisecondsSince(start));
    return samples_.back();
  }
  // The median copy, taking `atLeast` more samples first when fewer were taken.
  double Milliseconds(std::size_t atLeast = 15) {
    while (samples_.size() < atLeast) Sample();
    return Median(samples_);
  }

 private:
  std::vector<std::uint8_t> from_, to_;
  std::vector<double> samples_;
};

// Sets `name_ms`, `memcpy_floor_ms` and `ratio_to_memcpy` from a figure in milliseconds.
inline void ReportBesideFloor(::benchmark::State& state, const char* name, double ms, double floorMs) {
  state.counters[std::string(name) + "_ms"] = ms;
  state.counters["memcpy_floor_ms"] = floorMs;
  state.counters["ratio_to_memcpy"] = floorMs > 0 ? ms / floorMs : 0.0;
}

}  // namespace pexon::bench
