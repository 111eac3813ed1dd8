#pragma once
#include <cstddef>
#include <cstdint>

// The preview output: publishes each composed frame to the desktop shell's preview module.
class IPreviewSurface {
 public:
  virtual ~IPreviewSurface() = default;
  virtual bool attach(bool mirror) = 0;
  virtual void setMirror(bool mirror) = 0;
  virtual void setVisible(bool visible) = 0;
  virtual void detach() = 0;
  virtual bool isPresenting() const = 0;
  virtual uint64_t stateGeneration() const = 0;
  virtual bool presentNativeTexture(void* texture, int width, int height) = 0;
  virtual bool presentCpuFrame(const uint8_t* pixels, int width, int height, size_t bytesPerRow, bool bgra) = 0;
};
