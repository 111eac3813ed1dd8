#pragma once
// Scene documents: numbers every accepted scene request with a revision, remembers the latest
// requested scene and prepares each request: layer files are resolved and, for layers showing a
// page of a retained document, the page is obtained from the document renderer on the
// "document-scene" thread. Prepared scenes and failures go to the owner's callbacks.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "presentation/SceneData.h"
#include "scene/DocumentPages.h"

namespace pexon::platform {
class Clock;
}

namespace pexon::documents {

// The saved slide no longer equals the scene being committed.
class SceneChanged : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SceneDocuments {
 public:
  using PagesHandle = std::shared_ptr<std::vector<Page>>;
  // Receives each prepared scene with its pages (empty when it needed none) and its revision.
  using PreparedCallback = std::function<void(const SceneData&, PagesHandle, std::uint64_t)>;
  // Receives the error text of a failed preparation and its revision.
  using FailedCallback = std::function<void(const std::string&, std::uint64_t)>;
  // Decides, against the latest scene and under the mutex, whether a request is accepted.
  using Predicate = std::function<bool(const SceneData& latest)>;

  // A queue request's result; a refused request has revision 0.
  struct Ticket {
    std::uint64_t revision = 0;
    bool accepted = false;
  };

  struct SceneSnapshot {
    SceneData scene;
    std::uint64_t revision = 0;
  };

  // Starts the "document-scene" thread.
  SceneDocuments(PreparedCallback prepared, FailedCallback failed, pexon::platform::Clock& clock);
  // Stops every request in flight and joins the thread; no callback fires afterwards.
  ~SceneDocuments();
  SceneDocuments(const SceneDocuments&) = delete;
  SceneDocuments& operator=(const SceneDocuments&) = delete;

  Ticket Queue(const SceneData& scene);
  // Only while the latest scene has this scene's presentation id and slide id.
  Ticket QueueIfCurrent(const SceneData& scene);
  // Only while no request was accepted since `revision`.
  bool QueueIfRevision(std::uint64_t revision, const SceneData& scene);
  bool QueueIfScene(const std::string& presentationId, const std::string& slideId, const SceneData& scene);
  bool QueueIfPresentation(const std::string& presentationId, const SceneData& scene);
  // Queues the saved version of the scene's slide while the latest scene still names that slide.
  bool QueueSaved(const SceneData& scene);
  Ticket QueueRequested(const SceneData& scene, const Predicate& predicate);

  // Prepares the latest scene again under the same revision; false when `revision` is stale.
  bool Retry(std::uint64_t revision);
  // Not stopped and `revision` is the newest accepted one.
  bool Current(std::uint64_t revision) const;
  SceneSnapshot Snapshot() const;
  std::string SceneID() const;
  std::string PresentationID() const;
  // True for a scene without slide id; otherwise whether the saved slide exists and equals it.
  bool Canonical(const SceneData& scene) const;
  // Runs `action` only while the request is the latest and the saved slide still equals the
  // scene, under this object's mutex (and the presentation's lock). Throws otherwise.
  void Commit(const SceneData& scene, std::uint64_t revision, const std::function<void()>& action);

 private:
  void Prepare(const SceneData& scene, std::uint64_t revision, bool needsPages);
  void Run();

  PreparedCallback prepared_;
  FailedCallback failed_;
  pexon::platform::Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  SceneData latest_;
  bool threadWork_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> revision_{0};
  std::thread thread_;
};

}  // namespace pexon::documents
