#pragma once
// What the commands and the recorder ask of the devices without owning one: the camera's
// permission and video effects, the microphones, and the displays and windows a scene can
// capture. Start-up hands in the implementation that follows the device mode; every call may
// come from any thread.
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

#include "camera/CameraRecords.h"
#include "device/CaptureSource.h"
#include "device/DeviceMode.h"
#include "device/DeviceStateStore.h"

namespace pexon::device {

class DeviceQueries {
 public:
  virtual ~DeviceQueries() = default;

  // The camera.
  virtual pexon::devices::Permission CheckCameraPermission() = 0;
  virtual pexon::devices::Permission RequestCameraPermission() = 0;
  virtual std::optional<pexon::camera::VideoEffects> ReadActiveVideoEffects(const std::string& uniqueId) = 0;
  virtual void ShowVideoEffectsPanel() = 0;

  // The microphones, and why there are none when the mode has none.
  virtual std::vector<pexon::AudioDeviceInfo> EnumerateInputDevices() = 0;
  virtual std::optional<std::string> WhyNoInputDevices() = 0;

  // The displays and windows, their pictures for the source picker, and the screen permission.
  virtual std::vector<MonitorInfo> EnumerateMonitors() = 0;
  virtual std::vector<WindowInfo> EnumerateWindows(const std::string& excludeHandle) = 0;
  virtual std::vector<pexon::capture_platform::SourceThumbnail> PictureMonitors(
      const std::vector<int>& monitorIndexes, cv::Size maximum) = 0;
  virtual std::vector<pexon::capture_platform::SourceThumbnail> PictureWindows(
      const std::vector<std::string>& windowHandles, cv::Size maximum) = 0;
  virtual pexon::devices::Permission CheckScreenRecordingPermission() = 0;
  virtual pexon::devices::Permission RequestScreenRecordingPermission() = 0;
};

}  // namespace pexon::device
