// Lower-third bars in the compositor: bar layers of a scene, their global pictures stretched once
// per layer size, custom bar pictures from scene resources, and the bar settings of each applied
// scene.
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "composite/CompositeEngine.h"
#include "composite/sources/ImageSources.h"
#include "logging/Log.h"

namespace {
constexpr const char* kLog = "composite";
}

// Under the engine lock, reloads the global pictures and points the current and outgoing bar
// layers at freshly stretched textures. It then bumps the scene epoch, and bumps the change
// counter once the lock is released.
void CompositeEngine::reloadOverlays() {
  {
    std::unique_lock lock(m_lock);
    m_barProvider.reloadOverlays();
    // The cache is cleared first so that layers get textures stretched from the new pictures, not
    // cached ones from the old files.
    m_globalBarTextures.clear();
    attachGlobalBars(m_layers);
    attachGlobalBars(m_outgoingLayers);
    ++m_sceneEpoch;
  }
  m_changeCounter.fetch_add(1, std::memory_order_acq_rel);
}

// Only the first lower-third layer with a placement sets the bar, and an unknown variant shows
// both. A scene without such a layer hides the bar, using the default timeline's mode and motions.
void CompositeEngine::applySceneBar(const SceneData& scene) {
  for (const SceneLayer& layer : scene.layers) {
    if (!layer.isLowerThird || !layer.hasPlacement) continue;
    const auto content = LowerThirdBarProvider::ContentNamed(layer.variant);
    m_barProvider.onSceneChange(true, content.value_or(LowerThirdBarProvider::Both),
                                LowerThirdBarProvider::ModeNamed(layer.mode), LowerThirdBarProvider::BarPhase(layer.enter),
                                LowerThirdBarProvider::BarPhase(layer.exit));
    return;
  }
  const LowerThirdBarProvider::Timeline none = DefaultBarTimeline();
  m_barProvider.onSceneChange(false, std::nullopt, none.mode, none.enter, none.exit);
}

cv::Mat CompositeEngine::loadCustomBarImage(const BarResource& resource) const {
  // An empty extension falls back to png, and an empty resolved path means no picture.
  const std::string extension = resource.resourceExt.empty() ? std::string("png") : resource.resourceExt;
  // The resource path check keeps the hash and the extension to one name inside the resource folder.
  const std::wstring path = getResourcePath(resource.resourceHash, extension, false, 0);
  if (path.empty()) return {};
  return LowerThirdBarProvider::loadBarImage(std::filesystem::path(path));
}

AssetLayer CompositeEngine::buildLowerThirdBarLayer(const SceneLayer& layer, const LowerThirdBarSpec& spec) {
  AssetLayer asset;
  asset.z = layer.zIndex;
  asset.layerId = layer.layerId;
  asset.x = layer.x;
  asset.y = layer.y;
  asset.width = layer.width;
  asset.height = layer.height;
  asset.fit = 2;
  asset.bar = spec;
  if (spec.customBar) {
    const cv::Mat image = loadCustomBarImage(*spec.customBar);
    // A missing custom picture returns the layer with no picture or source set.
    if (image.empty()) {
      PEXON_WARN(kLog, "Lower-third bar: custom-branding PNG missing (hash='{}'); not shown",
                 spec.customBar->resourceHash);
      return asset;
    }
    // The custom picture is stretched once to the layer's own size.
    asset.picture = pexon::composite::StretchedTo(image, asset.width, asset.height);
    asset.source = std::make_shared<ImageSource>(asset.picture);
  }
  return asset;
}

const CompositeEngine::GlobalBarTexture* CompositeEngine::globalBarTexture(const std::string& name, int32_t width,
                                                                          int32_t height) {
  // The cache key is name and size, such as "lower_third_text.png|1920x200", so layers of one size
  // share one stretched picture and image source.
  const std::string key = fmt::format("{}|{}x{}", name, width, height);
  if (auto it = m_globalBarTextures.find(key); it != m_globalBarTextures.end()) return &it->second;
  const cv::Mat* bar = m_barProvider.GlobalBar(name);
  if (!bar) {
    PEXON_WARN(kLog, "Lower-third bar: global bar '{}' is not loaded; not shown", name);
    return nullptr;
  }
  GlobalBarTexture texture;
  texture.picture = pexon::composite::StretchedTo(*bar, width, height);
  texture.source = std::make_shared<ImageSource>(texture.picture);
  // The returned pointer refers into the cache that reloadOverlays clears.
  return &m_globalBarTextures.emplace(key, std::move(texture)).first->second;
}

void CompositeEngine::attachGlobalBars(std::vector<AssetLayer>& layers) {
  for (AssetLayer& layer : layers) {
    // Non-bar layers, custom bars and bars without a global name are skipped. A global bar that is
    // not loaded clears the layer's picture and source.
    if (!layer.bar || layer.bar->customBar || layer.bar->globalBarName.empty()) continue;
    if (const GlobalBarTexture* texture = globalBarTexture(layer.bar->globalBarName, layer.width, layer.height)) {
      layer.picture = texture->picture;
      layer.source = texture->source;
    } else {
      layer.picture.release();
      layer.source.reset();
    }
  }
}

void CompositeEngine::attachGlobalBars(LayerSet& set) {
  attachGlobalBars(set.layers);
  attachGlobalBars(set.noKeyLayers);
}
