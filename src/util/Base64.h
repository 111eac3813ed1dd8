#pragma once
// Standard Base64 (RFC 4648, section 4): "=" padding, no line breaks.
#include <cstdint>
#include <string>
#include <vector>

namespace pexon {

std::string Base64Encode(const std::vector<std::uint8_t>& bytes);

}  // namespace pexon
