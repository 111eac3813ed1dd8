#include "platform/clock/HostTime.h"

namespace pexon::audio {

namespace detail {
std::int64_t HostMicrosFrom(int rc, const timespec& ts) {
  if (rc != 0) return 0;
  const std::int64_t ns = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  // Half away from zero: the monotonic clock is never negative on Linux, but keep the rule whole.
  return ns >= 0 ? (ns + 500) / 1000 : -((-ns + 500) / 1000);
}
}  // namespace detail

std::int64_t HostTimeNowUs() {
  timespec ts{};
  const int rc = clock_gettime(CLOCK_MONOTONIC, &ts);
  return detail::HostMicrosFrom(rc, ts);
}

std::pair<ClockJumpKind, std::int64_t> ClassifyClockJump(std::int64_t previousUs,
                                                         std::int64_t nowUs,
                                                         std::int64_t expectedStepUs,
                                                         std::int64_t toleranceUs) {
  const std::int64_t delta = nowUs - previousUs;
  if (delta < 0) return {ClockJumpKind::Backward, delta};
  if (delta - expectedStepUs > toleranceUs) return {ClockJumpKind::Gap, delta};
  return {ClockJumpKind::Normal, delta};
}

std::int64_t QpcTicksToMicroseconds(std::int64_t ticks, std::int64_t frequency) {
  if (frequency <= 0) return 0;
  if (ticks < 0) ticks = 0;
  const auto t = static_cast<std::uint64_t>(ticks);
  const auto f = static_cast<std::uint64_t>(frequency);
  return static_cast<std::int64_t>((t / f) * 1'000'000u + ((t % f) * 1'000'000u) / f);
}

}  // namespace pexon::audio
