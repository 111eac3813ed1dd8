/*
 * Builds the low-level painting pieces: colour scalars, points and thicknesses for OpenCV drawing
 * with 4 fractional bits, and per-byte blends onto 8-bit four-channel pictures. PaintOver
 * composites a whole layer. FillOver first rasterises the polygons into a mask the size of their
 * bounds, then blends only the pixels the mask covers. PaintPen smooths the raw points into a
 * dense polyline before drawing it. No function keeps state between calls.
 */
#include "ink/InkPaint.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace pexon::ink {

namespace {

inline std::uint8_t RoundToByte(double v) {
  // Rounds to nearest with ties to even (the default rounding mode), then clamps.
  const double r = std::nearbyint(v);
  return static_cast<std::uint8_t>(std::clamp(r, 0.0, 255.0));
}

}  // namespace

// Channels are swapped from Rgb to OpenCV's blue-green-red order. For example, red (255, 0, 0) at
// alpha 0.5 gives (0, 0, 127.5, 127.5).
cv::Scalar Premultiplied(const Rgb& color, double alpha) {
  const double a = std::clamp(alpha, 0.0, 1.0);
  return cv::Scalar(color[2] * a, color[1] * a, color[0] * a, 255.0 * a);
}

cv::Point Fixed(const cv::Point_<double>& p) {
  // Sixteenths, rounded with halves away from zero: (1.5, 2.25) becomes (24, 36).
  return cv::Point(static_cast<int>(std::lround(p.x * 16.0)), static_cast<int>(std::lround(p.y * 16.0)));
}

// 0.4 gives 1 and 2.5 gives 3.
int Thickness(double width) { return std::max(1, static_cast<int>(std::lround(width))); }

void PaintOver(cv::Mat& target, const cv::Mat& layer, double opacity) {
  if (!(target.type() == CV_8UC4 && layer.type() == CV_8UC4 && target.size() == layer.size())) {
    cv::error(cv::Error::StsAssert,
              "target.type() == CV_8UC4 && layer.type() == CV_8UC4 && target.size() == layer.size()", "PaintOver",
              "../src/ink/InkPaint", 46);
  }
  // Works over bytes, four per pixel, so that colour and alpha share one blend.
  const int cols = target.cols * 4;
  for (int y = 0; y < target.rows; ++y) {
    std::uint8_t* t = target.ptr<std::uint8_t>(y);
    const std::uint8_t* l = layer.ptr<std::uint8_t>(y);
    for (int x = 0; x < cols; x += 4) {
      const std::uint8_t alpha = l[x + 3];
      // Premultiplied over: the target keeps 1 - layerAlpha*opacity of itself, and the layer adds
      // its bytes scaled by opacity.
      const double k = 1.0 - alpha * opacity / 255.0;
      for (int c = 0; c < 4; ++c) {
        const std::uint8_t blended = RoundToByte(t[x + c] * k + l[x + c] * opacity);
        // Pixels where the layer is fully transparent are left exactly as they were, so rounding
        // cannot drift them.
        t[x + c] = alpha != 0 ? blended : t[x + c];
      }
    }
  }
}

void FillOver(cv::Mat& target, const std::vector<std::vector<cv::Point_<double>>>& polygons, const Rgb& color,
              double alpha) {
  double minX = 0, minY = 0, maxX = 0, maxY = 0;
  bool any = false;
  for (const auto& polygon : polygons) {
    for (const auto& p : polygon) {
      if (!any) {
        minX = maxX = p.x;
        minY = maxY = p.y;
        any = true;
      } else {
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
      }
    }
  }
  if (!any) return;
  // The mask box reaches one pixel before and two pixels past the polygons' extremes, which leaves
  // room for the antialiased edge. It is then clipped to the target.
  const double x0 = std::floor(minX) - 1, y0 = std::floor(minY) - 1;
  const double x1 = std::ceil(maxX) + 2, y1 = std::ceil(maxY) + 2;
  const double clampedX0 = std::max(x0, 0.0), clampedY0 = std::max(y0, 0.0);
  const double clampedX1 = std::min(x1, static_cast<double>(target.cols));
  const double clampedY1 = std::min(y1, static_cast<double>(target.rows));
  if (clampedX1 <= clampedX0 || clampedY1 <= clampedY0) return;
  const cv::Rect box(static_cast<int>(clampedX0), static_cast<int>(clampedY0),
                     static_cast<int>(clampedX1 - clampedX0), static_cast<int>(clampedY1 - clampedY0));

  cv::Mat mask(box.size(), CV_8UC1, cv::Scalar(0));
  for (const auto& polygon : polygons) {
    if (polygon.empty()) continue;
    std::vector<cv::Point> fixed;
    fixed.reserve(polygon.size());
    // Points are shifted into mask coordinates before they become sixteenths, because the mask
    // starts at the box corner.
    for (const auto& p : polygon) fixed.push_back(Fixed(p - cv::Point_<double>(box.x, box.y)));
    cv::fillConvexPoly(mask, fixed, cv::Scalar(255), cv::LINE_AA, 4);
  }

  const double channel[4] = {static_cast<double>(color[2]), static_cast<double>(color[1]),
                             static_cast<double>(color[0]), 255.0};
  for (int y = 0; y < box.height; ++y) {
    const std::uint8_t* m = mask.ptr<std::uint8_t>(y);
    std::uint8_t* t = target.ptr<std::uint8_t>(box.y + y) + static_cast<std::size_t>(box.x) * 4;
    for (int x = 0; x < box.width; ++x) {
      // Mask coverage times alpha gives the blend weight. For example, full coverage at alpha 0.5
      // mixes the old and new bytes half and half.
      const double k = m[x] * alpha / 255.0;
      for (int c = 0; c < 4; ++c) {
        const std::uint8_t blended = RoundToByte(t[4 * x + c] * (1.0 - k) + channel[c] * k);
        t[4 * x + c] = m[x] != 0 ? blended : t[4 * x + c];
      }
    }
  }
}

void PaintPen(cv::Mat& target, const std::vector<cv::Point_<double>>& points, double width, const Rgb& color) {
  if (points.empty()) return;
  const cv::Scalar scalar(color[2], color[1], color[0], 255);
  // A single point draws as a filled disc with diameter `width`.
  if (points.size() == 1) {
    cv::circle(target, Fixed(points[0]), static_cast<int>(std::lround(width * 0.5 * 16.0)), scalar, cv::FILLED,
               cv::LINE_AA, 4);
    return;
  }
  std::vector<cv::Point> line;
  line.reserve(points.size() * 4);
  line.push_back(Fixed(points[0]));
  cv::Point_<double> q = points[0];
  // Each interior point acts as the control of a quadratic curve that runs from the previous
  // midpoint to the next midpoint. The curve is sampled at t = 0.25, 0.5 and 0.75, with weights
  // (1-t)², 2t(1-t) and t², and then at its end. With two points the loop is skipped, and a
  // straight line is drawn.
  for (std::size_t i = 2; i < points.size(); ++i) {
    const cv::Point_<double> c = points[i - 1];
    const cv::Point_<double> m = (points[i - 1] + points[i]) * 0.5;
    line.push_back(Fixed(q * 0.5625 + c * 0.375 + m * 0.0625));
    line.push_back(Fixed(q * 0.25 + c * 0.5 + m * 0.25));
    line.push_back(Fixed(q * 0.0625 + c * 0.375 + m * 0.5625));
    line.push_back(Fixed(m));
    q = m;
  }
  // The stroke ends on the last raw point rather than on the last midpoint.
  line.push_back(Fixed(points.back()));
  cv::polylines(target, line, false, scalar, Thickness(width), cv::LINE_AA, 4);
}

}  // namespace pexon::ink
