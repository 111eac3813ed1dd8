#include "main/factories/DeviceFactories.h"

#include <atomic>

#include "device/camera/AVFoundationCamera.h"
#include "device/camera/v4l2/V4L2SessionOpener.h"
#include "logging/Log.h"
#include "output/OffVirtualCamWriter.h"
#include "output/VCamWriteThread.h"
#include "output/vcam/MacVCamWriter.h"
#include "device/off/NoCameraPicture.h"
#include "device/off/OffCamera.h"
#include "device/standin/StandInCamera.h"
#include "device/off/OffCaptureSource.h"
#include "device/standin/StandInCaptureSource.h"
#include "device/screen/SCKCaptureSource.h"
#include "device/screen/SourcePictures.h"
#include "platform/screen/x11/X11ScreenServer.h"
#include "device/standin/StandInMicrophone.h"
#include "device/linux/AlsaHotplugMonitor.h"
#include "device/linux/AlsaCaptureDevices.h"
#include "platform/clock/Clock.h"

using pexon::devices::DeviceMode;
using pexon::devices::Permission;
using pexon::devices::ProcessDeviceMode;
using pexon::devices::WhyOff;

namespace {

// A refusal always carries the WhyOff reason for the named device, so callers can show why access
// was denied.
Permission Refused(const std::string& what) { return Permission{false, WhyOff(what)}; }

}  // namespace

namespace pexon::camera_platform {

namespace {
// Milliseconds handed to the real camera as its open bound.
constexpr int kCameraOpenBoundMs = 3000;
}

std::unique_ptr<ICameraBackend> CreateCamera(pexon::device::DeviceStateStore* store,
                                             pexon::camera::CameraStateTracker* tracker) {
  switch (ProcessDeviceMode()) {
    case DeviceMode::kReal:
      // The real camera receives its own session opener, the caller's store and tracker, and the
      // process clock.
      return std::make_unique<AVFoundationCamera>(
          std::make_unique<pexon::camera::V4L2SessionOpener>(), store, tracker,
          pexon::platform::AppClock(), kCameraOpenBoundMs);
    case DeviceMode::kStandIn:
      return std::make_unique<StandInCamera>(store, tracker, pexon::platform::AppClock(),
                                             &pexon::camera::NoCameraPicture);
    default:
      return std::make_unique<OffCamera>(WhyOff("camera"), store, tracker);
  }
}

Permission CheckCameraPermission() {
  switch (ProcessDeviceMode()) {
    case DeviceMode::kReal: {
      // A local opener exists only for the duration of this check and is discarded on return;
      // RequestCameraPermission below does the same.
      pexon::camera::V4L2SessionOpener opener;
      return Permission{AVFoundationCamera::CheckCameraPermission(opener), {}};
    }
    case DeviceMode::kStandIn:
      return Permission{true, {}};
    default:
      return Refused("camera");
  }
}

Permission RequestCameraPermission() {
  switch (ProcessDeviceMode()) {
    case DeviceMode::kReal: {
      pexon::camera::V4L2SessionOpener opener;
      return Permission{AVFoundationCamera::RequestCameraPermission(opener), {}};
    }
    case DeviceMode::kStandIn:
      return Permission{true, {}};
    default:
      return Refused("camera");
  }
}

std::optional<VideoEffects> ReadActiveVideoEffects(const std::string& uniqueId) {
  // Video effects exist only on the real camera; other modes always answer nullopt, and
  // ShowVideoEffectsPanel below does nothing.
  if (ProcessDeviceMode() == DeviceMode::kReal) {
    return AVFoundationCamera::ReadActiveVideoEffects(uniqueId);
  }
  return std::nullopt;
}

void ShowVideoEffectsPanel() {
  if (ProcessDeviceMode() == DeviceMode::kReal) AVFoundationCamera::ShowVideoEffectsPanel();
}

}  // namespace pexon::camera_platform

namespace pexon::audio_platform {

std::vector<pexon::platform::audio::Backend> AudioContextBackends() {
  // An empty list leaves the choice of backend to the audio context; every non-real mode is pinned
  // to the Null backend.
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
      // The monitor is started before it is returned, so the callback can fire as soon as the
      // caller holds it.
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
  // Non-real modes log why and still return a watch object, so the caller never receives null.
  return std::make_unique<NoInputDeviceWatch>();
}

}  // namespace pexon::audio_platform

namespace pexon::capture_platform {

namespace {

// The one screen server of the process; it keeps no connection of its own between calls.
const std::shared_ptr<pexon::screen::ScreenServer>& SharedScreen() {
  static const std::shared_ptr<pexon::screen::ScreenServer> server =
      pexon::screen::X11ScreenServer::Create();
  return server;
}

pexon::screen::ScreenServer& Screen() { return *SharedScreen(); }

}  // namespace

std::unique_ptr<ICaptureSource> CreateCaptureSource() {
  switch (ProcessDeviceMode()) {
    // Only the capture source shares ownership of the screen server; the enumeration and picture
    // calls below borrow it by reference.
    case DeviceMode::kReal: return std::make_unique<SCKCaptureSource>(SharedScreen());
    case DeviceMode::kStandIn:
      return std::make_unique<StandInCaptureSource>(pexon::platform::AppClock());
    default: return std::make_unique<OffCaptureSource>(WhyOff("screen capture"));
  }
}

std::vector<MonitorInfo> EnumerateMonitors() {
  switch (ProcessDeviceMode()) {
    case DeviceMode::kReal: return SCKCaptureSource::enumerateMonitors(Screen());
    case DeviceMode::kStandIn: return StandInCaptureSource::enumerateMonitors();
    default: return {};
  }
}

std::vector<WindowInfo> EnumerateWindows(const std::string& excludeHandle) {
  switch (ProcessDeviceMode()) {
    case DeviceMode::kReal: return SCKCaptureSource::enumerateWindows(Screen(), excludeHandle);
    case DeviceMode::kStandIn: return StandInCaptureSource::enumerateWindows(excludeHandle);
    default: return {};
  }
}

std::optional<std::string> ResolveWindow(const std::string& handle, const std::string& title,
                                         const std::string& processName) {
  switch (ProcessDeviceMode()) {
    case DeviceMode::kReal:
      return SCKCaptureSource::resolveWindow(Screen(), handle, title, processName);
    case DeviceMode::kStandIn:
      return StandInCaptureSource::resolveWindow(handle, title, processName);
    // With devices off, the handle is returned unchanged, so a saved window reference survives
    // instead of being dropped.
    default: return handle;
  }
}

int ResolveMonitor(const std::string& deviceId, const std::string& name,
                   const std::vector<MonitorInfo>& monitors) {
  switch (ProcessDeviceMode()) {
    case DeviceMode::kReal: return SCKCaptureSource::resolveMonitor(deviceId, name, monitors);
    case DeviceMode::kStandIn: return StandInCaptureSource::resolveMonitor(deviceId, name, monitors);
    // -1 means no monitor was matched.
    default: return -1;
  }
}

int ResolveMonitor(const std::string& deviceId, const std::string& name) {
  // Enumerates monitors afresh on every call, so repeated calls each pay for a full enumeration.
  return ResolveMonitor(deviceId, name, EnumerateMonitors());
}

std::vector<SourceThumbnail> PictureMonitors(const std::vector<int>& monitorIndexes,
                                             cv::Size maximum) {
  switch (ProcessDeviceMode()) {
    case DeviceMode::kReal: return os::PictureMonitors(Screen(), monitorIndexes, maximum);
    case DeviceMode::kStandIn: return StandInCaptureSource::pictureMonitors(monitorIndexes, maximum);
    // Off pictures get the screen-capture reason to show in place of real thumbnails.
    default: return OffCaptureSource::pictureMonitors(monitorIndexes, WhyOff("screen capture"));
  }
}

std::vector<SourceThumbnail> PictureWindows(const std::vector<std::string>& windowHandles,
                                            cv::Size maximum) {
  switch (ProcessDeviceMode()) {
    case DeviceMode::kReal: return os::PictureWindows(Screen(), windowHandles, maximum);
    case DeviceMode::kStandIn: return StandInCaptureSource::pictureWindows(windowHandles, maximum);
    default: return OffCaptureSource::pictureWindows(windowHandles, WhyOff("screen capture"));
  }
}

Permission CheckScreenRecordingPermission() {
  switch (ProcessDeviceMode()) {
    case DeviceMode::kReal: return SCKCaptureSource::CheckScreenRecordingPermission(Screen());
    case DeviceMode::kStandIn: return Permission{true, {}};
    default: return Refused("screen capture");
  }
}

Permission RequestScreenRecordingPermission() {
  switch (ProcessDeviceMode()) {
    case DeviceMode::kReal: return SCKCaptureSource::RequestScreenRecordingPermission(Screen());
    case DeviceMode::kStandIn: return Permission{true, {}};
    default: return Refused("screen capture");
  }
}

}  // namespace pexon::capture_platform

namespace pexon::vcam_platform {

std::unique_ptr<IVirtualCamWriter> CreateWriter() {
  if (ProcessDeviceMode() == DeviceMode::kReal) {
    pexon::platform::Clock& clock = pexon::platform::AppClock();
    // The writer thread and the writer it wraps share the same process clock.
    return std::make_unique<VCamWriteThread>(std::make_unique<MacVCamWriter>(clock), clock);
  }
  return std::make_unique<OffVirtualCamWriter>(WhyOff("virtual camera"));
}

}  // namespace pexon::vcam_platform

namespace pexon::device_factories {

using pexon::capture_platform::SourceThumbnail;

// Each override forwards to its namespace function unchanged, so the mode switch lives in one
// place.
Permission ModeDeviceQueries::CheckCameraPermission() { return camera_platform::CheckCameraPermission(); }

Permission ModeDeviceQueries::RequestCameraPermission() { return camera_platform::RequestCameraPermission(); }

std::optional<pexon::camera::VideoEffects> ModeDeviceQueries::ReadActiveVideoEffects(const std::string& uniqueId) {
  return camera_platform::ReadActiveVideoEffects(uniqueId);
}

void ModeDeviceQueries::ShowVideoEffectsPanel() { camera_platform::ShowVideoEffectsPanel(); }

std::vector<pexon::AudioDeviceInfo> ModeDeviceQueries::EnumerateInputDevices() {
  return audio_platform::EnumerateInputDevices();
}

std::optional<std::string> ModeDeviceQueries::WhyNoInputDevices() { return audio_platform::WhyNoInputDevices(); }

std::vector<MonitorInfo> ModeDeviceQueries::EnumerateMonitors() { return capture_platform::EnumerateMonitors(); }

std::vector<WindowInfo> ModeDeviceQueries::EnumerateWindows(const std::string& excludeHandle) {
  return capture_platform::EnumerateWindows(excludeHandle);
}

std::vector<SourceThumbnail> ModeDeviceQueries::PictureMonitors(const std::vector<int>& monitorIndexes,
                                                                cv::Size maximum) {
  return capture_platform::PictureMonitors(monitorIndexes, maximum);
}

std::vector<SourceThumbnail> ModeDeviceQueries::PictureWindows(const std::vector<std::string>& windowHandles,
                                                               cv::Size maximum) {
  return capture_platform::PictureWindows(windowHandles, maximum);
}

Permission ModeDeviceQueries::CheckScreenRecordingPermission() {
  return capture_platform::CheckScreenRecordingPermission();
}

Permission ModeDeviceQueries::RequestScreenRecordingPermission() {
  return capture_platform::RequestScreenRecordingPermission();
}

}  // namespace pexon::device_factories
