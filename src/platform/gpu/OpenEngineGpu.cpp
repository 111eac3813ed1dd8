/*
 * Names readback loss codes for logs and opens the engine's GPU backend, which here is always a
 * MetalEngineGpu.
 */
#include "platform/gpu/EngineGpu.h"
#include "platform/gpu/macos/MetalEngineGpu.h"

namespace pexon::gpu {

const char* ReadbackLossName(ReadbackLoss loss) {
  switch (loss) {
    case kReadbackRingFull: return "ring_full";
    case kReadbackNotQueued: return "not_queued";
    case kReadbackRebuilt: return "rebuilt";
    case kReadbackUnreadable: return "unreadable";
    // Any other value, including no loss, reads as "none".
    default: return "none";
  }
}

std::unique_ptr<EngineGpu> OpenEngineGpu() { return std::make_unique<MetalEngineGpu>(); }

}  // namespace pexon::gpu
