/*
 * Draws the camera picture on the CPU in up to three passes: letterbox into the output size, zoom
 * crop, and horizontal mirror. Each pass writes into its own member buffer, reused across calls.
 * When no pass is needed, the source itself is returned.
 */
#include "pipeline/CpuCameraCanvas.h"

#include <opencv2/imgproc.hpp>

#include "spans/Spans.h"

namespace pexon::frame {

namespace {

void FillBlack(cv::Mat& picture, int x, int y, int width, int height) {
  if (width <= 0 || height <= 0) return;
  picture(cv::Rect(x, y, width, height)).setTo(cv::Scalar(0, 0, 0, 255));
}

}  // namespace

cv::Mat CpuCameraCanvas::Draw(const cv::Mat& source, const CameraCanvasGeometry& geometry) {
  // The source must be 8-bit BGRA and exactly the size the geometry was computed for.
  CV_Assert(source.type() == CV_8UC4 && source.size() == geometry.source);
  const cv::Rect whole(0, 0, geometry.output.width, geometry.output.height);
  cv::Mat result = source;

  if (geometry.fit != whole || geometry.output != source.size()) {
    pexon::perf::Span span(pexon::perf::SpanId::Letterbox);
    canvas_.create(geometry.output, CV_8UC4);
    const cv::Rect& fit = geometry.fit;
    const int W = geometry.output.width;
    const int H = geometry.output.height;
    // Opaque black bands above, below, left and right of the fit; FillBlack skips any band of zero
    // size.
    FillBlack(canvas_, 0, 0, W, fit.y);
    FillBlack(canvas_, 0, fit.y + fit.height, W, H - (fit.y + fit.height));
    FillBlack(canvas_, 0, fit.y, fit.x, fit.height);
    FillBlack(canvas_, fit.x + fit.width, fit.y, W - (fit.x + fit.width), fit.height);
    // A picture too thin for the output has an empty fit: only the bands show.
    if (fit.width > 0 && fit.height > 0) {
      cv::Mat target = canvas_(fit);
      cv::resize(source, target, fit.size(), 0, 0, cv::INTER_LINEAR);
    }
    result = canvas_;
  }

  if (geometry.crop != whole) {
    pexon::perf::Span span(pexon::perf::SpanId::Zoom);
    // The crop is in output coordinates, so it reads from the letterboxed result, not from the
    // source.
    cv::resize(result(geometry.crop), zoomed_, geometry.output, 0, 0, cv::INTER_LINEAR);
    result = zoomed_;
  }

  if (geometry.mirror) {
    cv::flip(result, mirrored_, 1);
    result = mirrored_;
  }
  // The result may share memory with the source or with a member buffer, so it stays valid only
  // until the next Draw.
  return result;
}

}  // namespace pexon::frame
