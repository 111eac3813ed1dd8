/*
 * Computes, as plain integer rectangles, where a camera picture lands in the output, for both the
 * GPU and CPU canvases and for the camera samples. First it finds the letterboxed fit of the whole
 * source. Then, separately and in output coordinates, it finds the zoom crop.
 */
#include "pipeline/CameraCanvasGeometry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace pexon::frame {

CameraCanvasGeometry PlaceCamera(cv::Size output, cv::Size source, const CameraView& view,
                                 bool noZoom, bool mirror) {
  CameraCanvasGeometry g;
  g.output = output;
  g.source = source;
  g.mirror = mirror;
  const std::int64_t W = output.width;
  const std::int64_t H = output.height;
  const std::int64_t sw = source.width;
  const std::int64_t sh = source.height;

  if (sw <= 0 || sh <= 0) {
    g.fit = cv::Rect(0, 0, output.width, output.height);
  } else {
    std::int64_t fitW;
    std::int64_t fitH;
    // The aspect ratios are compared by cross-multiplying in 64 bits, with no division and no int
    // overflow. For example, with a 1920x1080 output and a 640x480 source, 1920*480 = 921600 is
    // not less than 640*1080 = 691200, so the fit is 1440x1080 at x 240.
    if (W * sh < sw * H) {
      fitW = W;
      fitH = W * sh / sw;
    } else {
      fitW = sw * H / sh;
      fitH = H;
    }
    g.fit = cv::Rect(static_cast<int>((W - fitW) / 2), static_cast<int>((H - fitH) / 2),
                     static_cast<int>(fitW), static_cast<int>(fitH));
  }

  g.crop = cv::Rect(0, 0, output.width, output.height);
  // The crop does not depend on the fit, so a zoomed view can include letterbox bands. For
  // example, 1920x1080 at zoom 2 and panX 1 gives cropW 960 and mx 480, so x = 960: the right
  // half.
  if (!noZoom && view.zoom > 1.001f) {
    const float z = std::min(view.zoom, 3.0f);
    const float px = std::clamp(view.panX, -1.0f, 1.0f);
    const float py = std::clamp(view.panY, -1.0f, 1.0f);
    const int cropW = std::max(1, static_cast<int>(std::lroundf(output.width / z)));
    const int cropH = std::max(1, static_cast<int>(std::lroundf(output.height / z)));
    const float mx = static_cast<float>(output.width - cropW) * 0.5f;
    const float my = static_cast<float>(output.height - cropH) * 0.5f;
    const long x = std::clamp(std::lroundf(px * mx + mx), 0L, static_cast<long>(output.width - cropW));
    const long y = std::clamp(std::lroundf(py * my + my), 0L, static_cast<long>(output.height - cropH));
    g.crop = cv::Rect(static_cast<int>(x), static_cast<int>(y), cropW, cropH);
  }
  return g;
}

}  // namespace pexon::frame
