/*
 * Checks Base64Encode against the standard alphabet with '=' padding, including the '+' and '/'
 * digits and input made only of zero bytes.
 */
#include <gtest/gtest.h>

#include "util/Base64.h"

TEST(Base64Encode, StandardAlphabetWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(pexon::Base64Encode(std::vector<std::uint8_t>(input.begin(), input.end())), expected) << input;
  }
}

TEST(Base64Encode, LengthIsFourCharactersPerStartedTriple) {
  for (std::size_t n = 0; n < 50; ++n) {
    // Four bytes, for example, give (4 + 2) / 3 * 4 = 8 characters.
    EXPECT_EQ(pexon::Base64Encode(std::vector<std::uint8_t>(n, 0x5a)).size(), (n + 2) / 3 * 4);
  }
}
