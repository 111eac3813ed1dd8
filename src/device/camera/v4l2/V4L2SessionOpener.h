#pragma once
// The session opener of the real device mode: lists the machine's V4L2 capture nodes and opens
// one into a streaming session whose buffers are converted into BGRA pixel buffers of ours.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "device/camera/MacCaptureSession.h"
#include "platform/v4l2/V4L2.h"

namespace pexon::camera {

// The (mode, range) pair chosen for a request: the first fitting pair with the smallest size
// distance. Only modes whose pixel format the session converts take part.
std::optional<pexon::v4l2::Mode> ChooseCaptureMode(const std::vector<pexon::v4l2::Mode>& modes,
                                                   const CaptureRequest& request);
// Whether a session converts this pixel format (YUYV, NV12, BGR24, MJPEG).
bool ConvertsPixelFormat(std::uint32_t pixelFormat);

class V4L2SessionOpener : public MacCaptureSessionOpener {
 public:
  // The machine's nodes.
  V4L2SessionOpener();
  explicit V4L2SessionOpener(std::shared_ptr<pexon::v4l2::System> system);

  CameraPermission permission(std::string& message) override;
  bool accessGranted() override;
  std::vector<MacCameraDevice> list() override;
  std::unique_ptr<MacCaptureSession> open(const MacCameraDevice& device,
                                          const CaptureRequest& request,
                                          MacCaptureSink& sink) override;

 private:
  struct Listed {
    MacCameraDevice device;
    std::string node;
  };
  std::vector<Listed> enumerate(std::vector<std::string>* filtered);

  std::shared_ptr<pexon::v4l2::System> system;
};

}  // namespace pexon::camera
