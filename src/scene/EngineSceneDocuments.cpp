// Scene sync's requests served by the scene documents.
#include <utility>

#include "scene/SceneDocuments.h"
#include "scene/SceneRequests.h"

namespace pexon::sync {

namespace {

using pexon::documents::SceneDocuments;

// Adapts SceneDocuments to the SceneRequests interface: each call is forwarded as it is, and only
// the result types are converted.
class DocumentRequests final : public SceneRequests {
 public:
  // The prepared callback is wrapped so the pages handle is moved into it; the failed callback and
  // the clock are passed straight on.
  DocumentRequests(Prepared prepared, Failed failed, pexon::platform::Clock& clock)
      : documents_(
            [prepared = std::move(prepared)](const SceneData& scene, SceneDocuments::PagesHandle pages,
                                             std::uint64_t revision) { prepared(scene, std::move(pages), revision); },
            std::move(failed), clock) {}

  QueuedRequest Queue(const SceneData& scene) override { return Of(documents_.Queue(scene)); }
  QueuedRequest QueueIfCurrent(const SceneData& scene) override { return Of(documents_.QueueIfCurrent(scene)); }
  bool QueueIfRevision(std::uint64_t revision, const SceneData& scene) override {
    return documents_.QueueIfRevision(revision, scene);
  }
  bool QueueIfScene(const std::string& presentationId, const std::string& slideId, const SceneData& scene) override {
    return documents_.QueueIfScene(presentationId, slideId, scene);
  }
  bool QueueIfPresentation(const std::string& presentationId, const SceneData& scene) override {
    return documents_.QueueIfPresentation(presentationId, scene);
  }
  bool QueueSaved(const SceneData& scene) override { return documents_.QueueSaved(scene); }
  bool Retry(std::uint64_t revision) override { return documents_.Retry(revision); }
  bool Current(std::uint64_t revision) const override { return documents_.Current(revision); }
  // The snapshot is a local copy, so its scene is moved into the result rather than copied.
  RequestedScene Snapshot() const override {
    SceneDocuments::SceneSnapshot snapshot = documents_.Snapshot();
    return {std::move(snapshot.scene), snapshot.revision};
  }
  std::string SceneID() const override { return documents_.SceneID(); }
  std::string PresentationID() const override { return documents_.PresentationID(); }
  bool Canonical(const SceneData& scene) const override { return documents_.Canonical(scene); }
  void Commit(const SceneData& scene, std::uint64_t revision, const std::function<void()>& action) override {
    documents_.Commit(scene, revision, action);
  }

 private:
  // A ticket converts field by field: its revision and whether the request was accepted.
  static QueuedRequest Of(const SceneDocuments::Ticket& ticket) { return {ticket.revision, ticket.accepted}; }

  SceneDocuments documents_;
};

}  // namespace

// The factory builds a new adapter on each call, handing it the callbacks and the clock.
SceneRequests::Factory EngineSceneDocuments() {
  return [](SceneRequests::Prepared prepared, SceneRequests::Failed failed, pexon::platform::Clock& clock) {
    return std::unique_ptr<SceneRequests>(
        std::make_unique<DocumentRequests>(std::move(prepared), std::move(failed), clock));
  };
}

}  // namespace pexon::sync
