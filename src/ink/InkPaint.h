#pragma once
// Painting primitives of the ink: 8-bit BGRA pictures with premultiplied alpha, lines and fills
// antialiased with 4 fractional bits. Stateless; callable from any thread on pictures the caller
// owns.
#include <array>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace pexon::ink {

using Rgb = std::array<std::uint8_t, 3>;

// (blue, green, red, 255) times alpha, alpha clamped to [0, 1].
cv::Scalar Premultiplied(const Rgb& color, double alpha);

// A point in sixteenths of a pixel, for drawing with 4 fractional bits.
cv::Point Fixed(const cv::Point_<double>& p);

// A line thickness: rounded (halves away from zero), at least 1.
int Thickness(double width);

// Premultiplied over-compositing of `layer` scaled by `opacity` onto `target`. Both must be
// CV_8UC4 pictures of one size (cv::Exception otherwise).
void PaintOver(cv::Mat& target, const cv::Mat& layer, double opacity);

// Antialiased solid fill of convex polygons (target pixels) in `color` at `alpha`.
void FillOver(cv::Mat& target, const std::vector<std::vector<cv::Point_<double>>>& polygons, const Rgb& color,
              double alpha);

// One smoothed, opaque, antialiased stroke through `points` (target pixels), `width` pixels wide.
void PaintPen(cv::Mat& target, const std::vector<cv::Point_<double>>& points, double width, const Rgb& color);

}  // namespace pexon::ink
