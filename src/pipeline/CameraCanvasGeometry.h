#pragma once
// Where the camera picture lands in the output: the aspect-preserving fit, the zoom crop and
// the mirror. The GPU canvas and the CPU canvas draw the same geometry.
#include <opencv2/core/types.hpp>

#include "pipeline/CameraView.h"

namespace pexon::frame {

struct CameraCanvasGeometry {
  cv::Size output;    // size of the output picture
  cv::Size source;    // size of the camera picture
  cv::Rect fit;       // output pixels where the whole camera picture lands
  cv::Rect crop;      // output pixels enlarged to the whole output; the whole output without zoom
  bool mirror = false;  // flip horizontally at the end
};

// Fit (centred, aspect preserved) and crop (zoom above 1.001 up to 3, pan clamped to -1..1; none
// when `noZoom`) of a `source` picture in an `output` picture.
CameraCanvasGeometry PlaceCamera(cv::Size output, cv::Size source, const CameraView& view,
                                 bool noZoom, bool mirror);

}  // namespace pexon::frame
