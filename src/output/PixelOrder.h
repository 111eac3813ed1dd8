#pragma once
#include <cstdint>

namespace pexon {

// Byte order of 4-byte pixels handed to the recorder and the virtual camera.
enum class PixelOrder : std::int32_t {
  Bgra = 0,  // B, G, R, A in memory
  Rgba = 1,  // R, G, B, A in memory
};

}  // namespace pexon
