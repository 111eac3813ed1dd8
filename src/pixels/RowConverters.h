#pragma once
// Per-row pixel converters of the camera path.
#include <cstdint>

namespace pexon::frame {

// B, G, R bytes to B, G, R, 255. Never reads past the source row.
void ConvertBgr24RowToBgra(const std::uint8_t* source, std::uint8_t* destination, int count);
// Exchanges bytes 0 and 2 of every 4-byte pixel; byte 1 and alpha stay.
void SwapBgraToRgbaRow(const std::uint8_t* source, std::uint8_t* destination, int count);

}  // namespace pexon::frame
