#pragma once
// The one interface through which the engine drives its camera: start-up, the capture-devices
// worker, the hot-plug path, the frame loop and the camera commands all hold the backend the
// camera factory made. Every operation may be called from any engine thread; implementations
// guard their own state.
//
// Calling order: setDesiredResolution and setDesiredFps once right after creation; the
// capture-devices open hook calls initialize and, when it returned true, start; the close hook
// calls stop and then ClearError.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "camera/CameraFrame.h"
#include "camera/CameraRecords.h"
#include "camera/PictureCounts.h"

class ICameraBackend {
 public:
  virtual ~ICameraBackend();

  // Prepares the backend once, before the first start; false means the camera cannot be used.
  virtual bool initialize() = 0;
  // Selects and opens a camera.
  virtual void start() = 0;
  // Stops capturing and drops any held frame.
  virtual void stop() = 0;
  virtual void setDesiredResolution(int width, int height) = 0;
  virtual void setDesiredFps(int fps) = 0;

  // True when the mailbox holds a frame newer than the last one this backend handed out: fills
  // the frame and sets the stamp to the delivery's stamp. Never blocks.
  virtual bool tryGetLatestCameraFrame(CameraFrame& frame, std::uint64_t& stamp) = 0;
  // Blocks up to the time-out for a frame newer than the last one handed out.
  virtual bool waitForNewFrame(std::int64_t timeoutUs) = 0;

  // Counts since the current capture started.
  virtual pexon::camera::PictureCounts pictureCounts() const = 0;
  // Running totals of the frame mailbox since the backend was made.
  virtual pexon::camera::PictureCounts pictureTotals() const = 0;

  virtual std::vector<CameraInfo> getAvailableCameras() const = 0;
  // False (with a last error set) when the camera cannot be made current.
  virtual bool switchCameraByUniqueId(const std::string& uniqueId) = 0;
  virtual CameraResolutionResult switchCameraByHints(const CameraSelectionHints& hints) = 0;
  // Re-enumerates and re-applies the selection, synchronously.
  virtual bool reloadCameras() = 0;
  // Asks for a reload on the backend's own thread and returns at once.
  virtual void requestReloadAsync(pexon::camera::CameraSelectionTrigger trigger) = 0;

  virtual pexon::camera::CameraSelectionReport lastSelection() const = 0;
  virtual pexon::camera::CameraSelectionTrigger lastTrigger() const = 0;
  // -1 when none.
  virtual int getCurrentCameraIndex() const = 0;
  // Empty when none.
  virtual std::string getCurrentCameraUniqueId() const = 0;
  virtual bool isCapturing() const = 0;
  virtual int getCameraCount() const = 0;
  // A text describing the current capture format; empty by default.
  virtual std::string getCurrentCameraFormat() const;
  // The backend's name for reports: "avfoundation" by default.
  virtual std::string captureBackendId() const;

  // Shows the no-camera picture for that reason and tells the camera state tracker.
  virtual void writeFallbackImage(pexon::camera::NoCameraReason reason) = 0;
  // The function to call when the camera device list changes; an empty one clears it.
  virtual void setHotplugCallback(std::function<void()> callback) = 0;

  virtual LastCameraError GetLastCameraError() const = 0;
  // Records the error and republishes the device state.
  virtual void SetError(CameraErrorCode code, const std::string& message) = 0;
  // Clears the error and republishes the device state.
  virtual void ClearError() = 0;
};
