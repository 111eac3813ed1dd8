/*
 * Loads the no-camera picture as BGR and wraps it as a BGRA placeholder frame. NoCameraPicture
 * only fixes the path to the file beside the executable.
 */
#include "device/off/NoCameraPicture.h"

#include <opencv2/imgproc.hpp>

#include "pixels/ImageFile.h"
#include "logging/Log.h"
#include "platform/Paths.h"

namespace pexon::camera {

std::optional<CameraFrame> NoCameraPictureFrom(const std::filesystem::path& path) {
  const cv::Mat bgr = pexon::image::ReadImageFile(path, pexon::image::ReadAs::Bgr);
  if (bgr.empty()) {
    PEXON_WARN("camera", "Fallback image not found: {}", path.string());
    return std::nullopt;
  }
  CameraFrame frame;
  // cvtColor adds the alpha channel the declared BGRA layout needs. Width and height are then
  // taken from the converted picture.
  cv::cvtColor(bgr, frame.picture, cv::COLOR_BGR2BGRA);
  frame.layout.type = kPixelBgra;
  frame.layout.width = frame.picture.cols;
  frame.layout.height = frame.picture.rows;
  frame.timestamp = 0;
  frame.isPlaceholder = 1;
  return frame;
}

std::optional<CameraFrame> NoCameraPicture() {
  return NoCameraPictureFrom(getExecutableDir() / kNoCameraPictureFile);
}

}  // namespace pexon::camera
