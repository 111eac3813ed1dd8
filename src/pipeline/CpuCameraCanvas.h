#pragma once
// The CPU twin of the GPU camera canvas: letterbox, zoom and mirror of a BGRA picture in memory.
// Its three work matrices are reused from frame to frame.
#include <opencv2/core/mat.hpp>

#include "pipeline/CameraCanvasGeometry.h"

namespace pexon::frame {

class CpuCameraCanvas {
 public:
  // The source must be 8-bit BGRA of the geometry's source size (else the image library's
  // assertion error). Returns the last matrix written, or the source itself when no step ran;
  // the result stays valid until the next Draw.
  cv::Mat Draw(const cv::Mat& source, const CameraCanvasGeometry& geometry);

 private:
  cv::Mat canvas_;
  cv::Mat zoomed_;
  cv::Mat mirrored_;
};

}  // namespace pexon::frame
