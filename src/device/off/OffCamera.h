#pragma once
// The camera of a device mode without cameras: it lists none, refuses every switch harmlessly
// and, once started, shows the no-camera picture with error 11 and the reason it is off.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "camera/CameraFrameMailbox.h"
#include "camera/ICameraBackend.h"

namespace pexon::device {
class DeviceStateStore;
}
namespace pexon::camera {
class CameraStateTracker;
}

class OffCamera final : public ICameraBackend {
 public:
  using PictureSource = std::function<std::optional<CameraFrame>()>;

  // Store and tracker may be null. The picture source is the no-camera picture unless a test
  // hands in another. Publishes the device state.
  OffCamera(std::string reason, pexon::device::DeviceStateStore* store,
            pexon::camera::CameraStateTracker* tracker, PictureSource pictureSource = {});

  bool initialize() override { return true; }
  void start() override;
  void stop() override;
  void setDesiredResolution(int, int) override {}
  void setDesiredFps(int) override {}

  bool tryGetLatestCameraFrame(CameraFrame& frame, std::uint64_t& stamp) override;
  bool waitForNewFrame(std::int64_t timeoutUs) override;
  pexon::camera::PictureCounts pictureCounts() const override;
  pexon::camera::PictureCounts pictureTotals() const override;

  std::vector<CameraInfo> getAvailableCameras() const override { return {}; }
  bool switchCameraByUniqueId(const std::string&) override { return false; }
  CameraResolutionResult switchCameraByHints(const CameraSelectionHints&) override { return {}; }
  bool reloadCameras() override { return true; }
  void requestReloadAsync(pexon::camera::CameraSelectionTrigger) override {}

  pexon::camera::CameraSelectionReport lastSelection() const override;
  pexon::camera::CameraSelectionTrigger lastTrigger() const override {
    return pexon::camera::CameraSelectionTrigger::Launch;
  }
  int getCurrentCameraIndex() const override { return -1; }
  std::string getCurrentCameraUniqueId() const override { return {}; }
  bool isCapturing() const override { return capturing_.load(); }
  int getCameraCount() const override { return 0; }
  std::string captureBackendId() const override { return "off"; }

  void writeFallbackImage(pexon::camera::NoCameraReason reason) override;
  void setHotplugCallback(std::function<void()>) override {}

  LastCameraError GetLastCameraError() const override;
  void SetError(CameraErrorCode code, const std::string& message) override;
  void ClearError() override;

 private:
  void PublishDeviceState();

  std::string reason_;
  pexon::device::DeviceStateStore* store_;
  pexon::camera::CameraStateTracker* tracker_;
  PictureSource pictureSource_;
  CameraFrameMailbox mailbox_;
  CameraFrameReader reader_;
  std::atomic<std::uint64_t> stampCounter_{0};
  std::atomic<bool> running_{false};
  std::atomic<bool> capturing_{false};
  CameraErrorSlot lastError_;
};
