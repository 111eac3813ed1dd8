#pragma once
// Microphones that are not microphones: loopback and virtual-cable devices stay out of the list.
#include <string>

namespace pexon::device {

// True when the name (ASCII case-insensitive) contains a loopback-style pattern.
bool ShouldExcludeAudioDevice(const std::string& name);

}  // namespace pexon::device
