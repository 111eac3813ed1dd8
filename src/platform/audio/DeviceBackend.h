#pragma once
// What each backend of the audio device layer implements (private to this folder).
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/audio/AudioDevice.h"

namespace pexon::platform::audio {

// A device runs one thread while started; `run` loops until `stopRequested`.
class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;
  int start();
  int stop();  // joins the thread
  bool isStarted() const { return started_.load(std::memory_order_acquire); }

  std::uint32_t clientRate = 0;
  std::uint32_t clientChannels = 0;
  std::uint32_t internalRate = 0;
  std::uint32_t internalChannels = 0;
  std::uint32_t internalPeriodFrames = 0;
  std::uint32_t internalPeriods = 0;

 protected:
  virtual int beforeStart() { return 0; }
  virtual void run() = 0;
  virtual void afterStop() {}
  bool stopRequested() const { return stopRequested_.load(std::memory_order_acquire); }

 private:
  std::thread thread_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopRequested_{false};
};

std::unique_ptr<DeviceBackend> MakeNullDevice(AudioDevice* device, const DeviceConfig& config,
                                              CaptureSignal captureSignal, int& rc);
std::unique_ptr<DeviceBackend> MakeAlsaDevice(AudioDevice* device, const DeviceConfig& config,
                                              int& rc);
int AlsaListCaptureDevices(std::vector<CaptureDeviceInfo>& out);
void AlsaRouteLibraryMessages();

}  // namespace pexon::platform::audio
