#pragma once
// Which microphone to open: the starred default, then the one used last, then the system's
// default input, then the first one.
#include <optional>
#include <string>
#include <vector>

#include "device/DeviceStateStore.h"

struct MicrophonePreferences {
  std::string default_mic_id;    // the starred default; empty for none
  std::string last_used_mic_id;  // empty for none
};

class MicrophoneSelector {
 public:
  MicrophoneSelector() = delete;

  static std::optional<pexon::AudioDeviceInfo> FindDeviceById(
      const std::vector<pexon::AudioDeviceInfo>& microphones, const std::string& id);
  // The chosen microphone's id; empty for an empty list. Logs the choice and its reason.
  static std::string SelectBestDevice(const std::vector<pexon::AudioDeviceInfo>& microphones,
                                      const MicrophonePreferences& preferences);
};

// Keeps the current microphone while it is still listed; otherwise selects anew.
std::string SelectMicAfterHotplug(const std::vector<pexon::AudioDeviceInfo>& microphones,
                                  const std::string& currentId,
                                  const MicrophonePreferences& preferences);
