#pragma once
// The state of the Metal compositor, shared by its blending half and its readback half.
#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "platform/gpu/GpuReadback.h"
#include "platform/gpu/MetalCompletion.h"
#include "composite/gpu/MetalCompositor.h"

struct MetalCompositor::Impl {
  struct ReadbackSlot {
    // The blit writes the frame straight into `pixels`: `staging` is a buffer over its memory and
    // holds a reference to it, so the matrix is handed out without a copy.
    mtl::Ref<mtl::Buffer> staging;
    mtl::Ref<mtl::CommandBuffer> commandBuffer;  // null while the slot is free
    MetalCompletion completion;
    cv::Mat pixels;
    GPUReadbackMeta meta;
    uint64_t sequence = 0;
    int32_t width = 0;
    int32_t height = 0;
  };

  struct PendingReturn {
    mtl::Ref<mtl::CommandBuffer> commandBuffer;  // the last one committed at the release
    uint64_t key = 0;
    mtl::Ref<mtl::Texture> texture;
  };

  static constexpr size_t kMaxFreePerSize = 8;

  Impl(IGPUDevice& d, MetalLibraryFolders f) : device(d), folders(std::move(f)) {}

  IGPUDevice& device;
  MetalLibraryFolders folders;
  mtl::Ref<mtl::Device> mtlDevice;
  mtl::Ref<mtl::CommandQueue> queue;
  mtl::Ref<mtl::ComputePipelineState> blendPipeline;
  mtl::Ref<mtl::SamplerState> sampler;
  mtl::Ref<mtl::ComputePipelineState> nv12Pipeline;
  mtl::Ref<mtl::TextureCache> textureCache;
  mtl::Ref<mtl::Texture> canvasA, canvasB, snapshot;
  mtl::Ref<mtl::Texture> lastResult;

  // Readback state.
  std::array<ReadbackSlot, pexon::gpu::kReadbackRingDepth> slots;
  int nextSlot = 0;
  uint64_t sequenceCounter = 0;
  std::optional<GPUReadbackMeta> pendingMeta;
  uint64_t dropCounter = 0;
  pexon::gpu::LostReadbacks lost;

  mtl::Ref<mtl::CommandBuffer> lastCommitted;
  std::vector<PendingReturn> pendingReturns;
  std::unordered_map<uint64_t, std::vector<mtl::Ref<mtl::Texture>>> pool;
  int32_t outWidth = 0;
  int32_t outHeight = 0;
  bool initialized = false;
  int32_t maxDimension = 8192;

  static uint64_t SizeKey(int32_t w, int32_t h) { return (uint64_t(uint32_t(w)) << 32) | uint32_t(h); }

  // Blending half.
  mtl::Ref<mtl::Texture> TakePooledTexture(int32_t w, int32_t h);
  void ReclaimPoolReturns();
  mtl::Texture* DrawLayers(mtl::ComputeCommandEncoder* encoder, const std::vector<GPULayerInput>& layers);
  void BlendPass(mtl::ComputeCommandEncoder* encoder, mtl::Texture* input, mtl::Texture* layer, mtl::Texture* output,
                 const GPULayerInput& in, pexon::gpu::BlendPass pass);

  // Readback half.
  void WaitForReadbackSlot();
  ReadbackSlot* AcquireSlot(int32_t w, int32_t h);
  void EncodeReadback(mtl::CommandBuffer* commandBuffer, mtl::Texture* result);
  void DiscardUndeliveredReadbacks();
  ReadbackSlot* OldestInFlight();
  GPUReadbackMeta TakePendingMeta();
};
