/*
 * Formats system-clock time points as UTC ISO-8601 text with millisecond precision.
 */
#include "telemetry/OccurredAt.h"

#include <ctime>

#include <fmt/format.h>

namespace pexon::telemetry {

namespace detail {

std::string FormatOccurredAt(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  // Floor towards the earlier second for times before the epoch as well.
  long long seconds = micros / 1000000;
  long long within = micros % 1000000;
  // For example, -1500 µs divides to 0 with remainder -1500, which is adjusted to second -1 and
  // 998500 µs, giving 23:59:59 of the day before.
  if (within < 0) {
    within += 1000000;
    seconds -= 1;
  }
  const std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&whole, &utc);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &utc);
  // Milliseconds are truncated, so 998500 µs prints as ".998".
  return fmt::format("{}.{:03d}Z", text, static_cast<int>(within / 1000));
}

}  // namespace detail

std::string OccurredAt() { return detail::FormatOccurredAt(std::chrono::system_clock::now()); }

}  // namespace pexon::telemetry
