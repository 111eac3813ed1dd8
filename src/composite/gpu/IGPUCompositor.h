#pragma once
#include <chrono>
#include <optional>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "platform/gpu/GpuReadback.h"
#include "platform/gpu/GpuTypes.h"
#include "platform/video/MediaFrameTypes.h"

class ICaptureSource;

// The GPU compositor: uploads layer textures and blends layers into one output frame, with an
// asynchronous CPU readback of composed frames.
class IGPUCompositor {
 public:
  virtual ~IGPUCompositor() = default;
  virtual bool initialize(int32_t width, int32_t height) = 0;
  virtual bool isInitialized() const = 0;
  virtual GPUTextureHandle uploadTexture(const cv::Mat& image) = 0;
  virtual void releaseTexture(GPUTextureHandle& handle) = 0;
  virtual GPUTextureHandle wrapCaptureTexture(const ICaptureSource* source) = 0;
  virtual GPUTextureHandle createTextureFromHWFrame(const pexon::video::HWFrameHandle& frame) = 0;
  virtual bool composite(const std::vector<GPULayerInput>& layers, const std::vector<GPULayerInput>* outgoing,
                         float blend, cv::Mat& output, bool readback) = 0;
  virtual bool asyncCpuReadback() const = 0;
  virtual bool setNextReadbackMeta(const GPUReadbackMeta& meta) = 0;
  virtual std::optional<GPUCompletedReadback> takeCompletedReadback(bool wait) = 0;
  virtual bool waitForReadback(std::chrono::steady_clock::time_point deadline) = 0;
  // Readbacks composed and not yet taken, finished or not.
  virtual int readbacksInFlight() const { return 0; }
  virtual void* lastResultNativeTexture(int32_t& width, int32_t& height) const = 0;
  virtual bool canReadBackNv12() const { return false; }
};
