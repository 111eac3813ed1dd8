#pragma once
// The GPU canvas of camera pictures: takes the newest camera frame and draws it into a texture
// of the output size with the geometry the camera picture asks for.
#include <string>

#include <opencv2/core/mat.hpp>

#include "camera/CameraFrame.h"
#include "platform/gpu/GpuTypes.h"
#include "pipeline/CameraCanvasGeometry.h"

namespace pexon::frame {

class ICameraCanvas {
 public:
  virtual ~ICameraCanvas();

  // False (or an exception) with the reason when the frame cannot be taken.
  virtual bool Upload(const CameraFrame& frame, std::string& reason) = 0;
  virtual bool Draw(const CameraCanvasGeometry& geometry, std::string& reason) = 0;
  // The drawn picture; empty before a draw.
  virtual GPUTextureHandle Output() const = 0;
  virtual std::string Name() const = 0;
  // Reads a GPU camera picture back into `memory`, described by `layout`. By default it refuses:
  // "the <name> camera canvas draws no GPU camera pictures".
  virtual bool ReadGpuPicture(const CameraFrame& frame, cv::Mat& memory,
                              pexon::camera::PixelLayout& layout, std::string& reason);
};

}  // namespace pexon::frame
