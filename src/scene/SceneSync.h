#pragma once
// Scene sync: the single path by which a scene reaches the screen. Every scene change is queued
// here and numbered with a revision; the scene documents prepare it off the frame thread and hand
// it back as the one pending request, which the next frame tick commits to the compositor.
// Callers that want to know what became of their request wait for its outcome with a time-out.
//
// Locks: the pending scene, the outcomes and the cached template each have their own mutex, none
// is held while another lock is taken, and none is held while the compositor runs.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "presentation/SceneData.h"
#include "scene/SceneRequests.h"

class CompositeEngine;
class PreloadManager;
class PresentationRepository;

namespace pexon::platform {
class Clock;
}

namespace pexon::sync {

// What became of a scene request. Any value outside 1 to 3 reads as Pending.
enum class SceneOutcomeCode : int { Pending = 0, Applied = 1, Failed = 2, Superseded = 3 };

// "pending", "applied", "failed" or "superseded"; "pending" for any other value.
const char* SceneOutcomeName(SceneOutcomeCode code);

struct SceneOutcome {
  SceneOutcomeCode code = SceneOutcomeCode::Pending;
  std::string error;  // empty unless Failed
};

// The outcome of the newest request that has one. Outcomes only move forward.
class SceneOutcomes {
 public:
  // Ignored when `revision` is below the recorded one; the error is kept only for Failed.
  void Record(std::uint64_t revision, SceneOutcomeCode code, const std::string& error = {});
  // Waits until the recorded revision reaches `revision`, stop, or the time-out. Below it:
  // Pending; above it: Superseded; equal: the recorded outcome.
  SceneOutcome Await(std::uint64_t revision, std::chrono::milliseconds timeout);
  std::uint64_t Revision() const;
  void Stop();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t revision_ = 0;
  SceneOutcomeCode code_ = SceneOutcomeCode::Pending;
  std::string error_;
  bool stop_ = false;
};

// The one prepared scene waiting for the frame tick.
class PendingScene {
 public:
  struct Request {
    SceneData scene;  // file paths already resolved
    std::uint64_t revision = 0;
    std::shared_ptr<const void> pages;  // keeps the scene's document pages until dropped
  };

  // Drops the scene when an newer one was already handed over; otherwise replaces any waiting
  // request (an equal revision, as after a retry, is accepted).
  void Queue(const SceneData& scene, std::shared_ptr<const void> pages, std::uint64_t revision);
  // Raises the failed revision.
  void Fail(std::uint64_t revision);
  // Takes the waiting request out; only the frame thread calls this.
  std::optional<Request> Take();
  // Blocks until the prepared or failed revision reaches `revision`, or stop.
  void AwaitPrepared(std::uint64_t revision);
  void Stop();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t preparedRevision_ = 0;
  std::uint64_t failedRevision_ = 0;
  bool stop_ = false;
  std::optional<Request> request_;
};

// The camera alone: template "template1" and one webcam layer covering the output size.
SceneData CameraOnlyScene();

// The compositor's scene step as scene sync drives it: the scheduler receives the compositor's
// swap and runs it (or throws); the update answers 0 applied, 1 image preparation invalidated,
// anything else superseded.
using CommitScheduler = std::function<void(const std::function<void()>& commit)>;
using UpdateAssets = std::function<unsigned(const SceneData& scene, const CommitScheduler& schedule)>;
// Told the presentation id and slide id of each scene that was swapped in (preloading).
using SceneShown = std::function<void(const std::string& presentationId, const std::string& slideId)>;

class SceneSync {
 public:
  // Builds the pending scene and outcomes, then the scene documents, whose thread starts here.
  explicit SceneSync(pexon::platform::Clock& clock);
  // The same over documents made by `documents`.
  SceneSync(pexon::platform::Clock& clock, const SceneRequests::Factory& documents);
  // Wakes every waiter, then destroys the documents.
  ~SceneSync();
  SceneSync(const SceneSync&) = delete;
  SceneSync& operator=(const SceneSync&) = delete;

  std::uint64_t QueueScene(const SceneData& scene);
  bool QueueSceneIfCurrent(const std::string& presentationId, const std::string& sceneId, const SceneData& scene);
  void QueueCameraOnlyScene();
  bool QueueCameraOnlySceneIfCurrent(const std::string& presentationId, const std::string& sceneId);
  bool QueueCameraOnlySceneIfPresentation(const std::string& presentationId);
  // Queues the saved version of the latest requested scene when it is `sceneId`.
  std::optional<std::uint64_t> RequeueSceneIfCurrent(const std::string& sceneId);
  // After a presentation was saved, deleted or promoted, or one of its slides deleted: falls back
  // to the camera when the requested slide is gone, and clears the compositor's shown scene when
  // the shown slide is gone.
  void ReconcilePresentation(const std::string& presentationId, CompositeEngine& engine);

  SceneOutcome AwaitOutcome(std::uint64_t revision, std::chrono::milliseconds timeout);
  void AwaitPrepared(std::uint64_t revision);
  // The latest request is this stored slide, and the slide still exists.
  bool IsSceneRequested(const std::string& presentationId, const std::string& sceneId) const;
  // Some accepted request has no outcome yet.
  bool HasPendingScene() const;
  std::string GetCurrentSceneID() const;
  std::string GetCurrentPresentationID() const;

  // The frame tick's scene step: commits the pending request, if any. True when a request was
  // taken and processed, whatever its outcome. Never throws.
  bool ProcessPendingScene(const UpdateAssets& update, const SceneShown& shown);
  // The same with the compositor's scene update; `shown` is told of each scene swapped in.
  bool ProcessPendingScene(CompositeEngine& engine, const SceneShown& shown = {});
  // The same, telling the preloader (when there is one) of each slide swapped in.
  bool ProcessPendingScene(CompositeEngine& engine, PreloadManager* preload);

  std::string GetCachedTemplate() const;
  void Shutdown();

 private:
  void OnPrepared(const SceneData& scene, std::shared_ptr<const void> pages, std::uint64_t revision);
  void OnFailed(const std::string& error, std::uint64_t revision);

  pexon::platform::Clock& clock_;
  PendingScene pending_;
  SceneOutcomes outcomes_;
  mutable std::mutex templateMutex_;
  std::string cachedTemplate_;
  std::unique_ptr<PresentationRepository> repository_;
  std::unique_ptr<SceneRequests> documents_;
};

}  // namespace pexon::sync
