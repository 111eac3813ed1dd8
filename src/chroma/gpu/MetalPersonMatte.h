#pragma once
// The person matte on Metal: the alpha that the keyer uses for the Virtual Green Screen. This
// processor has no network runner, so Load reports why and gives no matte.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/gpu/MetalDevice.h"

// One finished alpha: half floats of width x height in `buffer`, from matte slot `slot`.
struct PersonAlphaView {
  mtl::Buffer* buffer = nullptr;  // not retained: valid while its matte lives
  int32_t width = 0;
  int32_t height = 0;
  int slot = 0;
  bool empty() const { return buffer == nullptr; }
};

class IPersonMatte {
 public:
  virtual ~IPersonMatte() = default;
  // Hands a picture to the matte; false with `error` set when it cannot.
  virtual bool submit(mtl::Texture* input, uint64_t frameNumber, std::string& error) = 0;
  // The newest finished alpha; empty with `error` set when there is none. May throw GpuStalled.
  virtual PersonAlphaView latest(std::string& error) = 0;
  // The keying in `commands` (not committed yet) reads the alpha of `slot`.
  virtual void readBy(int slot, mtl::CommandBuffer* commands) = 0;
  virtual uint64_t finishedRuns() const = 0;
  virtual int alphaWidth() const = 0;
  virtual int alphaHeight() const = 0;
};

class MetalPersonMatte {
 public:
  // No network runs on this processor: sets `error` to "Virtual Green Screen needs a Mac with
  // Apple silicon" and returns none.
  static std::unique_ptr<IPersonMatte> Load(mtl::Device* device, mtl::CommandQueue* queue, std::string& error);
};
