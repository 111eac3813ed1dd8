#pragma once
// Clean-up of what an interrupted write leaves behind.
#include <cstddef>
#include <filesystem>

namespace pexon::util {

// Removes the temporaries that a write of `file` interrupted by a crash leaves beside it:
// "<name>.tmp" and any "<name>.tmp..." (regular files only). Each removal is logged; returns how
// many were removed. Never throws.
std::size_t RemoveLeftoverTemporaries(const std::filesystem::path& file);

}  // namespace pexon::util
