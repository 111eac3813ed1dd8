#pragma once
// The engine's preview surface: draws each composed frame into one of three shared BGRA surfaces
// and announces it through the preview channel's notify block and frame semaphore; a local socket
// service hands the surfaces to the shell's preview module.
#include <memory>

#include "output/IPreviewSurface.h"

class IGPUDevice;

class PreviewSurfaceMac : public IPreviewSurface {
 public:
  // Prepares the blit pipeline in the background on the device's GPU.
  explicit PreviewSurfaceMac(IGPUDevice& device);
  // Detaches, stops the surface service and unlinks the notify block and its semaphores.
  ~PreviewSurfaceMac() override;
  PreviewSurfaceMac(const PreviewSurfaceMac&) = delete;
  PreviewSurfaceMac& operator=(const PreviewSurfaceMac&) = delete;

  bool attach(bool mirror) override;
  void setMirror(bool mirror) override;
  void setVisible(bool visible) override;
  void detach() override;
  bool isPresenting() const override;
  uint64_t stateGeneration() const override;
  bool presentNativeTexture(void* texture, int width, int height) override;
  bool presentCpuFrame(const uint8_t* pixels, int width, int height, size_t bytesPerRow, bool bgra) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};
