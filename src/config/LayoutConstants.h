#pragma once
// Layout constants shared by the template configuration, the manifest mapper and the compositor.

namespace pexon::layout {

// Anchor padding of a position preset, in canvas pixels, when the template gives none.
inline constexpr int kDefaultAnchorPadding = 40;

}  // namespace pexon::layout

// The largest edge of one pre-rendered text tile, in pixels (renderer and engine agree on it).
inline constexpr int kTextTileMaxPx = 8192;
