#pragma once
#include <cstdint>

namespace pexon::soft {
class Surface;
}

namespace pexon_preview {

// One lent pool surface, as the frame callback receives it.
struct FrameReady {
  pexon::soft::Surface* surface = nullptr;  // owned by the pool; valid while lent
  uint64_t generation = 0;                  // the pool generation at lending
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t frame_seq = 0;        // the engine's publish sequence; the key for giving it back
  double published_at_us = 0;    // wall clock of the delivering wake, microseconds since the epoch
};

}  // namespace pexon_preview
