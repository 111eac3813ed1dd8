// Asset preloading: the pictures of a slide that is not shown yet are prepared into the image cache,
// and its video files read ahead, on the preload thread. Preloading never disturbs the shown scene:
// it backs off while video files open, release or reveal, and drops its results when the asset
// epoch moved while it worked.
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "composite/CompositeEngine.h"
#include "composite/VideoReveal.h"
#include "logging/Log.h"
#include "session/SessionConfig.h"

namespace {

constexpr const char* kLog = "composite";

bool IsCaptureType(const std::string& fileType) { return fileType == "screen" || fileType == "window"; }

}  // namespace

bool CompositeEngine::preloadAssets(const SceneData& scene, const std::function<bool()>& keepGoing) {
  uint64_t epoch = 0;
  {
    std::shared_lock lock(m_lock);
    if (m_releasesInProgress.load(std::memory_order_acquire) != 0) return false;
    epoch = m_assetEpoch.load(std::memory_order_acquire);
  }

  // Nothing on screen is opening, releasing or revealing a video, and nothing was released since
  // the start.
  auto quiet = [this, &keepGoing, epoch]() {
    if (keepGoing && !keepGoing()) return false;
    if (m_videoOpener->Busy()) return false;
    std::shared_lock lock(m_lock);
    if (m_assetEpoch.load(std::memory_order_acquire) != epoch) return false;
    const int64_t now = VideoReveal::SteadyNowNs();
    for (const AssetLayer& layer : m_layers.layers) {
      if (layer.reveal && layer.reveal->WaitingForFrame() && layer.reveal->Animating(now)) return false;
    }
    return true;
  };

  bool result = true;
  // Every started task is awaited before this returns, on every path: the futures of std::async
  // wait for their tasks when they are destroyed, and the loop below drains them in order.
  std::vector<std::future<std::optional<PreparedLayer>>> tasks;
  std::vector<PreparedLayer> finished;
  bool stopped = false;
  for (const SceneLayer& layer : scene.layers) {
    if (keepGoing && !keepGoing()) {
      stopped = true;
      break;
    }
    if (layer.kind == LayerType::Webcam || IsCaptureType(layer.fileType) || layer.resourceHash.empty()) continue;
    if (isVideoLayer(layer)) {
      if (!quiet()) {
        result = false;
        continue;
      }
      std::wstring path = layer.assetPath;
      if (path.empty()) path = getResourcePath(layer.resourceHash, layer.resourceExt, layer.isMultipage, layer.currentPage);
      if (path.empty()) continue;
      if (!m_filePrefetch.Prefetch(SessionConfigLoader::WideToUtf8(path), quiet)) result = result && quiet();
      continue;
    }
    if (findPreparedLayer(layer)) continue;
    tasks.push_back(std::async(std::launch::async, [this, copy = layer, keepGoing]() {
      return loadPreparedLayer(copy, copy.assetPath, keepGoing);
    }));
  }

  for (auto& task : tasks) {
    try {
      std::optional<PreparedLayer> prepared = task.get();
      if (prepared) finished.push_back(std::move(*prepared));
    } catch (const std::exception& e) {
      PEXON_ERROR(kLog, "Exception preparing preloaded image: {}", e.what());
    } catch (...) {
      PEXON_ERROR(kLog, "Exception preparing preloaded image: {}", "unknown error");
    }
  }
  if (stopped) return false;
  if (keepGoing && !keepGoing()) return false;

  if (!finished.empty()) {
    std::unique_lock lock(m_lock);
    if (m_assetEpoch.load(std::memory_order_acquire) != epoch) return false;
    for (const PreparedLayer& prepared : finished) cachePreparedLayer(lock, prepared);
  }
  logImageCacheUsage(scene.id, true);
  return result;
}

void CompositeEngine::evictAssets(const SceneData& scene) {
  std::unique_lock lock(m_lock);
  for (const SceneLayer& layer : scene.layers) {
    if (layer.kind == LayerType::Webcam || layer.resourceHash.empty()) continue;
    m_imageCache.eraseResource(layer.cacheKey());
    if (layer.hasCountdown) {
      m_imageCache.eraseResource(layer.glyphResourceHash.empty() ? std::string() : layer.glyphResourceHash + "_glyph");
    }
  }
}
