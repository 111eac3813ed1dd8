/*
 * Lower-cases the name byte by byte and reports whether any of six fixed patterns occurs anywhere
 * in it, so "USB Loopback Mic" is excluded.
 */
#include "device/AudioDeviceFilter.h"

#include <array>
#include <cctype>
#include <string_view>

namespace pexon::device {

bool ShouldExcludeAudioDevice(const std::string& name) {
  static constexpr std::array<std::string_view, 6> kPatterns = {
      "stereo mix", "what u hear", "loopback", "virtual cable", "vb-audio", "voicemeeter"};
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view pattern : kPatterns) {
    if (lower.find(pattern) != std::string::npos) return true;
  }
  return false;
}

}  // namespace pexon::device
