/*
 * Parses the device mode from the environment and turns it into names and refusal texts. Each
 * function reads the variable again, so nothing is cached.
 */
#include "device/DeviceMode.h"

#include <cstdlib>
#include <stdexcept>

namespace pexon::devices {

DeviceMode ParseDeviceMode(const std::optional<std::string>& value) {
  // An unset variable means real. The comparison is case-sensitive, so "Real" throws.
  if (!value) return DeviceMode::kReal;
  if (*value == "real") return DeviceMode::kReal;
  if (*value == "stand-in") return DeviceMode::kStandIn;
  if (*value == "off") return DeviceMode::kOff;
  throw std::invalid_argument("PEXON_DEVICES=" + *value + ": expected real, stand-in or off");
}

DeviceMode ProcessDeviceMode() {
  const char* value = std::getenv("PEXON_DEVICES");
  return ParseDeviceMode(value ? std::optional<std::string>(value) : std::nullopt);
}

bool UsesOsDevices() { return ProcessDeviceMode() == DeviceMode::kReal; }

std::string DeviceModeName(DeviceMode mode) {
  switch (mode) {
    case DeviceMode::kReal:
      return "real";
    case DeviceMode::kStandIn:
      return "stand-in";
    case DeviceMode::kOff:
      return "off";
  }
  // Reached only for a value outside the three enumerators, such as an integer cast to DeviceMode.
  throw std::invalid_argument("not a DeviceMode");
}

std::string WhyOff(const std::string& what) {
  switch (ProcessDeviceMode()) {
    case DeviceMode::kOff:
      return "PEXON_DEVICES=off";
    case DeviceMode::kStandIn:
      return "PEXON_DEVICES=stand-in has no " + what + " stand-in";
    case DeviceMode::kReal:
      break;
  }
  // In real mode the refusal names the platform as lacking an adapter for that kind of device.
  return "macOS has no " + what + " adapter";
}

}  // namespace pexon::devices
