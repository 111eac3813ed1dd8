/*
 * Implements SceneRequests for tests around a mutex-guarded latest scene and a revision counter.
 * Each accepted Queue* call stores its scene, takes the next revision and passes it to Prepare.
 * Prepare either calls the prepared callback at once on the caller's thread or, while Hold(true)
 * is in effect, parks the request in held_. Release and FailHeld later take a held revision out,
 * in any order, and call prepared or failed. Retry, Current and Commit act only for the newest
 * revision. The public fields let a test steer QueueSaved, Canonical and Commit and count retries
 * and commits.
 */
#pragma once
// Scene documents for scene sync tests: requests are numbered and accepted like the real ones,
// scenes without pages are handed over at once on the queueing thread, and a test can hold
// preparation back to hand scenes over later, out of order, or fail them.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "scene/SceneRequests.h"

namespace scene_test {

class ScriptedSceneDocuments : public pexon::sync::SceneRequests {
 public:
  ScriptedSceneDocuments(Prepared prepared, Failed failed) : prepared_(std::move(prepared)), failed_(std::move(failed)) {}

  // A factory that hands out `*out` as well, for the test to drive.
  static Factory Into(ScriptedSceneDocuments** out) {
    // The Clock argument is ignored. The returned unique_ptr owns the object, so the pointer
    // written to `*out` is valid only while that owner keeps it alive.
    return [out](Prepared prepared, Failed failed, pexon::platform::Clock&) {
      auto documents = std::make_unique<ScriptedSceneDocuments>(std::move(prepared), std::move(failed));
      *out = documents.get();
      return documents;
    };
  }

  ~ScriptedSceneDocuments() override {
    // Bumping the counter makes every revision already handed out stale, so Current and
    // QueueIfRevision refuse them afterwards, and stopped_ also blocks Retry.
    std::lock_guard lock(mutex_);
    stopped_ = true;
    ++counter_;
  }

  // While held, accepted requests wait for Release or FailHeld.
  void Hold(bool hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
  }
  // Hands the held request of this revision over.
  void Release(std::uint64_t revision, std::shared_ptr<const void> pages = nullptr) {
    // TakeHeld runs first, so an unknown revision throws logic_error before any callback fires;
    // the callback itself runs outside the mutex.
    const SceneData scene = TakeHeld(revision);
    prepared_(scene, std::move(pages), revision);
  }
  void FailHeld(std::uint64_t revision, const std::string& error) {
    TakeHeld(revision);
    failed_(error, revision);
  }

  // The saved slide QueueSaved finds; none by default.
  std::optional<SceneData> saved;
  // What Canonical answers for scenes with a slide id.
  std::atomic<bool> canonical{true};
  // When set, Commit throws SceneChanged before running the swap.
  std::atomic<bool> changedAtCommit{false};
  std::atomic<int> retries{0};
  std::atomic<int> commits{0};

  // No accept check, so this always stores the scene and takes the next revision.
  pexon::sync::QueuedRequest Queue(const SceneData& scene) override { return QueueRequested(scene, {}); }
  pexon::sync::QueuedRequest QueueIfCurrent(const SceneData& scene) override {
    return QueueRequested(scene, [&](const SceneData& latest) {
      return latest.presentationId == scene.presentationId && latest.id == scene.id;
    });
  }
  bool QueueIfRevision(std::uint64_t revision, const SceneData& scene) override {
    // Accepted only when nothing else was accepted since `revision`: after revisions 1 and 2,
    // QueueIfRevision(1, …) is refused and QueueIfRevision(2, …) gets 3.
    return QueueRequested(scene, [&](const SceneData&) { return counter_.load() == revision; }).accepted;
  }
  bool QueueIfScene(const std::string& presentationId, const std::string& slideId, const SceneData& scene) override {
    return QueueRequested(scene, [&](const SceneData& latest) {
             return latest.presentationId == presentationId && latest.id == slideId;
           }).accepted;
  }
  bool QueueIfPresentation(const std::string& presentationId, const SceneData& scene) override {
    return QueueRequested(scene, [&](const SceneData& latest) { return latest.presentationId == presentationId; })
        .accepted;
  }
  bool QueueSaved(const SceneData& scene) override {
    // Queues the stored `saved` copy rather than the caller's scene, only when its ids match the
    // caller's, and then only if it also matches the latest request.
    if (!saved || saved->presentationId != scene.presentationId || saved->id != scene.id) return false;
    const SceneData copy = *saved;
    return QueueRequested(copy, [&](const SceneData& latest) {
             return latest.presentationId == copy.presentationId && latest.id == copy.id;
           }).accepted;
  }
  // Re-prepares the latest scene under the same revision without advancing the counter, so a held
  // Retry can park a second entry with that revision.
  bool Retry(std::uint64_t revision) override {
    SceneData latest;
    {
      std::lock_guard lock(mutex_);
      if (stopped_ || counter_.load() != revision) return false;
      latest = latest_;
    }
    ++retries;
    Prepare(latest, revision);
    return true;
  }
  bool Current(std::uint64_t revision) const override {
    std::lock_guard lock(mutex_);
    return !stopped_ && counter_.load() == revision;
  }
  pexon::sync::RequestedScene Snapshot() const override {
    std::lock_guard lock(mutex_);
    return {latest_, counter_.load()};
  }
  std::string SceneID() const override {
    std::lock_guard lock(mutex_);
    return latest_.id;
  }
  std::string PresentationID() const override {
    std::lock_guard lock(mutex_);
    return latest_.presentationId;
  }
  // A scene with an empty id counts as canonical whatever `canonical` holds.
  bool Canonical(const SceneData& scene) const override { return scene.id.empty() || canonical.load(); }
  void Commit(const SceneData&, std::uint64_t revision, const std::function<void()>& action) override {
    // Supersession is checked first, so a stale revision gets runtime_error even when
    // changedAtCommit is set; `action` runs only when both checks pass.
    if (!Current(revision)) throw std::runtime_error("Scene request was superseded before commit");
    if (changedAtCommit.load()) {
      throw pexon::documents::SceneChanged("Scene changed before its prepared pages could commit");
    }
    ++commits;
    action();
  }

 private:
  pexon::sync::QueuedRequest QueueRequested(const SceneData& scene,
                                            const std::function<bool(const SceneData&)>& accept) {
    std::uint64_t revision = 0;
    {
      std::lock_guard lock(mutex_);
      // A refused request returns the default QueuedRequest and leaves latest_ and the counter
      // untouched.
      if (accept && !accept(latest_)) return {};
      latest_ = scene;
      revision = ++counter_;
    }
    // Prepare runs after the lock is released, so a prepared callback that calls Current or
    // Snapshot does not block on the non-recursive mutex.
    Prepare(scene, revision);
    return {revision, true};
  }

  void Prepare(const SceneData& scene, std::uint64_t revision) {
    {
      std::lock_guard lock(mutex_);
      // hold_ is read at prepare time, so Hold affects later queues and retries, not requests
      // already handed over.
      if (hold_) {
        held_.emplace_back(scene, revision);
        return;
      }
    }
    prepared_(scene, nullptr, revision);
  }

  SceneData TakeHeld(std::uint64_t revision) {
    std::lock_guard lock(mutex_);
    // Takes the first entry with that revision; any duplicate left by Retry stays parked.
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->second == revision) {
        SceneData scene = std::move(it->first);
        held_.erase(it);
        return scene;
      }
    }
    throw std::logic_error("no held request of that revision");
  }

  Prepared prepared_;
  Failed failed_;
  mutable std::mutex mutex_;
  SceneData latest_;
  // Written only under mutex_, and atomic so that the loads inside accept predicates and Current
  // read a whole value.
  std::atomic<std::uint64_t> counter_{0};
  bool stopped_ = false;
  bool hold_ = false;
  std::vector<std::pair<SceneData, std::uint64_t>> held_;
};

}  // namespace scene_test
