/*
 * Reads environment variables into optional strings, and turns PEXON_AVSYNC_PROBE into a
 * process-wide flag.
 */
#include "platform/Environment.h"

#include <cstdlib>

namespace pexon::platform {

std::optional<std::string> EnvironmentVariable(const char* name) {
  if (name == nullptr) return std::nullopt;
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace pexon::platform

namespace pexon::audio {

std::optional<bool> AvSyncProbeSwitch(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return *value != "0";
}

bool AvSyncProbeEnabled() {
  // Read on the first call only, so later changes to the environment are not seen; unset, empty or
  // "0" gives false, and any other value, "false" included, gives true.
  static const bool enabled =
      AvSyncProbeSwitch(pexon::platform::EnvironmentVariable("PEXON_AVSYNC_PROBE")).value_or(false);
  return enabled;
}

}  // namespace pexon::audio
