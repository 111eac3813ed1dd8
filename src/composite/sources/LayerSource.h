#pragma once
// The per-frame texture provider of a layer: once per frame it hands the frame composition a GPU
// texture and the part of it to show. Every call runs on the frame-loop thread under the
// compositor's shared lock.
#include <deque>
#include <memory>
#include <vector>

#include "platform/gpu/GpuTypes.h"

class IGPUCompositor;

// What every source call of one frame gets.
struct LayerFrameContext {
  IGPUCompositor* compositor = nullptr;      // null: no GPU
  GPUTextureHandle* cameraTexture = nullptr;  // the camera picture of this frame on the GPU, or null
};

// The texture to draw and the part of it to show, in normalized texture coordinates. The handle is
// owned by the source or lives in the frame's texture store. A null texture carries 0, 0, 1, 1.
struct TextureRegion {
  GPUTextureHandle* texture = nullptr;
  float left = 0.f;
  float top = 0.f;
  float right = 1.f;
  float bottom = 1.f;
};

// The frame's texture store: handles that keep their addresses while more are appended, all
// released through the compositor at the end of the frame.
using FrameTextures = std::deque<GPUTextureHandle>;

class ILayerSource {
 public:
  virtual ~ILayerSource() = default;
  virtual TextureRegion Acquire(const LayerFrameContext& context, FrameTextures& frameTextures) = 0;
  // One region per tile for scrolling text; a single-texture source gives its one region.
  virtual std::vector<TextureRegion> AcquireStrip(const LayerFrameContext& context, FrameTextures& frameTextures);
  // A still copy of the current picture of a source that changes on its own, for the outgoing
  // scene of a crossfade; empty for every other source.
  virtual std::shared_ptr<ILayerSource> FrozenForCrossfade() const;
};
