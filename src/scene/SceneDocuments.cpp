/*
 * Each accepted request replaces the latest scene and takes the next revision number under the
 * mutex. A scene with no layer needing document pages is processed at once on the caller's thread;
 * one that needs pages is handed to the worker thread through threadWork_. The worker obtains a
 * page for each such layer of a retained document, bounded by a deadline and by its revision
 * staying newest. It then checks that the saved slide still matches before passing the scene to
 * the prepared callback. Errors are reported only for a revision that is still current, and Commit
 * ties a prepared result to its revision and the saved slide.
 */
#include "scene/SceneDocuments.h"

#include <chrono>
#include <exception>

#include <nlohmann/json.hpp>

#include "platform/Threads.h"
#include "platform/clock/Clock.h"
#include "presentation/ManifestMapper.h"
#include "presentation/PresentationRepository.h"
#include "scene/DocumentResources.h"
#include "scene/SlideProcessor.h"

namespace pexon::documents {

namespace {

// The worker's time budget, 120 seconds per request, measured on the injected clock.
constexpr auto kPrepareDeadline = std::chrono::nanoseconds(120'000'000'000LL);

bool LayerNeedsPages(const SceneLayer& layer) {
  return layer.isMultipage && !layer.resourceHash.empty() && layer.currentClip <= 0;
}

bool NeedsPages(const SceneData& scene) {
  for (const SceneLayer& layer : scene.layers) {
    if (LayerNeedsPages(layer)) return true;
  }
  return false;
}

// Equal manifest JSON; resolved file paths are not part of it.
bool SameScene(const SceneData& a, const SceneData& b) { return ManifestMapper::ToJson(a) == ManifestMapper::ToJson(b); }

std::optional<SceneData> SavedScene(const SceneData& scene) {
  // A fresh repository is used for each read, so the result is whatever is saved at that moment.
  PresentationRepository repository;
  return repository.GetScene(scene.presentationId, scene.id);
}

}  // namespace

SceneDocuments::SceneDocuments(PreparedCallback prepared, FailedCallback failed, pexon::platform::Clock& clock)
    : prepared_(std::move(prepared)), failed_(std::move(failed)), clock_(clock) {
  // Started in the body, after every member Run uses, such as mutex_ and stop_, is constructed.
  thread_ = std::thread([this] { Run(); });
}

SceneDocuments::~SceneDocuments() {
  {
    std::lock_guard lock(mutex_);
    // Setting stop_ and raising the revision under the mutex makes every later Current check fail,
    // including the thread's.
    stop_.store(true);
    revision_.fetch_add(1);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

SceneDocuments::Ticket SceneDocuments::Queue(const SceneData& scene) { return QueueRequested(scene, {}); }

SceneDocuments::Ticket SceneDocuments::QueueIfCurrent(const SceneData& scene) {
  // The predicate runs inside QueueRequested before it returns, so the captured reference to scene
  // is still valid when used.
  return QueueRequested(scene, [&scene](const SceneData& latest) {
    return latest.presentationId == scene.presentationId && latest.id == scene.id;
  });
}

bool SceneDocuments::QueueIfRevision(std::uint64_t revision, const SceneData& scene) {
  // Compared under the mutex, where revisions are raised, so a request accepted meanwhile makes
  // this one refused.
  return QueueRequested(scene, [this, revision](const SceneData&) { return revision_.load() == revision; }).accepted;
}

bool SceneDocuments::QueueIfScene(const std::string& presentationId, const std::string& slideId,
                                  const SceneData& scene) {
  return QueueRequested(scene,
                        [&](const SceneData& latest) {
                          return latest.presentationId == presentationId && latest.id == slideId;
                        })
      .accepted;
}

bool SceneDocuments::QueueIfPresentation(const std::string& presentationId, const SceneData& scene) {
  return QueueRequested(scene, [&](const SceneData& latest) { return latest.presentationId == presentationId; })
      .accepted;
}

bool SceneDocuments::QueueSaved(const SceneData& scene) {
  // The saved slide is queued in place of the given scene; nothing is queued if it no longer
  // exists.
  const std::optional<SceneData> saved = SavedScene(scene);
  if (!saved) return false;
  return QueueRequested(*saved,
                        [&saved](const SceneData& latest) {
                          return latest.presentationId == saved->presentationId && latest.id == saved->id;
                        })
      .accepted;
}

SceneDocuments::Ticket SceneDocuments::QueueRequested(const SceneData& scene, const Predicate& predicate) {
  const bool needsPages = NeedsPages(scene);
  std::uint64_t revision = 0;
  {
    std::lock_guard lock(mutex_);
    // A refused request changes nothing and returns revision 0; accepted revisions start at 1.
    if (predicate && !predicate(latest_)) return {};
    latest_ = scene;
    revision = revision_.fetch_add(1) + 1;
    // Overwrites any thread work not yet claimed, so a superseded request that needed pages is
    // never picked up.
    threadWork_ = needsPages;
  }
  // Called after the lock is released, so processing and the callbacks run without holding the
  // mutex.
  Prepare(scene, revision, needsPages);
  return {revision, true};
}

void SceneDocuments::Prepare(const SceneData& scene, std::uint64_t revision, bool needsPages) {
  // Always wakes the thread, which only acts while threadWork_ is set.
  wake_.notify_one();
  if (needsPages) return;
  if (!Current(revision)) return;
  try {
    SceneData prepared = ProcessScene(scene);
    // A scene that needs no pages is delivered with a null pages handle.
    prepared_(prepared, PagesHandle(), revision);
  } catch (const std::exception& e) {
    // Reported only while not stopped and no newer request has been accepted.
    if (Current(revision)) failed_(e.what(), revision);
  }
}

bool SceneDocuments::Retry(std::uint64_t revision) {
  SceneData scene;
  bool needsPages = false;
  {
    std::lock_guard lock(mutex_);
    if (!Current(revision)) return false;
    scene = latest_;
    needsPages = NeedsPages(scene);
    // The revision stays the same, so the retried result is still current for whoever holds it.
    threadWork_ = needsPages;
  }
  Prepare(scene, revision, needsPages);
  return true;
}

bool SceneDocuments::Current(std::uint64_t revision) const {
  return !stop_.load() && revision_.load() == revision;
}

SceneDocuments::SceneSnapshot SceneDocuments::Snapshot() const {
  std::lock_guard lock(mutex_);
  return {latest_, revision_.load()};
}

std::string SceneDocuments::SceneID() const {
  std::lock_guard lock(mutex_);
  return latest_.id;
}

std::string SceneDocuments::PresentationID() const {
  std::lock_guard lock(mutex_);
  return latest_.presentationId;
}

bool SceneDocuments::Canonical(const SceneData& scene) const {
  // A scene without a slide id has no saved counterpart to compare with.
  if (scene.id.empty()) return true;
  const std::optional<SceneData> saved = SavedScene(scene);
  return saved && SameScene(*saved, scene);
}

void SceneDocuments::Commit(const SceneData& scene, std::uint64_t revision, const std::function<void()>& action) {
  // The mutex is held until action returns, so no request can be accepted and the revision cannot
  // change meanwhile.
  std::lock_guard lock(mutex_);
  if (!Current(revision)) throw std::runtime_error("Scene request was superseded before commit");
  if (scene.id.empty()) {
    action();
    return;
  }
  PresentationRepository repository;
  const bool found = repository.WithScene(scene.presentationId, scene.id, [&](const SceneData& saved) {
    // Thrown as SceneChanged so callers can tell a changed saved slide apart from the other
    // failures.
    if (!SameScene(saved, scene)) throw SceneChanged("Scene changed before its prepared pages could commit");
    action();
  });
  if (!found) throw std::runtime_error("Scene was removed before its prepared pages could commit");
}

void SceneDocuments::Run() {
  pexon::platform::NameCurrentThread("document-scene", true);
  for (;;) {
    SceneData requested;
    std::uint64_t revision = 0;
    {
      std::unique_lock lock(mutex_);
      // Only the newest request is taken, so requests accepted while the thread was busy collapse
      // into one.
      wake_.wait(lock, [this] { return stop_.load() || threadWork_; });
      if (stop_.load()) return;
      requested = latest_;
      revision = revision_.load();
      threadWork_ = false;
    }
    const auto deadline = clock_.SteadyNow() + kPrepareDeadline;
    const auto inTime = [this, deadline] { return clock_.SteadyNow() < deadline; };
    // going turns false on stop, once a newer request is accepted, or at the deadline.
    const auto going = [this, revision, &inTime] { return Current(revision) && inTime(); };
    try {
      SceneData prepared = ProcessScene(requested);
      auto pages = std::make_shared<std::vector<Page>>();
      for (SceneLayer& layer : prepared.layers) {
        if (!going()) break;
        // Layers whose document is not retained keep the paths ProcessScene gave them.
        if (!LayerNeedsPages(layer) || !IsRetained(layer.resourceHash)) continue;
        Page page = Acquire(layer.resourceHash, layer.currentPage, true, going);
        layer.assetPath = page.path;
        pages->push_back(std::move(page));
      }
      if (going() && !requested.id.empty()) {
        const std::optional<SceneData> saved = SavedScene(requested);
        // If the saved slide changed while its pages were prepared, the saved version is queued
        // under a new revision and this result is dropped. The request fails only when that
        // queueing is refused.
        if (!saved || !SameScene(*saved, requested)) {
          if (QueueSaved(requested)) continue;
          throw std::runtime_error("The requested Scene was removed while its pages were preparing");
        }
      }
      if (going()) {
        prepared_(prepared, pages, revision);
      } else if (Current(revision)) {
        throw std::runtime_error("Scene pages took too long to prepare");
      }
    } catch (const std::exception& e) {
      if (Current(revision)) failed_(e.what(), revision);
    }
  }
}

}  // namespace pexon::documents
