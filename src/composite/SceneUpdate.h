#pragma once
// The working state of one scene update, shared by its preparation half (SceneApplication.cpp) and
// its commit (SceneCommit.cpp). Internal to the compositor.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "composite/CompositeEngine.h"

struct CompositeEngine::SceneUpdate {
  explicit SceneUpdate(const SceneData& s) : scene(s) {}

  const SceneData& scene;
  std::chrono::steady_clock::time_point startTime;
  std::chrono::steady_clock::time_point revealTime;
  uint64_t cacheGeneration = 0;
  bool sceneChanged = false;
  bool presentationChanged = false;
  bool sameContent = false;
  // Still copies of the shown live layers' pictures by layer id, for the outgoing scene.
  std::map<std::string, std::shared_ptr<ILayerSource>> frozenPictures;
  std::vector<AssetLayer> newLayers;      // sorted by z before the commit
  std::vector<PreparedLayer> readyLayers;  // cached first, then the newly prepared
  std::vector<PreparedLayer> newlyPrepared;
  std::vector<const SceneLayer*> videoLayers;
  std::vector<const SceneLayer*> captureLayers;
  std::optional<std::vector<MonitorInfo>> monitors;  // the display list, read once when needed
  // The capture of each capture layer by layer id (empty when it has none).
  std::map<std::string, std::shared_ptr<ICaptureSource>> newCaptureSources;
  std::vector<VideoOpenQueue::Request> wantedRequests;
  std::map<std::string, std::shared_ptr<pexon::video::HWFrameHandle>> newFrameSlots;
  std::map<std::string, std::unique_ptr<VideoSource>> newVideos;
  std::vector<std::unique_ptr<VideoSource>> closeList;
  bool ran = false;
  uint32_t result = 0;
};

namespace pexon::composite {

// A layer's shown file: file type ":" resource hash for a non-camera layer with a resource that is
// not generated; empty otherwise.
std::string ShownFileOf(const SceneLayer& layer);
// resource hash ":" page ":" clip.
std::string VideoStepOf(const SceneLayer& layer);
// A document page whose video clip is shown.
inline bool IsPageClip(const SceneLayer& layer) { return layer.isMultipage && layer.currentClip >= 1; }

}  // namespace pexon::composite
