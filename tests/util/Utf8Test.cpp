/*
 * Checks DecodeUtf8 against a table of byte strings, each with the code points it must yield and
 * whether the input counts as valid UTF-8. Most rejected forms sit next to the nearest accepted
 * one, such as the last code point below the surrogates beside an encoded surrogate, and the
 * highest code point beside one past it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/Utf8.h"

using pexon::util::DecodeUtf8;

namespace {

// R marks each replacement code point that an ill-formed sequence produces.
constexpr std::uint32_t R = pexon::util::kReplacementCharacter;

struct Utf8Case {
  const char* what;
  std::string bytes;
  std::vector<std::uint32_t> code_points;
  bool valid;
};

TEST(DecodeUtf8, FollowsTheWhatwgDecoder) {
  using namespace std::string_literals;
  // The std::string literal keeps the embedded NUL, which a plain char pointer would end at 'A'.
  // The rows show how many replacements each fault costs: an overlong three-byte form gives three,
  // while a sequence cut by an out-of-range byte gives one, and that byte is then decoded on its
  // own.
  const Utf8Case cases[] = {
      {"empty", "", {}, true},
      {"ascii with NUL", "A\0z"s, {'A', 0, 'z'}, true},
      {"two bytes", "\xC3\xA9", {0xE9}, true},
      {"euro sign", "\xE2\x82\xAC", {0x20AC}, true},
      {"four bytes", "\xF0\x9F\x98\x80", {0x1F600}, true},
      {"highest code point", "\xF4\x8F\xBF\xBF", {0x10FFFF}, true},
      {"U+FFFF", "\xEF\xBF\xBF", {0xFFFF}, true},
      {"cut by a byte out of range", "\xE2\x82\x41", {R, 'A'}, false},
      {"cut by the end", "x\xF0\x9F\x98", {'x', R}, false},
      {"lone lead at the end", "\xC3", {R}, false},
      {"overlong two bytes", "\xC0\xAF", {R, R}, false},
      {"overlong three bytes", "\xE0\x80\xAF", {R, R, R}, false},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", {R, R, R, R}, false},
      {"encoded surrogate", "\xED\xA0\x80", {R, R, R}, false},
      {"last before surrogates", "\xED\x9F\xBF", {0xD7FF}, true},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}, false},
      {"lead bytes never used", "\xF5\xFF\x61", {R, R, 'a'}, false},
      {"stray continuation", "\x80\xBF\x62", {R, R, 'b'}, false},
      {"new lead inside a sequence", "\xE2\xC3\xA9", {R, 0xE9}, false},
  };
  for (const auto& c : cases) {
    const auto decoded = DecodeUtf8(c.bytes);
    // The case's name is streamed into every failed expectation, so a failure points at its row.
    EXPECT_EQ(decoded.code_points, c.code_points) << c.what;
    EXPECT_EQ(decoded.valid, c.valid) << c.what;
  }
}

}  // namespace
