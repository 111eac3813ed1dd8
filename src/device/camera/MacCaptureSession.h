#pragma once
// The seam between the real camera backend and the platform's cameras: ask for permission, list
// the cameras, and open one into a running capture session whose pictures flow into a sink.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "camera/CameraFrame.h"
#include "camera/CameraRecords.h"
#include "camera/PictureCounts.h"

namespace pexon::soft {
class PixelBuffer;
}

namespace pexon::camera {

using CapturePixelBuffer = pexon::soft::PixelBuffer;

// One camera as the opener lists it.
struct MacCameraDevice {
  std::int32_t index = 0;
  std::string name;
  std::string unique_id;
  std::int32_t transport = 0;
  bool suspended = false;
};

// What the backend asks of a session; fps below 1 leaves the device format alone.
struct CaptureRequest {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t fps = 0;
};

class MacCaptureSink {
 public:
  virtual ~MacCaptureSink() = default;
  // The session runs; the device's shortest frame duration in microseconds, 0 when unknown.
  virtual void startFramePeriod(std::int64_t periodUs) = 0;
  // One picture; the buffer (may be null) is borrowed for the call.
  virtual void deliverPixelBuffer(CapturePixelBuffer* buffer, std::optional<std::int64_t> timeUs) = 0;
  // The platform dropped a sample (one of the operating-system losses).
  virtual void dropSample(PictureLoss loss, std::optional<std::int64_t> timeUs) = 0;
  // Opening failed.
  virtual void reportError(CameraErrorCode code, const std::string& message) = 0;
};

// One open, running session. Destroying it stops the session; no sink call of it runs afterwards.
class MacCaptureSession {
 public:
  virtual ~MacCaptureSession() = default;
};

class MacCaptureSessionOpener {
 public:
  virtual ~MacCaptureSessionOpener() = default;
  // May block while the user is asked; writes a message when the answer is not granted.
  virtual CameraPermission permission(std::string& message) = 0;
  virtual bool accessGranted() = 0;
  virtual std::vector<MacCameraDevice> list() = 0;
  // Null after calling the sink's reportError exactly once.
  virtual std::unique_ptr<MacCaptureSession> open(const MacCameraDevice& device,
                                                  const CaptureRequest& request,
                                                  MacCaptureSink& sink) = 0;
};

std::vector<CameraInfo> ToCameraInfoList(const std::vector<MacCameraDevice>& devices);

// A shared lease on a pixel buffer: retained and read-locked until the last copy goes. Null
// for a null buffer or one that cannot be locked.
std::shared_ptr<void> LeasePixelBufferReadOnly(CapturePixelBuffer* buffer);
// The leased BGRA pixels in place; empty when they cannot be viewed.
cv::Mat BgraViewOfLeasedBuffer(const std::shared_ptr<void>& lease);
// Resets the frame; true with the frame viewing a BGRA buffer (no copy), false otherwise.
bool WrapPixelBufferAsCameraFrame(CapturePixelBuffer* buffer, CameraFrame& frame);

}  // namespace pexon::camera
