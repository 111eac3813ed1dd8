#pragma once
// What scene sync asks of the scene documents: numbering scene requests with revisions, deciding
// whether a request may replace the latest one, preparing each request off the frame thread and
// checking at commit time that a request is still the latest and its saved slide unchanged.
//
// Scene sync reaches the documents only through this interface: in the engine it is the scene
// documents themselves (EngineSceneDocuments); tests script it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "presentation/SceneData.h"
#include "scene/SceneDocuments.h"

namespace pexon::platform {
class Clock;
}

namespace pexon::sync {

// Revision 0 with `accepted` false: the request was refused.
struct QueuedRequest {
  std::uint64_t revision = 0;
  bool accepted = false;
};

// The latest requested scene and the revision counter, taken together.
struct RequestedScene {
  SceneData scene;
  std::uint64_t revision = 0;
};

class SceneRequests {
 public:
  // A prepared scene with the pages it holds (empty when it needs none); may run on any thread.
  using Prepared =
      std::function<void(const SceneData& scene, std::shared_ptr<const void> pages, std::uint64_t revision)>;
  // A request that could not be prepared.
  using Failed = std::function<void(const std::string& error, std::uint64_t revision)>;
  using Factory = std::function<std::unique_ptr<SceneRequests>(Prepared, Failed, pexon::platform::Clock&)>;

  virtual ~SceneRequests() = default;

  virtual QueuedRequest Queue(const SceneData& scene) = 0;
  // Only while the latest scene has this scene's presentation id and slide id.
  virtual QueuedRequest QueueIfCurrent(const SceneData& scene) = 0;
  // Only while the revision counter still equals `revision`.
  virtual bool QueueIfRevision(std::uint64_t revision, const SceneData& scene) = 0;
  // Only while the latest scene has exactly this presentation id and slide id.
  virtual bool QueueIfScene(const std::string& presentationId, const std::string& slideId,
                            const SceneData& scene) = 0;
  // Only while the latest scene has this presentation id.
  virtual bool QueueIfPresentation(const std::string& presentationId, const SceneData& scene) = 0;
  // Queues the saved version of the scene's slide while the latest scene still names it.
  virtual bool QueueSaved(const SceneData& scene) = 0;
  // Prepares the latest scene again under the same revision; false when it is no longer current.
  virtual bool Retry(std::uint64_t revision) = 0;
  // Not stopped and `revision` is the newest accepted request.
  virtual bool Current(std::uint64_t revision) const = 0;
  virtual RequestedScene Snapshot() const = 0;
  virtual std::string SceneID() const = 0;
  virtual std::string PresentationID() const = 0;
  // True for a scene without slide id; otherwise the saved slide exists and equals the scene.
  virtual bool Canonical(const SceneData& scene) const = 0;
  // Runs `action` only while the request is the latest and its saved slide equals the scene;
  // throws otherwise (pexon::documents::SceneChanged when the saved slide changed).
  virtual void Commit(const SceneData& scene, std::uint64_t revision, const std::function<void()>& action) = 0;
};

// Makes pexon::documents::SceneDocuments, which starts the "document-scene" thread.
SceneRequests::Factory EngineSceneDocuments();

}  // namespace pexon::sync
