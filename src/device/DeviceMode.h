#pragma once
// The device mode, chosen by PEXON_DEVICES: "real" uses the operating system's devices,
// "stand-in" generated devices that need no hardware or permission, "off" no devices at all.
// The mode is read from the environment at every call, so a change takes effect on the next
// factory call.
#include <cstdint>
#include <optional>
#include <string>

namespace pexon::devices {

enum class DeviceMode : std::int32_t {
  kReal = 0,
  kStandIn = 1,
  kOff = 2,
};

// The answer of a permission check or request.
struct Permission {
  bool granted = false;
  std::string unavailable;  // why the mode has no such device; empty in real and stand-in modes
};

// Absent gives real; "real", "stand-in", "off" exactly; anything else throws
// std::invalid_argument.
DeviceMode ParseDeviceMode(const std::optional<std::string>& value);
// PEXON_DEVICES, parsed at every call.
DeviceMode ProcessDeviceMode();
bool UsesOsDevices();
// "real", "stand-in", "off"; throws std::invalid_argument for any other value.
std::string DeviceModeName(DeviceMode mode);
// The refusal text for a kind of device in the current mode ("camera", "microphone",
// "screen capture", "virtual camera").
std::string WhyOff(const std::string& what);

}  // namespace pexon::devices
