#pragma once
// The engine's GPU compositor on Metal: blends the frame's layers into one of two output-sized
// canvases with the "CompositeBlend" kernel, crossfades from the outgoing scene, converts decoded
// NV12 video frames into layer textures with the "NV12ToRGBA" kernel, keeps a size-keyed pool of
// layer textures, and reads composed frames back to memory through a ring of three slots.
#include <cstdint>
#include <memory>

#include "composite/gpu/IGPUCompositor.h"
#include "platform/gpu/IGPUDevice.h"
#include "platform/gpu/MetalDevice.h"
#include "platform/gpu/MetalTextureSource.h"

namespace pexon::gpu {

// The kind of one blend pass: the first layer of a stack, or one drawn over the canvas so far.
enum class BlendPass : uint32_t { First = 0, Over = 1 };

}  // namespace pexon::gpu

class MetalCompositor : public IGPUCompositor {
 public:
  // `device` must outlive the compositor. Shader libraries are looked up in `folders`.
  explicit MetalCompositor(IGPUDevice& device, MetalLibraryFolders folders = MetalLibraryFolders::OfProcess());
  ~MetalCompositor() override;
  MetalCompositor(const MetalCompositor&) = delete;
  MetalCompositor& operator=(const MetalCompositor&) = delete;

  bool initialize(int32_t width, int32_t height) override;
  bool isInitialized() const override;
  GPUTextureHandle uploadTexture(const cv::Mat& image) override;
  void releaseTexture(GPUTextureHandle& handle) override;
  GPUTextureHandle wrapCaptureTexture(const ICaptureSource* source) override;
  GPUTextureHandle createTextureFromHWFrame(const pexon::video::HWFrameHandle& frame) override;
  bool composite(const std::vector<GPULayerInput>& layers, const std::vector<GPULayerInput>* outgoing, float blend,
                 cv::Mat& output, bool readback) override;
  bool asyncCpuReadback() const override { return true; }
  bool setNextReadbackMeta(const GPUReadbackMeta& meta) override;
  std::optional<GPUCompletedReadback> takeCompletedReadback(bool wait) override;
  int readbacksInFlight() const override;
  bool waitForReadback(std::chrono::steady_clock::time_point deadline) override;
  void* lastResultNativeTexture(int32_t& width, int32_t& height) const override;

  // A pooled BGRA texture converted from a bi-planar 4:2:0 pixel buffer ('420v' or '420f').
  GPUTextureHandle createTextureFromCVPixelBuffer(void* pixelBuffer, int32_t width, int32_t height);

  // Readback figures for tests and diagnostics: "ring_full" drops since construction.
  uint64_t readbackDrops() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};
