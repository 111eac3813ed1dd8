// Scene commit: the second half of a scene update. Under the exclusive lock it lets running
// marquees continue, sets up the crossfade from the shown layers, swaps the layer set and tells
// the lower-third bar about the new scene.
#include <mutex>

#include "composite/SceneUpdate.h"
#include "composite/sources/LiveSources.h"
#include "logging/Log.h"
#include "capture/CaptureStats.h"

using pexon::composite::IsPageClip;
using pexon::composite::ShownFileOf;
using pexon::composite::VideoStepOf;

void CompositeEngine::commitSceneUpdate(SceneUpdate& update) {
  update.ran = true;
  std::unique_lock lock(m_lock);
  const SceneData& scene = update.scene;

  // 2: pictures prepared before a cache clear or an invalidation of their resource are stale.
  bool valid = update.cacheGeneration >= m_imageCache.clearGeneration();
  for (const PreparedLayer& p : update.readyLayers) {
    if (!valid) break;
    if (!m_imageCache.unchangedSince(p.layer.cacheKey(), update.cacheGeneration)) valid = false;
    if (p.layer.hasCountdown) {
      const std::string glyphResource =
          p.layer.glyphResourceHash.empty() ? std::string() : p.layer.glyphResourceHash + "_glyph";
      if (!m_imageCache.unchangedSince(glyphResource, update.cacheGeneration)) valid = false;
    }
  }
  if (!valid) {
    PEXON_INFO("composite", "Image preparation invalidated; scene intent needs a fresh attempt (scene={})", scene.id);
    update.result = 1;
    return;
  }

  // 3: a new layer showing a running marquee takes it over.
  continueMarquees(update.newLayers);

  // 4: the shown layers fade out over the new ones, with live pictures frozen and bars held where
  // they stand.
  if (update.presentationChanged) {
    m_outgoingLayers.layers.clear();
    m_outgoingLayers.noKeyLayers.clear();
    m_transition.Reset();
  } else if (!update.sameContent) {
    std::vector<AssetLayer> outgoing = m_layers.layers;
    const LowerThirdBarProvider::BarAnim bar = m_barProvider.CurrentBarAnim();
    for (AssetLayer& layer : outgoing) {
      if (layer.bar) layer.barAnimOverride = bar;
      if (auto frozen = update.frozenPictures.find(layer.layerId); frozen != update.frozenPictures.end()) {
        layer.source = frozen->second;
      }
    }
    m_outgoingLayers = LayerSet::Of(std::move(outgoing));
    update.frozenPictures.clear();
    m_transition.Trigger();
  }

  // 5: the paused memory of the new scene.
  auto paused = m_pausedByScene.find(scene.id);
  const bool restorePaused = paused != m_pausedByScene.end() && paused->second;

  // 6.
  for (const PreparedLayer& p : update.newlyPrepared) cachePreparedLayer(lock, p);

  // 7-9: open videos serve the new layers where they can; the others close. The capture layers
  // find their captures by layer id from now on.
  carryOverVideos(update, restorePaused);
  m_captureSourcesByLayer.clear();
  for (const auto& [layerId, source] : update.newCaptureSources) m_captureSourcesByLayer[layerId] = source;

  // 10: the shown scene and what a later update compares with.
  m_sceneId = scene.id;
  m_presentationId = scene.presentationId;
  m_shownFiles.clear();
  m_videoSteps.clear();
  for (const SceneLayer& layer : scene.layers) {
    if (!layer.hasPlacement) continue;
    if (!layer.generated) {
      if (std::string file = ShownFileOf(layer); !file.empty()) m_shownFiles[layer.layerId] = std::move(file);
    }
    if (IsPageClip(layer)) m_videoSteps[layer.layerId] = VideoStepOf(layer);
  }

  // 11.
  m_appliedFrameSequence = pexon::frame::GetLastFrameProcessed();
  m_settled = false;
  m_renderRevision.fetch_add(1, std::memory_order_acq_rel);
  ++m_sceneEpoch;
  m_templateId = scene.templateName;

  // 12.
  applySceneBar(scene);

  // 13-16: loop settings, start or pause the videos carried over, and open the others.
  startSceneVideos(update, restorePaused);

  if (restorePaused) PEXON_INFO("composite", "Scene {} restored in paused state", scene.id);

  // 18: global bar pictures for the new bar layers.
  attachGlobalBars(update.newLayers);

  // 19-20: the new layers and the flags derived from them.
  replaceLayerSetLocked(LayerSet::Of(std::move(update.newLayers)));

  // 21.
  closeVideosInBackground(std::move(update.closeList));
}
