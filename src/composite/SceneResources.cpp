/*
 * Finds and reads resource files kept in per-hash folders under the resources root: it checks path
 * components, parses metadata.json, names page and content files, converts decoded images to 8-bit
 * BGRA, and loads text tiles. loadAssetFromDisk reads the metadata first, so its multipage flag
 * and final format replace the caller's. It then resolves the file with getResourcePath and
 * decodes it with loadAssetFromPath, which refuses video extensions and uses m_imageLoader when
 * one is set. loadTextTilesFromDisk compares the metadata with the layer's tile list only to warn.
 * It then loads the tiles in order and stops at the first bad one, leaving the output empty.
 */
#include "composite/SceneResources.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "composite/CompositeEngine.h"
#include "composite/DocumentPages.h"
#include "composite/Premultiply.h"
#include "pixels/ImageFile.h"
#include "logging/Log.h"
#include "platform/Paths.h"
#include "session/SessionConfig.h"
#include "util/BoundedJson.h"

namespace fs = std::filesystem;

namespace pexon::composite {

namespace {

constexpr const char* kLog = "composite";

// The resources folder, or empty when there is no storage folder (or it is misconfigured).
fs::path ResourcesRoot() {
  // Any exception gives an empty root, which callers treat as having no storage folder.
  try {
    return pexon::getPexonResourcesPath();
  } catch (const std::exception&) {
    return {};
  }
}

// An error while checking counts as the file being absent.
bool FileExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

// Returns true when the part is refused, after logging what was refused.
bool RefuseUnsafe(const std::string& part, const char* what) {
  if (IsSafePathComponent(part)) return false;
  PEXON_ERROR(kLog, "Refusing {} '{}': it is not one file name inside the Resources folder", what, part);
  return true;
}

}  // namespace

// Accepts exactly one path component: it rejects empty, "." and "..", and any part containing a
// slash, backslash or NUL. For example, "a..b" passes and "a/b" does not.
bool IsSafePathComponent(const std::string& part) {
  if (part.empty() || part == "." || part == "..") return false;
  for (char c : part) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

// Empty when the hash is refused or there is no resources root.
fs::path ResourceFolder(const std::string& resourceHash, const char* what) {
  if (RefuseUnsafe(resourceHash, what)) return {};
  const fs::path root = ResourcesRoot();
  if (root.empty()) return {};
  return root / resourceHash;
}

// Pages are padded to two digits: page 3 gives "page-03.png", and page 120 gives "page-120.png".
std::string PageFileName(int32_t page) {
  char name[32];
  std::snprintf(name, sizeof name, "page-%02d.png", int(page));
  return name;
}

// present stays false when there is no root, the hash is refused, the file is missing or cannot be
// opened, or reading the top-level fields throws.
AssetMetadata ReadMetadataFromDisk(const std::string& resourceHash) {
  AssetMetadata meta;
  if (ResourcesRoot().empty()) return meta;
  const fs::path folder = ResourceFolder(resourceHash, "resource hash");
  if (folder.empty()) return meta;
  const fs::path path = folder / "metadata.json";
  if (!FileExists(path)) return meta;

  std::ifstream file(path, std::ios::binary);
  if (!file) {
    PEXON_ERROR(kLog, "Failed to open metadata.json: {}", path.string());
    return meta;
  }
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  file.close();

  try {
    const nlohmann::json root = pexon::util::ParseBoundedJson(text);
    meta.isMultipage = root.value("is_multipage", false);
    meta.pageCount = root.value("page_count", int32_t{0});
    meta.finalFormat = root.value("final_format", std::string());
    meta.present = true;

    if (root.is_object()) {
      auto tt = root.find("text_tiles");
      if (tt != root.end() && tt->is_object()) {
        const int64_t tileCount = tt->value("tile_count", int64_t{0});
        auto tiles = tt->find("tiles");
        // Tiles are considered only when tile_count is at least 2 and tiles is an array. Entries
        // with no file or with a non-positive size are dropped, and tilesValid needs the kept
        // count to equal tile_count; 3 declared with one bad entry keeps 2 and is invalid.
        if (tileCount >= 2 && tiles != tt->end() && tiles->is_array()) {
          meta.axis = tt->value("axis", std::string());
          meta.tileMaxPx = tt->value("tile_max_px", int32_t{0});
          for (const nlohmann::json& entry : *tiles) {
            TextTileMeta tile;
            tile.file = entry.value("file", std::string());
            tile.w = entry.value("w", int32_t{0});
            tile.h = entry.value("h", int32_t{0});
            if (tile.w > 0 && tile.h > 0 && !tile.file.empty()) meta.tiles.push_back(std::move(tile));
          }
          meta.tilesValid = int64_t(meta.tiles.size()) == tileCount;
        }
      }
    }
  } catch (const std::exception& e) {
    PEXON_ERROR(kLog, "Error parsing metadata.json: {}", e.what());
  }
  return meta;
}

}  // namespace pexon::composite

namespace pexon::image {

// 16-bit pixels are divided by 257, so 65535 becomes 255; any other depth except 8-bit fails. Four
// channels pass through unchanged; three and one channels become BGRA.
bool ToCompositorPixels(const cv::Mat& source, cv::Mat& out) {
  cv::Mat work = source;
  if (work.depth() == CV_16U) {
    cv::Mat narrowed;
    work.convertTo(narrowed, CV_8U, 1.0 / 257.0, 0.0);
    work = narrowed;
  }
  if (work.depth() != CV_8U) return false;
  switch (work.channels()) {
    case 4:
      out = work;
      return true;
    case 3:
      cv::cvtColor(work, out, cv::COLOR_BGR2BGRA);
      return true;
    case 1:
      cv::cvtColor(work, out, cv::COLOR_GRAY2BGRA);
      return true;
    default:
      return false;
  }
}

}  // namespace pexon::image

// ---------------------------------------------------------------------------------------------
// The engine's resource loading

using pexon::composite::AssetMetadata;
using pexon::composite::IsSafePathComponent;
using pexon::composite::ReadMetadataFromDisk;

namespace {

constexpr const char* kLog = "composite";

bool IsVideoExtensionW(const std::wstring& ext) {
  return CompositeEngine::IsVideoFormat(SessionConfigLoader::WideToUtf8(ext));
}

}  // namespace

// The match is exact and case-sensitive, so "MP4" is not counted as video.
bool CompositeEngine::IsVideoFormat(const std::string& extension) {
  for (const char* video : {"mp4", "webm", "avi", "mov", "mkv"}) {
    if (extension == video) return true;
  }
  return false;
}

// Returns an empty string on any failure. Multipage resources map to a page file, and to nothing
// while the document is retained; others map to "content." plus the extension.
std::wstring CompositeEngine::getResourcePath(const std::string& resourceHash, const std::string& extension,
                                              bool multipage, int32_t page) {
  fs::path root;
  try {
    root = pexon::getPexonResourcesPath();
  } catch (const std::exception&) {
  }
  if (root.empty()) {
    PEXON_ERROR(kLog, "ERROR: Could not get AppData path");
    return {};
  }
  const fs::path folder = pexon::composite::ResourceFolder(resourceHash, "resource hash");
  if (folder.empty()) return {};

  std::string name;
  if (multipage) {
    if (pexon::composite::DocumentIsRetained(resourceHash)) return {};
    name = pexon::composite::PageFileName(page);
  } else {
    name = "content." + extension;
    // The extension joins the file name; it may not carry a path of its own.
    if (extension.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
      PEXON_ERROR(kLog, "Refusing resource extension '{}': it is not part of one file name inside the Resources folder",
                  extension);
      return {};
    }
  }
  const fs::path path = folder / name;
  std::error_code ec;
  // The path is returned only if the file exists now.
  if (!fs::exists(path, ec) || ec) {
    PEXON_ERROR(kLog, "File not found: {}", path.string());
    return {};
  }
  return SessionConfigLoader::Utf8ToWide(path.string());
}

bool CompositeEngine::loadAssetFromDisk(const std::string& resourceHash, const std::string& extension,
                                        bool multipage, int32_t page, cv::Mat& out) const {
  const AssetMetadata meta = ReadMetadataFromDisk(resourceHash);
  std::string ext = extension;
  bool isMultipage = multipage;
  if (meta.present) {
    isMultipage = meta.isMultipage;
    if (!meta.finalFormat.empty()) ext = meta.finalFormat;
  }
  const std::wstring path = getResourcePath(resourceHash, ext, isMultipage, page);
  if (path.empty()) return false;
  // The video check uses the extension after metadata has had its say, so metadata can turn a call
  // into a refusal.
  if (IsVideoFormat(ext)) {
    PEXON_ERROR(kLog, "ERROR: loadAssetFromDisk() called for video file: {}", SessionConfigLoader::WideToUtf8(path));
    PEXON_ERROR(kLog, "Videos should be handled by MediaSource, not loadAssetFromDisk()");
    return false;
  }
  return loadAssetFromPath(path, out);
}

bool CompositeEngine::loadAssetFromPath(const std::wstring& path, cv::Mat& out) const {
  if (path.empty()) return false;
  const std::string narrow = SessionConfigLoader::WideToUtf8(path);
  const size_t dot = path.rfind(L'.');
  const std::wstring ext = dot == std::wstring::npos ? std::wstring() : path.substr(dot + 1);
  // The extension is whatever follows the last dot of the whole path.
  if (IsVideoExtensionW(ext)) {
    PEXON_ERROR(kLog, "ERROR: loadAssetFromPath() called for video file: {}", narrow);
    return false;
  }
  // An injected loader replaces decoding, conversion and premultiplying entirely.
  if (m_imageLoader) return m_imageLoader(path, out);

  try {
    const cv::Mat decoded = pexon::image::ReadImageFile(std::filesystem::path(path), pexon::image::ReadAs::AsStored);
    if (decoded.empty()) {
      PEXON_ERROR(kLog, "Failed to read image: {}", narrow);
      return false;
    }
    cv::Mat pixels;
    if (!pexon::image::ToCompositorPixels(decoded, pixels)) {
      PEXON_ERROR(kLog, "Unsupported image pixels: {} (depth {}, {} channels)", narrow, decoded.depth(),
                  decoded.channels());
      return false;
    }
    // Pictures with their own alpha carry it straight; the compositor blends premultiplied.
    if (decoded.channels() == 4) pexon::composite::PremultiplyAlpha(pixels);
    out = pixels;
    return true;
  } catch (const cv::Exception& e) {
    PEXON_ERROR(kLog, "OpenCV error while loading image: {} ({})", narrow, e.what());
  } catch (const std::exception& e) {
    PEXON_ERROR(kLog, "Error while loading image: {} ({})", narrow, e.what());
  }
  return false;
}

bool CompositeEngine::loadTextTilesFromDisk(const SceneLayer& layer, std::vector<cv::Mat>& out) const {
  out.clear();
  if (layer.tiles.empty()) return false;
  fs::path root;
  try {
    root = pexon::getPexonResourcesPath();
  } catch (const std::exception&) {
  }
  if (root.empty()) {
    PEXON_ERROR(kLog, "loadTextTilesFromDisk: no resources path (layer={})", layer.layerId);
    return false;
  }
  const fs::path folder = pexon::composite::ResourceFolder(layer.resourceHash, "resource hash");
  if (folder.empty()) return false;

  const AssetMetadata meta = ReadMetadataFromDisk(layer.resourceHash);
  // Disagreement between the metadata and the layer's tiles only logs a warning; the layer's list
  // is what gets loaded.
  if (meta.tilesValid) {
    if (meta.tiles.size() != layer.tiles.size()) {
      PEXON_WARN(kLog, "loadTextTilesFromDisk: tile-count skew metadata={} manifest={} (layer={})", meta.tiles.size(),
                 layer.tiles.size(), layer.layerId);
    }
    if (meta.tileMaxPx != 0 && meta.tileMaxPx != pexon::composite::kTextTileMaxPx) {
      PEXON_WARN(kLog, "loadTextTilesFromDisk: tile_max_px mismatch metadata={} engine={} (layer={})", meta.tileMaxPx,
                 pexon::composite::kTextTileMaxPx, layer.layerId);
    }
  }

  out.reserve(layer.tiles.size());
  for (const TextTile& tile : layer.tiles) {
    // One unsafe tile name fails the whole load and clears the tiles already read.
    if (!IsSafePathComponent(tile.file)) {
      PEXON_ERROR(kLog, "Refusing text tile '{}': it is not one file name inside the Resources folder (layer={})",
                  tile.file, layer.layerId);
      out.clear();
      return false;
    }
    const fs::path path = folder / tile.file;
    std::error_code ec;
    if (!fs::exists(path, ec) || ec) {
      PEXON_WARN(kLog,
                 "loadTextTilesFromDisk: missing tile '{}' (layer={}); aborting tiled load -> single-texture fallback",
                 tile.file, layer.layerId);
      out.clear();
      return false;
    }
    cv::Mat picture;
    if (!loadAssetFromPath(SessionConfigLoader::Utf8ToWide(path.string()), picture) || picture.empty()) {
      PEXON_WARN(kLog, "loadTextTilesFromDisk: unreadable tile '{}' (layer={})", tile.file, layer.layerId);
      out.clear();
      return false;
    }
    out.push_back(std::move(picture));
  }
  return true;
}
