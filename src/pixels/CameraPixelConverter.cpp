/*
 * Converts a camera PixelLayout into an 8-bit BGRA cv::Mat and reports failures as text in
 * `reason`. ToBgra first checks that the size is positive and that each plane the type needs has
 * data. It then copies BGRA rows directly, widens BGR24 rows with a row converter, and sends NV12,
 * YUY2 and planar YUV through a libswscale context. ensureScaler keeps that context across calls
 * and rebuilds it only when the width, height, source format, matrix or range changes; freeScaler
 * releases it, also from the destructor.
 */
#include "pixels/CameraPixelConverter.h"

#include <cstring>

extern "C" {
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "pixels/RowConverters.h"

namespace pexon::video {

namespace {

using pexon::camera::PixelLayout;

// The FFmpeg format of a planar YUV layout, or none for an unsupported subsampling.
AVPixelFormat PlanarFormat(std::uint32_t shiftX, std::uint32_t shiftY) {
  // The shifts are log2 of the chroma subsampling: shiftX 1 and shiftY 1 halve chroma both ways,
  // giving 4:2:0, while shiftX 2 and shiftY 0 quarter it horizontally only, giving 4:1:1.
  if (shiftX == 1 && shiftY == 1) return AV_PIX_FMT_YUV420P;
  if (shiftX == 1 && shiftY == 0) return AV_PIX_FMT_YUV422P;
  if (shiftX == 0 && shiftY == 0) return AV_PIX_FMT_YUV444P;
  if (shiftX == 0 && shiftY == 1) return AV_PIX_FMT_YUV440P;
  if (shiftX == 2 && shiftY == 0) return AV_PIX_FMT_YUV411P;
  return AV_PIX_FMT_NONE;
}

bool Complete(const PixelLayout& layout) {
  if (layout.width <= 0 || layout.height <= 0) return false;
  const int planes = pexon::camera::PlaneCount(layout.type);
  for (int i = 0; i < planes; ++i) {
    // Only the planes PlaneCount reports for the type are checked; the others may stay null.
    if (layout.planes[static_cast<std::size_t>(i)].data == nullptr) return false;
  }
  return true;
}

}  // namespace

CameraPixelConverter::~CameraPixelConverter() { freeScaler(); }

void CameraPixelConverter::freeScaler() {
  if (scaler != nullptr) {
    sws_freeContext(scaler);
    scaler = nullptr;
  }
}

bool CameraPixelConverter::ToBgra(const PixelLayout& layout, cv::Mat& out, std::string& reason) {
  if (!Complete(layout)) {
    reason = "incomplete " + std::string(pexon::camera::PixelLayoutName(layout.type)) + " layout (" +
             std::to_string(layout.width) + "x" + std::to_string(layout.height) + ")";
    return false;
  }
  if (layout.type > pexon::camera::kPixelPlanarYuv) {
    reason = "unknown camera pixel layout " + std::to_string(layout.type);
    return false;
  }
  // The Mat is sized before the per-type branches, so a later failure still leaves `out` at the
  // picture's size with undefined pixels.
  out.create(layout.height, layout.width, CV_8UC4);
  const auto& plane0 = layout.planes[0];

  if (layout.type == pexon::camera::kPixelBgra) {
    const std::size_t rowBytes = static_cast<std::size_t>(layout.width) * 4;
    for (int y = 0; y < layout.height; ++y) {
      std::memcpy(out.ptr(y), plane0.data + static_cast<std::int64_t>(y) * plane0.stride, rowBytes);
    }
    return true;
  }
  if (layout.type == pexon::camera::kPixelBgr24) {
    for (int y = 0; y < layout.height; ++y) {
      pexon::frame::ConvertBgr24RowToBgra(plane0.data + static_cast<std::int64_t>(y) * plane0.stride,
                                          out.ptr(y), layout.width);
    }
    return true;
  }

  AVPixelFormat format = AV_PIX_FMT_NONE;
  if (layout.type == pexon::camera::kPixelNv12) {
    format = AV_PIX_FMT_NV12;
  } else if (layout.type == pexon::camera::kPixelYuy2) {
    format = AV_PIX_FMT_YUYV422;
  } else {
    // Any remaining type up to kPixelPlanarYuv is treated as planar YUV and mapped by its chroma
    // shifts.
    format = PlanarFormat(layout.chromaShiftX, layout.chromaShiftY);
    if (format == AV_PIX_FMT_NONE) {
      reason = "no swscale format for planar YUV subsampled by 2^" +
               std::to_string(layout.chromaShiftX) + " x 2^" + std::to_string(layout.chromaShiftY);
      return false;
    }
  }
  if (!ensureScaler(layout, format, reason)) return false;

  // swscale takes up to four planes; entries past the layout's plane count stay null with zero
  // stride.
  const std::uint8_t* sourcePlanes[4] = {nullptr, nullptr, nullptr, nullptr};
  int sourceStrides[4] = {0, 0, 0, 0};
  const int planes = pexon::camera::PlaneCount(layout.type);
  for (int i = 0; i < planes; ++i) {
    sourcePlanes[i] = layout.planes[static_cast<std::size_t>(i)].data;
    sourceStrides[i] = static_cast<int>(layout.planes[static_cast<std::size_t>(i)].stride);
  }
  std::uint8_t* destination[4] = {out.data, nullptr, nullptr, nullptr};
  int destinationStrides[4] = {static_cast<int>(out.step[0]), 0, 0, 0};
  // The whole picture is converted as one slice starting at row 0, so a full conversion returns
  // exactly layout.height rows.
  const int written =
      sws_scale(scaler, sourcePlanes, sourceStrides, 0, layout.height, destination, destinationStrides);
  if (written != layout.height) {
    reason = "swscale wrote " + std::to_string(written) + " of " + std::to_string(layout.height) +
             " rows";
    return false;
  }
  return true;
}

bool CameraPixelConverter::ensureScaler(const PixelLayout& layout, int format, std::string& reason) {
  // The cached context is reused only when all five key fields match. For example, a 1280x720 NV12
  // stream keeps one context until a frame arrives with another size or a changed bt709 or
  // fullRange flag.
  if (scaler != nullptr && width == layout.width && height == layout.height &&
      sourceFormat == format && bt709 == layout.bt709 && fullRange == layout.fullRange) {
    return true;
  }
  freeScaler();
  const auto source = static_cast<AVPixelFormat>(format);
  scaler = sws_getContext(layout.width, layout.height, source, layout.width, layout.height,
                          AV_PIX_FMT_BGRA, SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr,
                          nullptr);
  if (scaler == nullptr) {
    const char* name = av_get_pix_fmt_name(source);
    reason = std::string("swscale has no BGRA conversion from ") + (name != nullptr ? name : "?");
    return false;
  }
  // A bt709 value of 1 selects the BT.709 matrix and any other value the swscale default. The
  // output is full-range RGB with brightness 0, and contrast and saturation at 1<<16, which is 1.0
  // in swscale's 16.16 fixed point.
  const int* sourceMatrix = sws_getCoefficients(layout.bt709 == 1 ? SWS_CS_ITU709 : SWS_CS_DEFAULT);
  const int* destinationMatrix = sws_getCoefficients(SWS_CS_DEFAULT);
  if (sws_setColorspaceDetails(scaler, sourceMatrix, layout.fullRange == 1 ? 1 : 0,
                               destinationMatrix, 1, 0, 1 << 16, 1 << 16) < 0) {
    // Freeing here leaves scaler null, so the next call rebuilds it instead of reusing a context
    // with the wrong colours.
    freeScaler();
    reason = "swscale refused the YUV matrix and range";
    return false;
  }
  // The key fields are stored only after the context is fully set up, so a failed build never
  // matches a later layout.
  width = layout.width;
  height = layout.height;
  sourceFormat = format;
  bt709 = layout.bt709;
  fullRange = layout.fullRange;
  return true;
}

}  // namespace pexon::video
