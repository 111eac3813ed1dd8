#pragma once
// The machine's microphones: ALSA's capture PCMs, named as ALSA describes them, without
// loopback-style devices.
#include <vector>

#include "device/DeviceStateStore.h"

class CoreAudioCapture {
 public:
  CoreAudioCapture() = delete;
  // id: the PCM name ALSA opens; name: the first line of its description; driver "alsa";
  // is_default for ALSA's "default".
  static std::vector<pexon::AudioDeviceInfo> enumerateInputDevices();
};
