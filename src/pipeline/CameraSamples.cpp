/*
 * Makes a small BGR sample of the part of the camera picture the zoom shows, and hands one to
 * every pending sample request. The frame is first turned into BGRA: read back from the GPU
 * canvas, converted from raw planes, or used as it is. The visible rectangle, found in output
 * space, is then mapped back into source pixels. That region is scaled to 320 pixels wide.
 */
#include "pipeline/CameraSamples.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "logging/Log.h"
#include "pipeline/CameraCanvasGeometry.h"
#include "pixels/CameraPixelConverter.h"
#include "pipeline/ICameraCanvas.h"

namespace pexon::frame {

namespace {

// The frame's pixels as BGRA; false with the reason.
bool BgraPixels(const CameraFrame& frame, ICameraCanvas* canvas, cv::Mat& bgra, std::string& reason) {
  // A GPU picture has to be read back through the canvas, which returns a pixel layout that is
  // then converted like raw planes.
  if (frame.gpuTexture) {
    if (canvas == nullptr) {
      reason = "the camera picture is on the GPU, with no canvas to read it back";
      return false;
    }
    cv::Mat memory;
    pexon::camera::PixelLayout layout;
    if (!canvas->ReadGpuPicture(frame, memory, layout, reason)) return false;
    pexon::video::CameraPixelConverter converter;
    return converter.ToBgra(layout, bgra, reason);
  }
  if (frame.layout.type != pexon::camera::kPixelBgra) {
    pexon::video::CameraPixelConverter converter;
    return converter.ToBgra(frame.layout, bgra, reason);
  }
  if (frame.picture.empty() || frame.picture.type() != CV_8UC4) {
    reason = "no pixels";
    return false;
  }
  // The frame's pixels are shared without copying; the resize below writes into a new picture, so
  // the frame itself is not changed.
  bgra = frame.picture;
  return true;
}

}  // namespace

std::optional<cv::Mat> SampleCameraFrame(const CameraFrame& frame, const CameraView& view,
                                         cv::Size output, ICameraCanvas* canvas,
                                         std::string& reason) {
  if (frame.isPlaceholder != 0) {
    reason = "the camera shows the no-camera picture";
    return std::nullopt;
  }
  cv::Mat bgra;
  if (!BgraPixels(frame, canvas, bgra, reason)) return std::nullopt;

  // Computed with zoom allowed and no mirror, so the sample matches the shown framing but not its
  // mirroring.
  const CameraCanvasGeometry geometry = PlaceCamera(output, bgra.size(), view, false, false);
  // Only the part of the crop that lies on the picture counts; the letterbox bands are left out.
  const cv::Rect visible = geometry.crop & geometry.fit;
  cv::Rect region;
  if (!visible.empty() && !geometry.fit.empty()) {
    // These scale fit pixels to source pixels; a 640x480 source in a 1440x1080 fit gives sx = sy =
    // 0.444. Floor and ceil widen the region to whole source pixels, and the region is clamped to
    // the picture.
    const double sx = static_cast<double>(bgra.cols) / geometry.fit.width;
    const double sy = static_cast<double>(bgra.rows) / geometry.fit.height;
    const int x0 = std::max(0, static_cast<int>(std::floor((visible.x - geometry.fit.x) * sx)));
    const int y0 = std::max(0, static_cast<int>(std::floor((visible.y - geometry.fit.y) * sy)));
    const int x1 = std::min(bgra.cols, static_cast<int>(std::ceil((visible.br().x - geometry.fit.x) * sx)));
    const int y1 = std::min(bgra.rows, static_cast<int>(std::ceil((visible.br().y - geometry.fit.y) * sy)));
    if (x1 > x0 && y1 > y0) region = cv::Rect(x0, y0, x1 - x0, y1 - y0);
  }
  if (region.empty()) {
    reason = "the zoom shows none of the camera picture";
    return std::nullopt;
  }

  // Keeps the region's aspect ratio at a width of 320; for example, a 640x480 region gives a
  // height of 240.
  const int height = std::max(1, static_cast<int>(std::lround(region.height * 320.0 / region.width)));
  cv::Mat small;
  cv::resize(bgra(region), small, cv::Size(320, height), 0, 0, cv::INTER_AREA);
  cv::Mat bgr;
  cv::cvtColor(small, bgr, cv::COLOR_BGRA2BGR);
  return bgr;
}

void AnswerCameraSamples(CameraSampleBridge& bridge, const CameraFrame& frame,
                         const CameraView& view, cv::Size output, ICameraCanvas* canvas) {
  auto requests = bridge.TakeRequests();
  if (requests.empty()) return;
  // Whatever happens below, no asker is left waiting for its time-out.
  CameraSampleBridge::FailUnanswered guard(bridge, requests);
  std::string reason;
  const std::optional<cv::Mat> sample = SampleCameraFrame(frame, view, output, canvas, reason);
  if (!sample) PEXON_WARN("camera", "No camera sample for the green screen's set-up: {}", reason);
  for (const auto& request : requests) {
    if (sample) {
      // Each request gets its own clone, so no asker can change another's pixels.
      bridge.Complete(request, sample->clone());
    } else {
      bridge.Complete(request, std::nullopt);
    }
  }
}

}  // namespace pexon::frame
