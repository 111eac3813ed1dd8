#pragma once
// The camera picture of the frame tick: the latest camera frame, uploaded into the GPU camera
// canvas or kept on the CPU as 8-bit BGRA, drawn into the output size with letterbox, zoom and
// mirror, and keyed through the chroma-key front. Lives as long as the frame loop and runs on
// its thread: per tick it is released, takes at most one new frame, then draws.
#include <cstdint>
#include <stdexcept>
#include <string>

#include <opencv2/core/mat.hpp>

#include "camera/CameraFrame.h"
#include "chroma/ChromaKeyParams.h"
#include "platform/gpu/GpuTypes.h"
#include "pixels/CameraPixelConverter.h"
#include "pipeline/CameraView.h"
#include "pipeline/CpuCameraCanvas.h"
#include "pipeline/FrameProcessor.h"
#include "pipeline/ICameraCanvas.h"

class ChromaKeyProcessor;

namespace pexon::frame {

// The GPU camera canvas refused an upload or a draw; ends the frame loop.
class CameraCanvasFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The result of one draw.
struct DrawnCamera {
  cv::Mat picture;            // the CPU result; empty on the GPU path
  GPUTextureHandle texture;   // the GPU result: the canvas output or the keyer's output
  bool keyed = false;
  bool keyingMissed = false;  // keying was wanted but the picture is shown unkeyed
};

class CameraPicture {
 public:
  // `canvas` (may be null) and `keyingFailures` (may be null) are not owned.
  CameraPicture(ICameraCanvas* canvas, pexon::telemetry::CameraKeyingFailures* keyingFailures);
  CameraPicture(const CameraPicture&) = delete;
  CameraPicture& operator=(const CameraPicture&) = delete;

  // Makes the frame the latest picture. False when it was dropped. Throws CameraCanvasFailed
  // when the canvas refuses an upload; GpuStalled passes through.
  bool Take(const CameraFrame& frame);
  void Release();
  DrawnCamera Draw(cv::Size output, const CameraView& view, const ChromaKeyParams& params,
                   ChromaKeyProcessor& processor);

  FrameProcessor& Keying() { return keying; }
  const FrameProcessor& Keying() const { return keying; }
  std::uint64_t Uploads() const { return uploads; }
  std::uint64_t Drops() const { return drops; }
  bool OnGpu() const { return onGpu; }
  // The size of the held picture: the GPU picture's or the CPU picture's.
  cv::Size PictureSize() const { return onGpu ? gpuSize : held.picture.size(); }
  // The picture kept on the CPU (empty on the GPU path).
  const CameraFrame& Held() const { return held; }

 private:
  void DrawCanvas(cv::Size output, const CameraView& view, bool noZoom, bool mirror,
                  DrawnCamera& drawn, CameraFrame& work);
  bool KeepOnCpu(const CameraFrame& frame);
  bool Drop(const CameraFrame& frame, const std::string& reason);
  [[noreturn]] void Fail(const std::string& reason) const;

  ICameraCanvas* canvas = nullptr;
  std::uint64_t uploads = 0;
  bool onGpu = false;
  cv::Size gpuSize;
  bool gpuPlaceholder = false;
  CameraFrame held;
  pexon::video::CameraPixelConverter converter;
  CpuCameraCanvas cpuCanvas;
  FrameProcessor keying;
  std::uint64_t drops = 0;
  bool letterboxTold = false;
};

}  // namespace pexon::frame
