/*
 * Opens the Metal engine GPU; its constructor's GpuUnavailable reaches the caller.
 */
#include "main/factories/EngineGpu.h"
#include "main/factories/MetalEngineGpu.h"

namespace pexon::gpu {

std::unique_ptr<EngineGpu> OpenEngineGpu() { return std::make_unique<MetalEngineGpu>(); }

}  // namespace pexon::gpu
