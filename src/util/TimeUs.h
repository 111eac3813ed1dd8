#pragma once
// Microsecond time stamps tagged with their clock, so host and media times cannot be mixed up.
#include <compare>
#include <cstdint>

namespace pexon {

struct HostClockTag {};   // the host clock (pexon::audio::HostTimeNowUs)
struct MediaClockTag {};  // the time line of a media stream

template <class Tag>
struct TimeUs {
  int64_t value = 0;

  constexpr TimeUs() = default;
  constexpr explicit TimeUs(int64_t us) : value(us) {}
  constexpr int64_t count() const { return value; }

  constexpr auto operator<=>(const TimeUs&) const = default;
  constexpr TimeUs operator+(int64_t us) const { return TimeUs(value + us); }
  constexpr TimeUs operator-(int64_t us) const { return TimeUs(value - us); }
  constexpr int64_t operator-(const TimeUs& other) const { return value - other.value; }
  constexpr TimeUs& operator+=(int64_t us) {
    value += us;
    return *this;
  }
};

using HostTimeUs = TimeUs<HostClockTag>;
using MediaTimeUs = TimeUs<MediaClockTag>;

}  // namespace pexon
