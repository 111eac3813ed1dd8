#pragma once
// The resource folders that scenes draw from: "Resources/<resource hash>/" holds "metadata.json",
// the content file ("content.<ext>") or the rendered pages ("page-NN.png"), and the tiles of a
// text overlay. The compositor only reads them. Every name part that comes from a scene or a
// metadata file (resource hash, extension, tile file, glyph hash) must be one plain file name; a
// part that could lead outside the folder is refused with a log line and never opened.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace pexon::composite {

// The longest edge the engine takes for one text tile.
inline constexpr int32_t kTextTileMaxPx = 8192;

struct TextTileMeta {
  std::string file;
  int32_t w = 0;
  int32_t h = 0;
};

// What the engine reads of a resource's "metadata.json".
struct AssetMetadata {
  bool isMultipage = false;
  int32_t pageCount = 0;
  std::string finalFormat;
  bool present = false;     // the three keys above were read without error
  bool tilesValid = false;  // the kept tiles number exactly "tile_count"
  std::string axis;
  int32_t tileMaxPx = 0;
  std::vector<TextTileMeta> tiles;
};

// Reads Resources/<hash>/metadata.json. A missing file gives the defaults silently; a broken one
// logs and keeps what was read before the fault. Never throws.
AssetMetadata ReadMetadataFromDisk(const std::string& resourceHash);

// True when `part` can stand as one file name inside a folder: not empty, not "." or "..", and
// free of path separators and NUL characters.
bool IsSafePathComponent(const std::string& part);

// The resource folder for a hash, or an empty path (logged) when the hash is not one safe name or
// there is no resources folder. `what` names the caller in the log line.
std::filesystem::path ResourceFolder(const std::string& resourceHash, const char* what);

// "page-%02d.png".
std::string PageFileName(int32_t page);

}  // namespace pexon::composite

namespace pexon::image {

// Converts a decoded picture to 8-bit BGRA: 16-bit samples scale down by 1/257, BGR and gray gain
// an opaque alpha, four channels are shared with `out` without a copy. False for any other layout
// (two channels, signed or float samples). Alpha is left as it was.
bool ToCompositorPixels(const cv::Mat& source, cv::Mat& out);

}  // namespace pexon::image
