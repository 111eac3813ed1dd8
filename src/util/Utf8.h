#pragma once
// Tolerant UTF-8 decoding into code points (the WHATWG decoder: one U+FFFD per maximal
// ill-formed subsequence).
#include <cstdint>
#include <string_view>
#include <vector>

namespace pexon::util {

inline constexpr std::uint32_t kReplacementCharacter = 0xFFFD;

struct DecodedUtf8 {
  std::vector<std::uint32_t> code_points;
  bool valid = true;  // false when any replacement was needed
};

DecodedUtf8 DecodeUtf8(std::string_view text);

}  // namespace pexon::util
