#pragma once
// Whole numbers read from JSON that someone else wrote (a client, a stored file): a value beyond
// the target type is clamped instead of being converted with undefined behaviour.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace pexon::util {

// `value` as an Int: `fallback` for a non-finite number, fractions cut toward zero, values beyond
// Int clamped to its range. Another type raises the library's type error, as json::get does.
template <typename Int>
Int ClampedInt(const nlohmann::json& value, Int fallback) {
  static_assert(std::is_integral_v<Int> && std::is_signed_v<Int>);
  constexpr Int kMin = std::numeric_limits<Int>::min();
  constexpr Int kMax = std::numeric_limits<Int>::max();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number)) return fallback;
    // kMax as a double may round up past kMax (2^63); compare against the first value beyond.
    if (number >= -static_cast<double>(kMin)) return kMax;
    if (number <= static_cast<double>(kMin)) return kMin;
    return static_cast<Int>(number);
  }
  if (value.is_number_unsigned()) {
    return static_cast<Int>(std::min<std::uint64_t>(value.get<std::uint64_t>(), static_cast<std::uint64_t>(kMax)));
  }
  if (value.is_number_integer()) {
    return static_cast<Int>(std::clamp<std::int64_t>(value.get<std::int64_t>(), kMin, kMax));
  }
  return value.get<Int>();
}

// The member `key` of `object` through ClampedInt; `fallback` when absent.
template <typename Int>
Int ClampedMember(const nlohmann::json& object, const char* key, Int fallback) {
  const auto it = object.find(key);
  if (it == object.end()) return fallback;
  return ClampedInt<Int>(*it, fallback);
}

}  // namespace pexon::util
