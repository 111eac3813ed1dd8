#pragma once
// Bounds every camera open: the real open runs on its own thread, the caller waits at most the
// bound, a camera that did not answer is refused until its open returns, and a late answer is
// closed or logged without reaching the caller.
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "device/camera/MacCaptureSession.h"

namespace pexon::camera {

class BoundedSessionOpener : public MacCaptureSessionOpener {
 public:
  struct Shared {
    std::unique_ptr<MacCaptureSessionOpener> inner;
    std::mutex mutex;
    std::set<std::string> unanswered;
  };

  BoundedSessionOpener(std::unique_ptr<MacCaptureSessionOpener> inner,
                       std::chrono::milliseconds bound);

  CameraPermission permission(std::string& message) override;
  bool accessGranted() override;
  std::vector<MacCameraDevice> list() override;
  std::unique_ptr<MacCaptureSession> open(const MacCameraDevice& device,
                                          const CaptureRequest& request,
                                          MacCaptureSink& sink) override;

 private:
  std::shared_ptr<Shared> shared;
  std::chrono::milliseconds bound;
};

// The bound as messages write it: "3 s" for whole seconds, otherwise "2500 ms".
std::string WithinText(std::chrono::milliseconds bound);

}  // namespace pexon::camera
