#pragma once
// One camera frame as it travels from a camera backend through its mailbox to the frame loop.
//
// A frame carries its pixels in one of three forms: a picture on the GPU (`gpuTexture`), raw
// planes described by `layout` (layout type other than 0), or `picture` (layout type 0), which
// may view memory that `nativeBuffer` keeps alive. Copies share pixels: the matrix is reference
// counted and both holders are shared pointers.
#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include <opencv2/core/mat.hpp>

namespace pexon::camera {

// Layout types of camera pixels.
inline constexpr std::uint32_t kPixelBgra = 0;
inline constexpr std::uint32_t kPixelBgr24 = 1;
inline constexpr std::uint32_t kPixelNv12 = 2;
inline constexpr std::uint32_t kPixelYuy2 = 3;
inline constexpr std::uint32_t kPixelPlanarYuv = 4;

struct PixelPlane {
  std::uint8_t* data = nullptr;
  std::int64_t stride = 0;
};

struct PixelLayout {
  // 0 BGRA (the picture matrix is the frame), 1 BGR24, 2 NV12, 3 YUY2, 4 planar YUV.
  std::uint32_t type = kPixelBgra;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t bt709 = 0;         // 1: BT.709 matrix, otherwise BT.601
  std::uint32_t fullRange = 0;     // 1: full-range samples, otherwise video range
  std::uint32_t chromaShiftX = 0;  // planar YUV: log2 of the horizontal chroma subsampling
  std::uint32_t chromaShiftY = 0;  // planar YUV: log2 of the vertical chroma subsampling
  std::array<PixelPlane, 3> planes{};
};

// Planes a layout type uses: 2 for NV12, 3 for planar YUV, 1 for every other type.
int PlaneCount(std::uint32_t type);

// "BGRA", "BGR24", "NV12", "YUY2", "planar YUV"; "unknown" above 4.
std::string_view PixelLayoutName(std::uint32_t type);

// JPEG decode path of a frame.
inline constexpr std::uint8_t kDecodeNone = 0;
inline constexpr std::uint8_t kDecodeCpu = 1;
inline constexpr std::uint8_t kDecodeGpu = 2;

}  // namespace pexon::camera

struct CameraFrame {
  // 8-bit BGRA picture; may view memory owned by `nativeBuffer`.
  cv::Mat picture;
  // Keeps the platform pixel buffer (or decoded frame) that owns the pixels alive and locked;
  // its last owner releases it.
  std::shared_ptr<void> nativeBuffer;
  pexon::camera::PixelLayout layout;
  // A picture that lives on the GPU; empty for frames of the camera backends that deliver CPU
  // memory.
  std::shared_ptr<void> gpuTexture;
  // Capture time, host-clock microseconds; 0 (or less) when unknown, 0 for fallback pictures.
  std::int64_t timestamp = 0;
  // The flags word: first byte the placeholder flag (fallback pictures that are not camera
  // output, such as the no-camera picture), second byte the JPEG decode path, carried along.
  std::uint8_t isPlaceholder = 0;
  std::uint8_t decodePath = pexon::camera::kDecodeNone;

  // Empty matrix, no holders, zeroed layout, time 0, flags cleared.
  void reset();

  // Whether the frame carries a picture someone could draw: with a GPU picture, a positive
  // layout size; with layout type 0, a non-empty matrix; with raw planes, a positive size and a
  // data pointer in every plane the type uses.
  bool holdsPicture() const;
};
