#pragma once
// Value types and exceptions shared by the GPU device, the GPU compositor, the compositor engine,
// the camera canvas and the keyer.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace pexon {

// Byte order of 4-byte pixels handed to the recorder and the virtual camera.
enum class PixelOrder : int32_t { Bgra = 0, Rgba = 1 };

}  // namespace pexon

// A texture passed between the compositor, its layer sources, the camera canvas and the keyer.
// Copies share the one reference a pooled handle owns; a borrowed handle owns none.
struct GPUTextureHandle {
  void* native = nullptr;  // the backend texture; null means no texture
  int32_t width = 0;
  int32_t height = 0;
  int32_t borrowed = 0;  // 1: belongs to someone else and never enters the compositor's pool
};

// One layer of one composite pass, in drawing order.
struct GPULayerInput {
  const GPUTextureHandle* texture = nullptr;  // null, or a handle without native: skipped
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  float opacity = 1.f;
  float srcLeft = 0.f;  // srcLeft > srcRight mirrors horizontally
  float srcTop = 0.f;
  float srcRight = 1.f;
  float srcBottom = 1.f;
  float cornerRadius = 0.f;
  bool opaque = false;
};

// What travels with one composed frame through the asynchronous CPU readback.
struct GPUReadbackMeta {
  int64_t frameTimeUs = 0;
  uint64_t recorderToken = 0;  // 0: none
  int32_t pixelOrder = static_cast<int32_t>(pexon::PixelOrder::Rgba);
  bool toRecorder = false;
  bool toCameraPixels = false;
  bool toCameraNv12 = false;
};

namespace pexon::gpu {

// Why a readback that was asked for will never deliver pixels.
using ReadbackLoss = uint8_t;
inline constexpr ReadbackLoss kReadbackDelivered = 0;
inline constexpr ReadbackLoss kReadbackRingFull = 1;
inline constexpr ReadbackLoss kReadbackNotQueued = 2;
inline constexpr ReadbackLoss kReadbackRebuilt = 3;
inline constexpr ReadbackLoss kReadbackUnreadable = 4;

// The loss report name of a reason: "ring_full", "not_queued", "rebuilt", "unreadable", else "none".
const char* ReadbackLossName(ReadbackLoss loss);

// The GPU decoder of camera JPEG samples, for the camera GPU fallback reports: its name and a
// callable giving the device's removal code (0 while the device is present). Empty when the
// engine GPU has no such decoder.
struct GpuDriver {
  std::string name;
  std::function<int64_t()> removalCode;
  bool empty() const { return name.empty() && !removalCode; }
};

class GpuUnavailable : public std::runtime_error {
 public:
  explicit GpuUnavailable(const std::string& message) : std::runtime_error(message) {}
  explicit GpuUnavailable(const char* message) : std::runtime_error(message) {}
};

class GpuStalled : public std::runtime_error {
 public:
  explicit GpuStalled(const std::string& message) : std::runtime_error(message) {}
};

class CompositorFailed : public std::runtime_error {
 public:
  explicit CompositorFailed(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace pexon::gpu
