#pragma once
// Whole numbers read from JSON that someone else wrote (a client, a stored file): a value beyond
// the target type is clamped instead of being converted with undefined behaviour.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

namespace pexon::util {

// The member `key` of `object` as an int: `fallback` when absent (or a non-finite number),
// fractions cut toward zero, values beyond int clamped to its range. Another type raises the
// library's type error, as json::value does.
inline int ClampedIntMember(const nlohmann::json& object, const char* key, int fallback) {
  constexpr auto kMin = std::numeric_limits<int>::min();
  constexpr auto kMax = std::numeric_limits<int>::max();
  const auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (it->is_number_float()) {
    const double value = it->get<double>();
    if (!std::isfinite(value)) return fallback;
    return static_cast<int>(std::clamp(value, static_cast<double>(kMin), static_cast<double>(kMax)));
  }
  if (it->is_number_unsigned()) return static_cast<int>(std::min<std::uint64_t>(it->get<std::uint64_t>(), kMax));
  if (it->is_number_integer()) {
    return static_cast<int>(std::clamp<std::int64_t>(it->get<std::int64_t>(), kMin, kMax));
  }
  return it->get<int>();
}

}  // namespace pexon::util
