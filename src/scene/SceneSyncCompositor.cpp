// The frame tick's scene step on the compositor. Kept apart so that code using scene sync without
// a compositor does not link the compositor's scene update.
#include "composite/CompositeEngine.h"
#include "scene/PreloadManager.h"
#include "scene/SceneSync.h"

namespace pexon::sync {

bool SceneSync::ProcessPendingScene(CompositeEngine& engine, const SceneShown& shown) {
  return ProcessPendingScene(
      [&engine](const SceneData& scene, const CommitScheduler& schedule) -> unsigned {
        return engine.updateAssets(scene, [&schedule](std::function<void()> commit) { schedule(commit); });
      },
      shown);
}

bool SceneSync::ProcessPendingScene(CompositeEngine& engine, PreloadManager* preload) {
  if (preload == nullptr) return ProcessPendingScene(engine, SceneShown());
  return ProcessPendingScene(engine, [preload](const std::string& presentationId, const std::string& slideId) {
    preload->onSceneChanged(presentationId, slideId);
  });
}

}  // namespace pexon::sync
