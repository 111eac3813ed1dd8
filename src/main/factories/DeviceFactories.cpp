#include "main/factories/DeviceFactories.h"

#include <atomic>

#include "logging/Log.h"
#include "output/OffVirtualCamWriter.h"
#include "output/VCamWriteThread.h"
#include "output/vcam/MacVCamWriter.h"
#include "device/off/NoCameraPicture.h"
#include "device/off/OffCamera.h"
#include "device/standin/StandInCamera.h"
#include "device/off/OffCaptureSource.h"
#include "device/standin/StandInCaptureSource.h"
#include "device/standin/StandInMicrophone.h"
#include "device/linux/AudioHotplugMonitorMac.h"
#include "device/linux/CoreAudioCapture.h"
#include "platform/clock/Clock.h"

using pexon::devices::DeviceMode;
using pexon::devices::Permission;
using pexon::devices::ProcessDeviceMode;
using pexon::devices::WhyOff;

namespace {

// Real devices on Linux arrive with their own layers; until then "real" behaves like "off".
// Each kind of device says so once.
void NoteRealModeMissing(std::atomic<bool>& said, const char* what) {
  if (said.exchange(true)) return;
  PEXON_WARN("general", "  Devices: real {} is not available on this platform yet; it stays off",
             what);
}

bool OffLike(DeviceMode mode, std::atomic<bool>& said, const char* what) {
  if (mode == DeviceMode::kReal) NoteRealModeMissing(said, what);
  return mode != DeviceMode::kStandIn;
}

std::atomic<bool> g_saidCamera{false};
std::atomic<bool> g_saidCapture{false};

Permission Refused(const std::string& what) { return Permission{false, WhyOff(what)}; }

}  // namespace

namespace pexon::camera_platform {

std::unique_ptr<ICameraBackend> CreateCamera(pexon::device::DeviceStateStore* store,
                                             pexon::camera::CameraStateTracker* tracker) {
  if (OffLike(ProcessDeviceMode(), g_saidCamera, "camera")) {
    return std::make_unique<OffCamera>(WhyOff("camera"), store, tracker);
  }
  return std::make_unique<StandInCamera>(store, tracker, pexon::platform::AppClock(),
                                         &pexon::camera::NoCameraPicture);
}

Permission CheckCameraPermission() {
  if (OffLike(ProcessDeviceMode(), g_saidCamera, "camera")) return Refused("camera");
  return Permission{true, {}};
}

Permission RequestCameraPermission() {
  if (OffLike(ProcessDeviceMode(), g_saidCamera, "camera")) return Refused("camera");
  return Permission{true, {}};
}

std::optional<VideoEffects> ReadActiveVideoEffects(const std::string&) {
  ProcessDeviceMode();
  return std::nullopt;
}

void ShowVideoEffectsPanel() { ProcessDeviceMode(); }

}  // namespace pexon::camera_platform

namespace pexon::audio_platform {

std::vector<pexon::platform::audio::Backend> AudioContextBackends() {
  if (ProcessDeviceMode() == DeviceMode::kReal) return {};
  return {pexon::platform::audio::Backend::Null};
}

pexon::platform::audio::CaptureSignal AudioCaptureSignal() {
  if (ProcessDeviceMode() == DeviceMode::kStandIn) return pexon::device::StandInMicrophone{};
  return {};
}

std::vector<pexon::AudioDeviceInfo> EnumerateInputDevices() {
  switch (ProcessDeviceMode()) {
    case DeviceMode::kReal:
      return CoreAudioCapture::enumerateInputDevices();
    case DeviceMode::kStandIn:
      return {pexon::AudioDeviceInfo{"stand-in-microphone", "Stand-in microphone", "null", true}};
    default:
      return {};
  }
}

std::optional<std::string> WhyNoInputDevices() {
  if (ProcessDeviceMode() == DeviceMode::kOff) return WhyOff("microphone");
  return std::nullopt;
}

std::unique_ptr<InputDeviceWatch> WatchInputDevices(std::function<void()> callback) {
  switch (ProcessDeviceMode()) {
    case DeviceMode::kReal: {
      auto monitor = std::make_unique<AudioHotplugMonitorMac>(std::move(callback));
      monitor->Start();
      return monitor;
    }
    case DeviceMode::kStandIn:
      PEXON_INFO("audio", "Microphone hotplug not watched: the stand-in microphone never changes");
      break;
    default:
      PEXON_INFO("audio", "Microphone hotplug not watched: {}", WhyOff("microphone"));
      break;
  }
  return std::make_unique<NoInputDeviceWatch>();
}

}  // namespace pexon::audio_platform

namespace pexon::capture_platform {

std::unique_ptr<ICaptureSource> CreateCaptureSource() {
  if (OffLike(ProcessDeviceMode(), g_saidCapture, "screen capture")) {
    return std::make_unique<OffCaptureSource>(WhyOff("screen capture"));
  }
  return std::make_unique<StandInCaptureSource>(pexon::platform::AppClock());
}

std::vector<MonitorInfo> EnumerateMonitors() {
  if (OffLike(ProcessDeviceMode(), g_saidCapture, "screen capture")) return {};
  return StandInCaptureSource::enumerateMonitors();
}

std::vector<WindowInfo> EnumerateWindows(const std::string& excludeHandle) {
  if (OffLike(ProcessDeviceMode(), g_saidCapture, "screen capture")) return {};
  return StandInCaptureSource::enumerateWindows(excludeHandle);
}

std::optional<std::string> ResolveWindow(const std::string& handle, const std::string& title,
                                         const std::string& processName) {
  if (OffLike(ProcessDeviceMode(), g_saidCapture, "screen capture")) return handle;
  return StandInCaptureSource::resolveWindow(handle, title, processName);
}

int ResolveMonitor(const std::string& deviceId, const std::string& name,
                   const std::vector<MonitorInfo>& monitors) {
  if (OffLike(ProcessDeviceMode(), g_saidCapture, "screen capture")) return -1;
  return StandInCaptureSource::resolveMonitor(deviceId, name, monitors);
}

int ResolveMonitor(const std::string& deviceId, const std::string& name) {
  return ResolveMonitor(deviceId, name, EnumerateMonitors());
}

std::vector<SourceThumbnail> PictureMonitors(const std::vector<int>& monitorIndexes,
                                             cv::Size maximum) {
  if (OffLike(ProcessDeviceMode(), g_saidCapture, "screen capture")) {
    return OffCaptureSource::pictureMonitors(monitorIndexes, WhyOff("screen capture"));
  }
  return StandInCaptureSource::pictureMonitors(monitorIndexes, maximum);
}

std::vector<SourceThumbnail> PictureWindows(const std::vector<std::string>& windowHandles,
                                            cv::Size maximum) {
  if (OffLike(ProcessDeviceMode(), g_saidCapture, "screen capture")) {
    return OffCaptureSource::pictureWindows(windowHandles, WhyOff("screen capture"));
  }
  return StandInCaptureSource::pictureWindows(windowHandles, maximum);
}

Permission CheckScreenRecordingPermission() {
  if (OffLike(ProcessDeviceMode(), g_saidCapture, "screen capture")) {
    return Refused("screen capture");
  }
  return Permission{true, {}};
}

Permission RequestScreenRecordingPermission() { return CheckScreenRecordingPermission(); }

}  // namespace pexon::capture_platform

namespace pexon::vcam_platform {

std::unique_ptr<IVirtualCamWriter> CreateWriter() {
  if (ProcessDeviceMode() == DeviceMode::kReal) {
    pexon::platform::Clock& clock = pexon::platform::AppClock();
    return std::make_unique<VCamWriteThread>(std::make_unique<MacVCamWriter>(clock), clock);
  }
  return std::make_unique<OffVirtualCamWriter>(WhyOff("virtual camera"));
}

}  // namespace pexon::vcam_platform
