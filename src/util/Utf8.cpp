/*
 * Decodes UTF-8 into code points, replacing each malformed sequence with kReplacementCharacter and
 * clearing the valid flag. The lead byte sets how many continuation bytes follow and narrows the
 * allowed range of the first one. That narrowing rules out overlong forms, surrogates and values
 * beyond U+10FFFF.
 */
#include "util/Utf8.h"

namespace pexon::util {

DecodedUtf8 DecodeUtf8(std::string_view text) {
  DecodedUtf8 out;
  // Each byte yields at most one code point, so this reserve covers the whole output.
  out.code_points.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();

  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      out.code_points.push_back(lead);
      ++i;
      continue;
    }

    int needed = 0;
    std::uint32_t cp = 0;
    // These bounds apply only to the first continuation byte; they are reset to 0x80–0xBF once it
    // is accepted.
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      cp = lead & 0x0F;
      if (lead == 0xE0) lower = 0xA0;  // overlong
      if (lead == 0xED) upper = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      cp = lead & 0x07;
      if (lead == 0xF0) lower = 0x90;  // overlong
      if (lead == 0xF4) upper = 0x8F;  // beyond U+10FFFF
    } else {
      // Stray continuation bytes 0x80–0xBF and the leads 0xC0, 0xC1 and 0xF5–0xFF each yield one
      // replacement.
      out.code_points.push_back(kReplacementCharacter);
      out.valid = false;
      ++i;
      continue;
    }

    std::size_t j = i + 1;
    int seen = 0;
    while (seen < needed && j < n && bytes[j] >= lower && bytes[j] <= upper) {
      cp = (cp << 6) | (bytes[j] & 0x3F);
      ++j;
      ++seen;
      lower = 0x80;
      upper = 0xBF;
    }
    if (seen == needed) {
      out.code_points.push_back(cp);
    } else {
      out.code_points.push_back(kReplacementCharacter);
      out.valid = false;
    }
    // E2 82 41 yields one replacement for E2 82, then 'A', because 0x41 is examined again as a
    // lead byte.
    i = j;  // resume at the byte that did not fit
  }
  return out;
}

}  // namespace pexon::util
