/*
 * Maps pixel layout codes to plane counts and names, and lets a CameraFrame be cleared and checked
 * for a usable picture.
 */
#include "camera/CameraFrame.h"

namespace pexon::camera {

// Only NV12 with 2 and planar YUV with 3 have more than one plane; every other code, including
// unknown ones, counts as one.
int PlaneCount(std::uint32_t type) {
  switch (type) {
    case kPixelNv12: return 2;
    case kPixelPlanarYuv: return 3;
    default: return 1;
  }
}

std::string_view PixelLayoutName(std::uint32_t type) {
  switch (type) {
    case kPixelBgra: return "BGRA";
    case kPixelBgr24: return "BGR24";
    case kPixelNv12: return "NV12";
    case kPixelYuy2: return "YUY2";
    case kPixelPlanarYuv: return "planar YUV";
    default: return "unknown";
  }
}

}  // namespace pexon::camera

void CameraFrame::reset() {
  picture = cv::Mat();
  nativeBuffer.reset();
  layout = pexon::camera::PixelLayout{};
  gpuTexture.reset();
  timestamp = 0;
  isPlaceholder = 0;
  decodePath = pexon::camera::kDecodeNone;
}

// A GPU texture needs only positive dimensions. BGRA depends only on the picture, and any other
// layout needs positive dimensions plus data for each plane PlaneCount gives.
bool CameraFrame::holdsPicture() const {
  if (gpuTexture) return layout.width > 0 && layout.height > 0;
  if (layout.type == pexon::camera::kPixelBgra) return !picture.empty();
  if (layout.width <= 0 || layout.height <= 0) return false;
  const int planes = pexon::camera::PlaneCount(layout.type);
  for (int i = 0; i < planes; ++i) {
    if (layout.planes[static_cast<std::size_t>(i)].data == nullptr) return false;
  }
  return true;
}
