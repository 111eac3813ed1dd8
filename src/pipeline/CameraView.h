#pragma once
// Zoom and pan of the camera picture, published by the camera-view commands and read by the
// frame tick under the view's mutex.
#include <mutex>

namespace pexon::frame {

struct CameraView {
  float zoom = 1.0f;  // 1 shows the whole picture, up to 3
  float panX = 0.0f;  // -1 .. 1, 0 is the centre
  float panY = 0.0f;  // -1 .. 1, 0 is the centre
};

struct PublishedCameraView {
  std::mutex mutex;
  CameraView view;
};

}  // namespace pexon::frame
