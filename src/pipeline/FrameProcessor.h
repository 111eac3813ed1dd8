#pragma once
// Keys the drawn camera picture and latches a keying failure: after a failure the picture is
// shown unkeyed, and keying is not tried again until the look's settings (the camera view's
// generation aside) or the picture's size change. Failures and recoveries go to the keying
// failure reporter. Runs on the frame loop's thread.
#include <string>

#include <opencv2/core/mat.hpp>

#include "camera/CameraFrame.h"
#include "chroma/ChromaKeyParams.h"
#include "platform/gpu/GpuTypes.h"

class ChromaKeyProcessor;
namespace pexon::telemetry {
class CameraKeyingFailures;
}  // namespace pexon::telemetry

namespace pexon::frame {

class FrameProcessor {
 public:
  explicit FrameProcessor(pexon::telemetry::CameraKeyingFailures* keyingFailures = nullptr)
      : keyingFailures(keyingFailures) {}

  // Whether keying is to be tried for this picture.
  bool Tries(bool want, const ChromaKeyParams& params, cv::Size size);
  // Keys a CPU camera frame (the native buffer first, then the picture).
  bool Process(CameraFrame& frame, const ChromaKeyParams& params, ChromaKeyProcessor& processor);
  // Keys a picture already on the GPU.
  bool ProcessTexture(const GPUTextureHandle& texture, const ChromaKeyParams& params,
                      ChromaKeyProcessor& processor);
  bool RunGpuChroma(CameraFrame& frame, const ChromaKeyParams& params, ChromaKeyProcessor& processor);
  // The camera stopped: an open failure episode ends as not asked.
  void CameraReleased();
  void EndTold(bool keyed);
  // The latched failure text; empty when nothing is latched.
  const std::string& Failure() const;
  bool Latched() const { return latched; }

 private:
  bool Settle(bool keyed, bool threw, const std::string& thrown, const ChromaKeyParams& params,
              cv::Size size, const char* canvasName, const ChromaKeyProcessor& processor);

  ChromaKeyParams latchedParams;
  cv::Size latchedSize;
  std::string failureText;
  bool latched = false;
  pexon::telemetry::CameraKeyingFailures* keyingFailures = nullptr;
  bool told = false;
  cv::Mat scratch;
};

}  // namespace pexon::frame
