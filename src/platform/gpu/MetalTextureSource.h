#pragma once

namespace pexon::gpu {

// Implemented by a capture source that keeps its pictures as GPU textures: the newest texture,
// without passing a reference; null while the source has none.
class MetalTextureSource {
 public:
  virtual ~MetalTextureSource() = default;
  virtual void* getLatestMetalTexture() const = 0;
};

}  // namespace pexon::gpu
