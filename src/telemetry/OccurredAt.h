#pragma once
#include <chrono>
#include <string>

namespace pexon::telemetry {

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ" (milliseconds truncated, not rounded).
std::string OccurredAt();

namespace detail {
// The same format for a given time point of the system clock.
std::string FormatOccurredAt(std::chrono::system_clock::time_point when);
}  // namespace detail

}  // namespace pexon::telemetry
