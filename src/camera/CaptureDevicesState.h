#pragma once
// The published state of the capture-devices worker. Header-only so the camera state tracker
// can take it without linking the device library.
#include <cstdint>
#include <string_view>

namespace pexon::device {

enum class CaptureDevicesState : std::int32_t {
  Off = 0,
  Opening = 1,
  On = 2,
  Closing = 3,
  HeldByRecording = 4,
  Failed = 5,
};

inline std::string_view CaptureDevicesStateName(CaptureDevicesState state) {
  switch (state) {
    case CaptureDevicesState::Off: return "off";
    case CaptureDevicesState::Opening: return "opening";
    case CaptureDevicesState::On: return "on";
    case CaptureDevicesState::Closing: return "closing";
    case CaptureDevicesState::HeldByRecording: return "held_by_recording";
    case CaptureDevicesState::Failed: return "failed";
  }
  return "unknown";
}

}  // namespace pexon::device
