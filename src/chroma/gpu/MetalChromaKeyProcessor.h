#pragma once
// The chroma keyer on Metal: keys one camera picture per frame (a texture, a camera pixel buffer
// or a picture in memory) into a premultiplied RGBA texture, with colour correction, the
// Auto-fill area, the mirror and optionally the beauty passes. Work is committed without
// waiting; rings of completions bound what is in flight.
#include <memory>
#include <string>

#include "chroma/IChromaKeyBackend.h"
#include "chroma/gpu/MetalPersonMatte.h"
#include "platform/gpu/ShaderBlocks.h"

class MetalChromaKeyProcessor : public IChromaKeyBackend {
 public:
  MetalChromaKeyProcessor();
  ~MetalChromaKeyProcessor() override;

  bool initialize(IGPUDevice* device) override;
  bool process(const RawImage& image, const ChromaKeyParams& params) override;
  bool processPixelBuffer(void* pixelBuffer, const std::shared_ptr<void>& keepAlive,
                          const ChromaKeyParams& params) override;
  bool processTexture(const GPUTextureHandle& texture, const ChromaKeyParams& params) override;
  bool preparePersonMatte(const PersonMatteStart& start, pexon::telemetry::PersonMatteFailure& failure) override;
  std::string failure() const override;
  std::uint64_t personMatteRuns() const override;
  void advancePersonMatte() override {}
  GPUTextureHandle getOutputHandle() const override;
  int outputWidth() const override;
  int outputHeight() const override;

  // Installs a person matte from outside (replaces the current one).
  void setPersonMatte(std::shared_ptr<IPersonMatte> matte);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

namespace pexon::gpu {

// The keying kernel's parameter block. `personAlpha`: a person alpha is bound.
ChromaKeyShaderParams MakeChromaKeyShaderParams(const ChromaKeyParams& params, bool personAlpha);
// The beauty kernels' parameter block.
BeautyShaderParams MakeBeautyShaderParams(const ChromaKeyParams& params, uint32_t frame);

}  // namespace pexon::gpu
