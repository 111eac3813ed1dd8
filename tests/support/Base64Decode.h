#pragma once
// Decoding of the pictures that the engine sends in its replies.
#include <string>
#include <vector>

namespace pexon::test {

// Standard Base64 without line breaks, as the engine sends pictures.
inline std::vector<unsigned char> FromBase64(const std::string& text) {
  static const std::string kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> bytes;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    const auto digit = kDigits.find(c);
    if (digit == std::string::npos) break;  // '=' padding ends the data
    value = (value << 6) | static_cast<unsigned>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<unsigned char>((value >> bits) & 0xFF));
    }
  }
  return bytes;
}

}  // namespace pexon::test
