/*
 * Makes outside text printable: it keeps at most maxBytes bytes, escapes control bytes as \xNN and
 * backslashes as a doubled backslash, and marks a cut with a trailing "...".
 */
#include "util/ClientText.h"

namespace pexon::util {

std::string SanitizedText(std::string_view text, std::size_t maxBytes) {
  std::string out;
  const bool cut = text.size() > maxBytes;
  if (cut) text = text.substr(0, maxBytes);
  out.reserve(text.size() + 8);
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass through unchanged, so multi-byte UTF-8 survives. For example, a tab
    // (0x09) becomes \x09.
    if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xf]);
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out.push_back(c);
    }
  }
  if (cut) out += "...";
  return out;
}

}  // namespace pexon::util
