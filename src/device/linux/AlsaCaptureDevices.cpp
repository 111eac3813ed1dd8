/*
 * Lists microphones through an audio context limited to the ALSA backend. The result is an empty
 * list when the context cannot start or when listing fails, and only the listing failure is
 * logged.
 */
#include "device/linux/AlsaCaptureDevices.h"

#include "device/AudioDeviceFilter.h"
#include "logging/Log.h"
#include "platform/audio/AudioDevice.h"

std::vector<pexon::AudioDeviceInfo> CoreAudioCapture::enumerateInputDevices() {
  using namespace pexon::platform::audio;
  std::vector<pexon::AudioDeviceInfo> result;
  AudioContext context;
  if (context.init({Backend::Alsa}) != 0) return result;
  std::vector<CaptureDeviceInfo> devices;
  if (const int rc = context.listCaptureDevices(devices); rc != 0) {
    PEXON_WARN("audio", "Microphones could not be listed ({})", rc);
    return result;
  }
  for (const CaptureDeviceInfo& device : devices) {
    // Only the first line of the description is kept; with no newline, find gives npos and substr
    // keeps the whole text. Names the exclusion filter matches are dropped.
    std::string name = device.description.substr(0, device.description.find('\n'));
    if (pexon::device::ShouldExcludeAudioDevice(name)) continue;
    result.push_back(pexon::AudioDeviceInfo{device.id, std::move(name), "alsa", device.isDefault});
  }
  return result;
}
