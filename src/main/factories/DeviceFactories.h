#pragma once
// Every place that creates or queries a device goes through these functions. Each reads the
// device mode (PEXON_DEVICES) at the call and throws std::invalid_argument for an invalid one:
// "real" gives the machine's devices, "stand-in" the generated devices, "off" the off devices.
// In the "real" mode the camera is a V4L2 camera, microphones are ALSA's, screen capture runs on
// the X11 screen server and the virtual camera is the camera extension's device reached over the
// camera host.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

#include "camera/ICameraBackend.h"
#include "device/CaptureSource.h"
#include "device/DeviceMode.h"
#include "device/DeviceQueries.h"
#include "device/DeviceStateStore.h"
#include "device/HotplugCoalescer.h"
#include "output/IVirtualCamWriter.h"
#include "platform/audio/AudioDevice.h"

namespace pexon::camera {
class CameraStateTracker;
}

namespace pexon::camera_platform {

using VideoEffects = pexon::camera::VideoEffects;

std::unique_ptr<ICameraBackend> CreateCamera(pexon::device::DeviceStateStore* store,
                                             pexon::camera::CameraStateTracker* tracker);
pexon::devices::Permission CheckCameraPermission();
pexon::devices::Permission RequestCameraPermission();
std::optional<VideoEffects> ReadActiveVideoEffects(const std::string& uniqueId);
void ShowVideoEffectsPanel();

}  // namespace pexon::camera_platform

namespace pexon::audio_platform {

// The audio context's backends: empty (the system's order, ALSA) for real devices, Null for the
// stand-in and off modes.
std::vector<pexon::platform::audio::Backend> AudioContextBackends();
// What Null capture devices hear: the stand-in microphone in the stand-in mode, else silence.
pexon::platform::audio::CaptureSignal AudioCaptureSignal();
std::vector<pexon::AudioDeviceInfo> EnumerateInputDevices();
// Why there are no microphones in this mode; none when the mode has them.
std::optional<std::string> WhyNoInputDevices();
std::unique_ptr<InputDeviceWatch> WatchInputDevices(std::function<void()> callback);

}  // namespace pexon::audio_platform

namespace pexon::capture_platform {

std::unique_ptr<ICaptureSource> CreateCaptureSource();
std::vector<MonitorInfo> EnumerateMonitors();
std::vector<WindowInfo> EnumerateWindows(const std::string& excludeHandle);
std::optional<std::string> ResolveWindow(const std::string& handle, const std::string& title,
                                         const std::string& processName);
int ResolveMonitor(const std::string& deviceId, const std::string& name,
                   const std::vector<MonitorInfo>& monitors);
int ResolveMonitor(const std::string& deviceId, const std::string& name);
std::vector<SourceThumbnail> PictureMonitors(const std::vector<int>& monitorIndexes,
                                             cv::Size maximum);
std::vector<SourceThumbnail> PictureWindows(const std::vector<std::string>& windowHandles,
                                            cv::Size maximum);
pexon::devices::Permission CheckScreenRecordingPermission();
pexon::devices::Permission RequestScreenRecordingPermission();

}  // namespace pexon::capture_platform

namespace pexon::vcam_platform {

std::unique_ptr<IVirtualCamWriter> CreateWriter();

}  // namespace pexon::vcam_platform

namespace pexon::device_factories {

// The device queries of the device mode, for the commands and the recorder: each call goes to the
// factory function of the same name above.
class ModeDeviceQueries final : public pexon::device::DeviceQueries {
 public:
  pexon::devices::Permission CheckCameraPermission() override;
  pexon::devices::Permission RequestCameraPermission() override;
  std::optional<pexon::camera::VideoEffects> ReadActiveVideoEffects(const std::string& uniqueId) override;
  void ShowVideoEffectsPanel() override;
  std::vector<pexon::AudioDeviceInfo> EnumerateInputDevices() override;
  std::optional<std::string> WhyNoInputDevices() override;
  std::vector<MonitorInfo> EnumerateMonitors() override;
  std::vector<WindowInfo> EnumerateWindows(const std::string& excludeHandle) override;
  std::vector<pexon::capture_platform::SourceThumbnail> PictureMonitors(const std::vector<int>& monitorIndexes,
                                                                        cv::Size maximum) override;
  std::vector<pexon::capture_platform::SourceThumbnail> PictureWindows(
      const std::vector<std::string>& windowHandles, cv::Size maximum) override;
  pexon::devices::Permission CheckScreenRecordingPermission() override;
  pexon::devices::Permission RequestScreenRecordingPermission() override;
};

}  // namespace pexon::device_factories
