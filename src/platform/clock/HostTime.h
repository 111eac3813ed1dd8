#pragma once
// The engine's time base in host microseconds and the classification of a step of it.
#include <cstdint>
#include <ctime>
#include <utility>

namespace pexon::audio {

enum class ClockJumpKind : std::int32_t { Normal = 0, Gap = 1, Backward = 2 };

// Host clock (CLOCK_MONOTONIC) now in microseconds, rounded half away from zero; 0 when the
// clock cannot be read.
std::int64_t HostTimeNowUs();

// Classifies the step from `previousUs` to `nowUs`: Backward when it goes back, Gap when it
// exceeds the expected step by more than the tolerance, else Normal. Returns the kind and the
// step (now - previous).
std::pair<ClockJumpKind, std::int64_t> ClassifyClockJump(std::int64_t previousUs,
                                                         std::int64_t nowUs,
                                                         std::int64_t expectedStepUs,
                                                         std::int64_t toleranceUs);

// Converts a tick count at `frequency` ticks per second to microseconds without forming
// ticks * 1 000 000. 0 for a frequency <= 0; negative ticks count as 0.
std::int64_t QpcTicksToMicroseconds(std::int64_t ticks, std::int64_t frequency);

namespace detail {
// Microseconds of a clock_gettime result: 0 when `rc` reports a failure.
std::int64_t HostMicrosFrom(int rc, const timespec& ts);
}  // namespace detail

}  // namespace pexon::audio
