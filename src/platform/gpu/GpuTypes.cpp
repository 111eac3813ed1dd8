/*
 * Maps a readback loss reason to its report name; `kReadbackDelivered` and any unknown value give
 * "none".
 */
#include "platform/gpu/GpuTypes.h"

namespace pexon::gpu {

const char* ReadbackLossName(ReadbackLoss loss) {
  switch (loss) {
    case kReadbackRingFull: return "ring_full";
    case kReadbackNotQueued: return "not_queued";
    case kReadbackRebuilt: return "rebuilt";
    case kReadbackUnreadable: return "unreadable";
    default: return "none";
  }
}

}  // namespace pexon::gpu
