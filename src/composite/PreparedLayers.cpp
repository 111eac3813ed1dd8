// Preparing picture layers for the compositor and keeping them in the prepared-image cache.
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "composite/CompositeEngine.h"
#include "composite/DocumentPages.h"
#include "composite/SceneResources.h"
#include "logging/Log.h"

namespace {

constexpr const char* kLog = "composite";

pexon::image::ImagePreparation PreparationFor(const SceneLayer& layer, int32_t outputWidth, int32_t outputHeight) {
  pexon::image::ImagePreparation p;
  // Widths or heights below 1 fall back to the output size.
  p.width = layer.width >= 1 ? layer.width : outputWidth;
  p.height = layer.height >= 1 ? layer.height : outputHeight;
  p.fit = layer.fit;
  return p;
}

// For example, cacheKey "abc" and index 2 give "abc_native#2".
std::string TileKey(const std::string& cacheKey, size_t index) { return cacheKey + "_native#" + std::to_string(index); }

std::string GlyphResource(const SceneLayer& layer) { return layer.glyphResourceHash + "_glyph"; }

std::string GlyphKey(const SceneLayer& layer) { return GlyphResource(layer) + "_native"; }

// The glyph strip is wanted only for countdown layers that name a glyph resource.
bool WantsGlyphAtlas(const SceneLayer& layer) { return layer.hasCountdown && !layer.glyphResourceHash.empty(); }

}  // namespace

// The size is read through relaxed atomic loads, without taking the engine lock.
pexon::image::ImagePreparation CompositeEngine::imagePreparation(const SceneLayer& layer) const {
  return PreparationFor(layer, m_width.load(std::memory_order_relaxed), m_height.load(std::memory_order_relaxed));
}

// Reads from disk without touching the cache; callers store the result with cachePreparedLayer
// under the exclusive lock. Returns nullopt when cancelled, when loading fails, or when a needed
// document page cannot be had.
std::optional<CompositeEngine::PreparedLayer> CompositeEngine::loadPreparedLayer(
    const SceneLayer& layer, const std::wstring& givenPath, const std::function<bool()>& keepGoing) {
  // keepGoing is checked once, before any disk work; an empty function means carry on.
  if (keepGoing && !keepGoing()) return std::nullopt;

  std::wstring path = givenPath;
  std::optional<pexon::composite::DocumentPage> page;  // keeps a rendered page's file until we return
  // A retained multipage document without a given path has its current page rendered through the
  // document hooks; the returned page stays alive until this function returns.
  if (layer.isMultipage && path.empty() && pexon::composite::DocumentIsRetained(layer.resourceHash)) {
    const pexon::composite::DocumentPageHooks hooks = pexon::composite::GetDocumentPageHooks();
    if (!hooks.acquire) {
      PEXON_WARN(kLog, "Document page {} of {} cannot be rendered: no document renderer (layer={})",
                 layer.currentPage, layer.resourceHash, layer.layerId);
      return std::nullopt;
    }
    page = hooks.acquire(layer.resourceHash, layer.currentPage, false, keepGoing);
    if (!page) return std::nullopt;  // cancelled
    path = page->path;
  }

  PreparedLayer prepared;
  prepared.layer = layer;
  // Text layers come back with tiles only, with no picture and no glyph strip; if loading the
  // tiles fails, the single-picture path below is tried instead.
  if (!layer.tiles.empty() && loadTextTilesFromDisk(layer, prepared.tiles)) return prepared;

  cv::Mat picture;
  const bool loaded = path.empty()
                          ? loadAssetFromDisk(layer.resourceHash, layer.resourceExt, layer.isMultipage,
                                              layer.currentPage, picture)
                          : loadAssetFromPath(path, picture);
  if (!loaded) return std::nullopt;

  pexon::image::PreparedImage image = pexon::image::PrepareImage(picture, imagePreparation(layer));
  prepared.image = std::move(image.pixels);
  prepared.sourceSize = image.sourceSize;

  // A glyph strip that fails to load leaves the layer usable; release() empties it, so
  // cachePreparedLayer stores nothing for it.
  if (WantsGlyphAtlas(layer)) {
    const std::wstring glyphPath = !layer.glyphAtlasPath.empty()
                                       ? layer.glyphAtlasPath
                                       : getResourcePath(layer.glyphResourceHash, "png", false, 1);
    if (!loadAssetFromPath(glyphPath, prepared.glyph)) {
      PEXON_WARN(kLog, "Countdown glyph strip failed to load (layer={})", layer.layerId);
      prepared.glyph.release();
    }
  }
  return prepared;
}

// All or nothing: any missing piece returns nullopt so the caller prepares the layer again. Pieces
// found before the miss have still been moved to the front of the recency order.
std::optional<CompositeEngine::PreparedLayer> CompositeEngine::findPreparedLayer(const SceneLayer& layer) {
  std::unique_lock lock(m_lock);  // finding reorders the cache's recency
  PreparedLayer prepared;
  const std::string cacheKey = layer.cacheKey();
  if (layer.tiles.empty()) {
    // Builds the same key from the output size that cachePreparedLayer uses, so a lookup finds
    // what was stored.
    auto image = m_imageCache.find(PreparationFor(layer, m_width, m_height).key(cacheKey));
    if (!image) return std::nullopt;
    prepared.image = image->pixels;
    prepared.sourceSize = image->sourceSize;
  } else {
    prepared.tiles.reserve(layer.tiles.size());
    for (size_t i = 0; i < layer.tiles.size(); ++i) {
      auto tile = m_imageCache.find(TileKey(cacheKey, i));
      if (!tile) return std::nullopt;
      prepared.tiles.push_back(tile->pixels);
    }
  }
  if (WantsGlyphAtlas(layer)) {
    auto glyph = m_imageCache.find(GlyphKey(layer));
    if (!glyph) return std::nullopt;
    prepared.glyph = glyph->pixels;
  }
  prepared.layer = layer;
  return prepared;
}

void CompositeEngine::cachePreparedLayer(std::unique_lock<std::shared_timed_mutex>& lock,
                                         const PreparedLayer& prepared) {
  // Throws std::logic_error unless this function holds m_lock itself.
  if (!lock.owns_lock() || lock.mutex() != &m_lock) {
    throw std::logic_error("cachePreparedLayer needs the engine's exclusive lock");
  }
  const SceneLayer& layer = prepared.layer;
  const std::string cacheKey = layer.cacheKey();
  // Pictures from an image-loading override may not be cacheable; they are then used uncached.
  auto insert = [&](const std::string& key, const std::string& resource, const cv::Mat& pixels, cv::Size size) {
    try {
      m_imageCache.insert(key, resource, pexon::image::PreparedImage{pixels, size});
    } catch (const std::invalid_argument& e) {
      PEXON_WARN(kLog, "Prepared picture {} is not cached: {}", key, e.what());
    }
  };
  if (prepared.tiles.empty()) {
    if (!prepared.image.empty()) {
      // The picture and the tiles are filed under the resource cacheKey, so
      // eraseResource(cacheKey) drops them all. The glyph strip has its own resource and survives
      // that.
      insert(PreparationFor(layer, m_width, m_height).key(cacheKey), cacheKey, prepared.image, prepared.sourceSize);
    }
  } else {
    for (size_t i = 0; i < prepared.tiles.size(); ++i) {
      insert(TileKey(cacheKey, i), cacheKey, prepared.tiles[i], prepared.tiles[i].size());
    }
  }
  if (!prepared.glyph.empty()) insert(GlyphKey(layer), GlyphResource(layer), prepared.glyph, prepared.glyph.size());
}

uint64_t CompositeEngine::imageCacheBytes() const {
  std::shared_lock lock(m_lock);
  return m_imageCache.usedBytes();
}

void CompositeEngine::logImageCacheUsage(const std::string& label, bool isPreload) const {
  // Logs only when the variable is set, whatever its value.
  if (std::getenv("PEXON_IMAGE_CACHE_PROBE") == nullptr) return;
  std::shared_lock lock(m_lock);
  // original_bytes is always printed as 0.
  PEXON_INFO(kLog, "IMAGE_CACHE_PROBE {}={} original_bytes=0 prepared_bytes={} entries={}",
             isPreload ? "preload" : "scene", label, m_imageCache.usedBytes(), m_imageCache.size());
}
