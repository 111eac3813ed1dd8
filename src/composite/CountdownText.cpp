/*
 * Splits a remaining time in whole seconds into days, hours, minutes and seconds, and joins them
 * as countdown text in the layout the format names.
 */
#include "composite/CountdownText.h"

namespace pexon::countdown {
namespace {

// At least two digits, padded on the left with "0"; longer numbers in full.
std::string TwoDigits(long long n) {
  std::string digits = std::to_string(n);
  if (digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
  return digits;
}

}  // namespace

std::string FormatRemainingText(long long remainingMs, const std::string& format) {
  // Sub-second remainders are dropped, so 999 ms shows as zero.
  const long long s = remainingMs > 0 ? remainingMs / 1000 : 0;
  const long long days = s / 86400;
  const long long hours = (s % 86400) / 3600;
  const long long minutes = (s % 3600) / 60;
  const long long seconds = s % 60;
  if (format == "dhms") {
    return std::to_string(days) + "g " + TwoDigits(hours) + ":" + TwoDigits(minutes) + ":" + TwoDigits(seconds);
  }
  // Days and hours fold into the minutes, so 3661 s gives 61:01.
  if (format == "ms") return TwoDigits(days * 1440 + hours * 60 + minutes) + ":" + TwoDigits(seconds);
  return TwoDigits(days * 24 + hours) + ":" + TwoDigits(minutes) + ":" + TwoDigits(seconds);
}

}  // namespace pexon::countdown
