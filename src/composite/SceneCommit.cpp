// Scene commit: the second half of a scene update, swapping the layer set under the exclusive lock.
//
// Crossfades, video hand-over and lower-third bars join the commit with the layer kinds and
// animations they belong to; until then a commit swaps the layers directly.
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

  // 5: the paused memory of the new scene.
  auto paused = m_pausedByScene.find(scene.id);
  const bool restorePaused = paused != m_pausedByScene.end() && paused->second;

  // 6.
  for (const PreparedLayer& p : update.newlyPrepared) cachePreparedLayer(lock, p);

  // 9: no capture of this scene is bound yet.
  m_captureSourcesByLayer.clear();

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

  if (restorePaused) PEXON_INFO("composite", "Scene {} restored in paused state", scene.id);

  // 19-20: the new layers and the flags derived from them.
  replaceLayerSetLocked(LayerSet::Of(std::move(update.newLayers)));
}
