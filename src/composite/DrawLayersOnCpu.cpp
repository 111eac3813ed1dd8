/*
 * Draws layer input lists onto a float R, G, B, A canvas with OpenCV. Each layer's crop is sampled
 * into the visible part of its box, masked to rounded corners, blended over what lies beneath and
 * rounded to 8-bit steps. For a transition, both scenes are drawn separately and the outgoing one
 * is laid over the incoming one.
 */
#include "composite/DrawLayersOnCpu.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace pexon::composite {
namespace {

// Clamped to 0..1 and rounded to the nearest 1/255, as the GPU's 8-bit canvases store it.
float Store(float v) {
  v = std::min(std::max(v, 0.f), 1.f);
  return std::round(v * 255.f) / 255.f;
}

// Draws one B, G, R, A picture over an R, G, B, A float canvas.
void DrawOver(cv::Mat& canvas, const cv::Mat& picture, const GPULayerInput& in) {
  const cv::Rect dest(in.x, in.y, in.width, in.height);
  const cv::Rect clip = dest & cv::Rect(0, 0, canvas.cols, canvas.rows);
  if (clip.empty() || picture.empty()) return;

  // Pixel centres of the destination map linearly onto the crop of the picture.
  const double sx = double(in.srcRight - in.srcLeft) * picture.cols / in.width;
  const double sy = double(in.srcBottom - in.srcTop) * picture.rows / in.height;
  // The offset maps the centre of the first clipped pixel to its source position, less half a
  // pixel because warpAffine samples at integer centres. WARP_INVERSE_MAP makes the matrix run
  // from destination to source.
  const cv::Matx23d map(sx, 0, (clip.x - dest.x + 0.5) * sx + double(in.srcLeft) * picture.cols - 0.5,  //
                        0, sy, (clip.y - dest.y + 0.5) * sy + double(in.srcTop) * picture.rows - 0.5);
  cv::Mat source, sampled;
  picture.convertTo(source, CV_32FC4);
  cv::warpAffine(source, sampled, map, clip.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);

  const float r = in.cornerRadius;
  const float cx = dest.x + dest.width * 0.5f, cy = dest.y + dest.height * 0.5f;
  for (int y = 0; y < clip.height; ++y) {
    const cv::Vec4f* src = sampled.ptr<cv::Vec4f>(y);
    cv::Vec4f* dst = canvas.ptr<cv::Vec4f>(clip.y + y) + clip.x;
    for (int x = 0; x < clip.width; ++x) {
      // This is a rounded-rectangle distance test: pixels more than half a pixel outside the
      // corner arc are skipped and leave the canvas untouched.
      if (r > 0.f) {
        const float qx = std::fabs(clip.x + x + 0.5f - cx) - dest.width * 0.5f + r;
        const float qy = std::fabs(clip.y + y + 0.5f - cy) - dest.height * 0.5f + r;
        if (std::hypot(std::max(qx, 0.f), std::max(qy, 0.f)) - r > 0.5f) continue;
      }
      const cv::Vec4f& p = src[x];  // B, G, R, A in 0..255
      cv::Vec4f& c = dst[x];        // R, G, B, A in 0..1
      // Colours are premultiplied, so the source is scaled only by opacity while the destination
      // is scaled by 1 - a. An opaque layer ignores the picture's alpha.
      const float a = in.opacity * (in.opaque ? 1.f : p[3] / 255.f);
      if (a >= 1.f) {
        c = cv::Vec4f(Store(p[2] / 255.f), Store(p[1] / 255.f), Store(p[0] / 255.f), 1.f);
      } else {
        for (int i = 0; i < 3; ++i) c[i] = Store(p[2 - i] * in.opacity / 255.f + c[i] * (1.f - a));
        c[3] = Store(a + c[3] * (1.f - a));
      }
    }
  }
}

cv::Mat Draw(const std::vector<GPULayerInput>& inputs, cv::Size size, const TexturePicture& pictureOf) {
  cv::Mat canvas(size, CV_32FC4, cv::Scalar::all(0));
  for (const GPULayerInput& in : inputs) {
    if (!in.texture) continue;
    DrawOver(canvas, pictureOf(*in.texture), in);
  }
  cv::Mat out;
  canvas.convertTo(out, CV_8UC4, 255.0);
  return out;
}

}  // namespace

cv::Mat DrawLayersOnCpu(const std::vector<GPULayerInput>& current, const std::vector<GPULayerInput>* outgoing,
                        float blend, cv::Size size, const TexturePicture& pictureOf) {
  if (!outgoing || outgoing->empty()) return Draw(current, size, pictureOf);
  cv::Mat incoming, old;
  // Each scene becomes its own 8-bit picture, swapped back to B, G, R, A so DrawOver reads it like
  // a texture picture.
  cv::cvtColor(Draw(current, size, pictureOf), incoming, cv::COLOR_RGBA2BGRA);
  cv::cvtColor(Draw(*outgoing, size, pictureOf), old, cv::COLOR_RGBA2BGRA);

  GPULayerInput full;
  full.x = 0, full.y = 0, full.width = size.width, full.height = size.height;
  cv::Mat canvas(size, CV_32FC4, cv::Scalar::all(0));
  DrawOver(canvas, incoming, full);
  full.opacity = 1.f - blend;
  // Because alpha is ignored, blend 0.75 gives the outgoing scene a weight of 0.25 and the
  // incoming one 0.75.
  full.opaque = true;
  DrawOver(canvas, old, full);
  cv::Mat out;
  canvas.convertTo(out, CV_8UC4, 255.0);
  return out;
}

}  // namespace pexon::composite
