#pragma once
// The remaining time of a countdown layer as the text its glyphs spell.
#include <string>

namespace pexon::countdown {

// "dhms": days, "g " and hh:mm:ss; "ms": total minutes and seconds, mm:ss; any other format
// hh:mm:ss with the days counted into the hours. Negative or sub-second times count as 0 s.
std::string FormatRemainingText(long long remainingMs, const std::string& format);

}  // namespace pexon::countdown
