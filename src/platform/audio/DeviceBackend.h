#pragma once
// What each backend of the audio device layer implements (private to this folder).
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/audio/AudioDevice.h"

namespace pexon::platform::audio {

class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;
  virtual int start() = 0;
  virtual int stop() = 0;
  virtual bool isStarted() const = 0;

  std::uint32_t clientRate = 0;
  std::uint32_t clientChannels = 0;
  std::uint32_t internalRate = 0;
  std::uint32_t internalChannels = 0;
  std::uint32_t internalPeriodFrames = 0;
  std::uint32_t internalPeriods = 0;
};

std::unique_ptr<DeviceBackend> MakeNullDevice(AudioDevice* device, const DeviceConfig& config,
                                              CaptureSignal captureSignal, int& rc);
std::unique_ptr<DeviceBackend> MakeAlsaDevice(AudioDevice* device, const DeviceConfig& config,
                                              int& rc);
int AlsaListCaptureDevices(std::vector<CaptureDeviceInfo>& out);
void AlsaRouteLibraryMessages();

}  // namespace pexon::platform::audio
