#pragma once
#include <optional>
#include <string>

namespace pexon::platform {

// The value of an environment variable, or none when it is not set.
std::optional<std::string> EnvironmentVariable(const char* name);

}  // namespace pexon::platform

namespace pexon::audio {

// Reads an A/V-sync probe switch value: none when missing or empty, false for exactly "0",
// true for anything else.
std::optional<bool> AvSyncProbeSwitch(const std::optional<std::string>& value);

// PEXON_AVSYNC_PROBE, read once per process.
bool AvSyncProbeEnabled();

}  // namespace pexon::audio
