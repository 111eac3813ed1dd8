#pragma once
// The GPU value types and exceptions that the camera picture and the chroma keyer front pass
// around. The device itself is only ever handled through a pointer here.
#include <cstdint>
#include <stdexcept>

// The engine's GPU device (command queue, its context mutex, the native device).
class IGPUDevice;

// A texture passed between the compositor, the camera canvas and the keyer. A plain value: copies
// share the one reference the handle holds. An empty handle has every field zero.
struct GPUTextureHandle {
  void* native = nullptr;       // the backend texture; null means no texture
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t borrowed = 0;    // 1: the texture belongs to someone else (canvas, keyer, capture)
};

namespace pexon::gpu {

// The GPU did not finish a piece of work within its bound; ends the frame loop.
class GpuStalled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace pexon::gpu
