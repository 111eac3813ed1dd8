#pragma once
// The camera canvas on Metal: takes the newest camera frame (BGRA in memory, or a camera pixel
// buffer viewed without a copy) and draws it into an RGBA texture of the output size, placed,
// letterboxed, zoomed and mirrored by the camera view's geometry.
#include <memory>
#include <string>

#include "pipeline/ICameraCanvas.h"
#include "platform/gpu/ShaderBlocks.h"

class MetalDevice;

class MetalCameraCanvas : public pexon::frame::ICameraCanvas {
 public:
  // Null with `error` set when the device is unavailable or the canvas cannot be set up.
  static std::unique_ptr<MetalCameraCanvas> Create(MetalDevice& device, std::string& error);
  ~MetalCameraCanvas() override;

  bool Upload(const CameraFrame& frame, std::string& error) override;
  bool Draw(const pexon::frame::CameraCanvasGeometry& geometry, std::string& error) override;
  GPUTextureHandle Output() const override;
  std::string Name() const override { return "metal"; }

  struct Impl;

 private:
  explicit MetalCameraCanvas(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

namespace pexon::gpu {

// The canvas kernel's parameter block for a picture of `layout` drawn with `geometry`.
CameraCanvasShaderParams MakeCameraCanvasShaderParams(const pexon::camera::PixelLayout& layout,
                                                      const pexon::frame::CameraCanvasGeometry& geometry);

}  // namespace pexon::gpu
