#pragma once
// The camera of the stand-in device mode: one always-present camera, "Stand-in camera", that
// draws moving colour bars at the desired size and frame rate. It needs no hardware and no
// permission.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "camera/CameraFrameMailbox.h"
#include "camera/ICameraBackend.h"
#include "device/standin/StandInPicture.h"

namespace pexon::device {
class DeviceStateStore;
struct CameraIdentity;
}
namespace pexon::camera {
class CameraStateTracker;
}

class StandInCamera final : public ICameraBackend {
 public:
  using PictureSource = std::function<std::optional<CameraFrame>()>;

  static constexpr const char* kUniqueId = "stand-in-camera";
  static constexpr const char* kName = "Stand-in camera";

  // The stand-in camera as a listed camera.
  static CameraInfo Info();

  // Store and tracker may be null; the picture source gives the fallback picture.
  StandInCamera(pexon::device::DeviceStateStore* store, pexon::camera::CameraStateTracker* tracker,
                pexon::platform::Clock& clock, PictureSource pictureSource);
  ~StandInCamera() override;

  bool initialize() override { return true; }
  void start() override;
  void stop() override;
  // Throws std::invalid_argument below 7 x 8; used from the next start.
  void setDesiredResolution(int width, int height) override;
  // Throws std::invalid_argument for 0 or less; used from the next start.
  void setDesiredFps(int fps) override;

  bool tryGetLatestCameraFrame(CameraFrame& frame, std::uint64_t& stamp) override;
  bool waitForNewFrame(std::int64_t timeoutUs) override;
  pexon::camera::PictureCounts pictureCounts() const override;
  pexon::camera::PictureCounts pictureTotals() const override;

  std::vector<CameraInfo> getAvailableCameras() const override { return {Info()}; }
  bool switchCameraByUniqueId(const std::string& uniqueId) override;
  CameraResolutionResult switchCameraByHints(const CameraSelectionHints& hints) override;
  bool reloadCameras() override { return true; }
  void requestReloadAsync(pexon::camera::CameraSelectionTrigger) override {}

  pexon::camera::CameraSelectionReport lastSelection() const override;
  pexon::camera::CameraSelectionTrigger lastTrigger() const override {
    return pexon::camera::CameraSelectionTrigger::Launch;
  }
  int getCurrentCameraIndex() const override { return running_.load() ? 0 : -1; }
  std::string getCurrentCameraUniqueId() const override {
    return running_.load() ? kUniqueId : std::string();
  }
  bool isCapturing() const override { return running_.load(); }
  int getCameraCount() const override { return 1; }
  std::string captureBackendId() const override { return "stand-in"; }

  void writeFallbackImage(pexon::camera::NoCameraReason reason) override;
  void setHotplugCallback(std::function<void()>) override {}

  LastCameraError GetLastCameraError() const override;
  void SetError(CameraErrorCode code, const std::string& message) override;
  void ClearError() override;

 private:
  void ShowPicture(std::uint64_t tick);
  void PublishDeviceState();

  pexon::device::DeviceStateStore* store_;
  pexon::camera::CameraStateTracker* tracker_;
  pexon::platform::Clock& clock_;
  PictureSource pictureSource_;
  std::mutex lifecycleMutex_;
  pexon::standin::Pacer pacer_;
  std::atomic<int> desiredWidth_{1280};
  std::atomic<int> desiredHeight_{720};
  std::atomic<int> desiredFps_{30};
  cv::Size activeSize_{1280, 720};  // written under the lifecycle lock before the pacer runs
  pexon::standin::StandInPictures pictures_;  // drawn into by the pacer's ticks only
  CameraFrameMailbox mailbox_;
  CameraFrameReader reader_;
  std::atomic<std::uint64_t> stampCounter_{0};
  std::atomic<bool> running_{false};
  std::mutex frameMutex_;
  bool firstPicturePending_ = false;
  CameraErrorSlot lastError_;
};
