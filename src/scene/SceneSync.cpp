/*
 * Implements scene sync over the scene documents, which number each request and prepare it on
 * their own thread. Their Prepared callback fills the single PendingScene slot, and their Failed
 * callback records a Failed outcome. ProcessPendingScene, run by the frame tick, takes that
 * request and skips it when it is no longer current. Otherwise it shows it through the compositor
 * update, whose swap runs inside the documents' Commit check, and records Applied, Failed or
 * Superseded in SceneOutcomes for AwaitOutcome callers. PendingScene and SceneOutcomes both ignore
 * lower revisions, so a late report for an old request never overwrites a newer one.
 */
#include "scene/SceneSync.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "composite/CompositeEngine.h"
#include "config/ResolutionConfig.h"
#include "logging/Log.h"
#include "platform/clock/Clock.h"
#include "presentation/PresentationRepository.h"
#include "telemetry/Submit.h"
#include "telemetry/UniqueId.h"

namespace pexon::sync {

namespace {

// Telemetry measurement name, used both for the start submission and for the final record of each
// processed request.
constexpr const char* kMeasurement = "scene_assets";
constexpr const char* kGuardLabel = "SceneSync::ProcessPendingScene";

// Runs `body`; an escaping exception is logged with the label and its text is returned.
template <typename Body>
std::optional<std::string> TryWinRT(const char* label, Body&& body) {
  // Nothing escapes this function: every exception becomes a returned string, "Unknown error" for
  // non-standard ones. ProcessPendingScene relies on this for its no-throw promise.
  try {
    body();
    return std::nullopt;
  } catch (const std::exception& e) {
    PEXON_ERROR("general", "{}: {}", label, e.what());
    return std::string(e.what());
  } catch (...) {
    PEXON_ERROR("general", "{}: unknown error", label);
    return std::string("Unknown error");
  }
}

}  // namespace

// The default arm covers Pending and any value cast from outside the enum.
const char* SceneOutcomeName(SceneOutcomeCode code) {
  switch (code) {
    case SceneOutcomeCode::Applied:
      return "applied";
    case SceneOutcomeCode::Failed:
      return "failed";
    case SceneOutcomeCode::Superseded:
      return "superseded";
    default:
      return "pending";
  }
}

// ---- SceneOutcomes

void SceneOutcomes::Record(std::uint64_t revision, SceneOutcomeCode code, const std::string& error) {
  {
    std::lock_guard lock(mutex_);
    // Only strictly lower revisions are ignored. Example: with revision_ at 5, Record(4, Applied)
    // changes nothing, while Record(5, Failed) replaces the code, so the last report for the same
    // request wins.
    if (revision < revision_) return;
    revision_ = revision;
    code_ = code;
    // Clearing the text for other codes keeps a request that failed and then applied from
    // reporting stale error text.
    error_ = code == SceneOutcomeCode::Failed ? error : std::string();
  }
  changed_.notify_all();
}

SceneOutcome SceneOutcomes::Await(std::uint64_t revision, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Also returns at the deadline with the predicate still false, which the checks below handle.
  changed_.wait_until(lock, deadline, [&] { return stop_ || revision_ >= revision; });
  // Example: waiting for 7 while revision_ is 5 after a time-out or Stop gives Pending. With
  // revision_ at 8 it gives Superseded, since a later Record(7) would be ignored.
  if (revision_ < revision) return {};
  if (revision_ > revision) return {SceneOutcomeCode::Superseded, {}};
  return {code_, error_};
}

std::uint64_t SceneOutcomes::Revision() const {
  std::lock_guard lock(mutex_);
  return revision_;
}

void SceneOutcomes::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
}

// ---- PendingScene

void PendingScene::Queue(const SceneData& scene, std::shared_ptr<const void> pages, std::uint64_t revision) {
  std::optional<Request> dropped;  // released after the lock
  {
    std::lock_guard lock(mutex_);
    // An equal revision passes, because a retry prepares the same revision again; a lower one is a
    // stale preparation. preparedRevision_ rises even when the frame thread already took the
    // previous request.
    if (revision < preparedRevision_) return;
    preparedRevision_ = revision;
    dropped = std::exchange(request_, Request{scene, revision, std::move(pages)});
  }
  changed_.notify_all();
}

void PendingScene::Fail(std::uint64_t revision) {
  {
    std::lock_guard lock(mutex_);
    // The failed revision only rises, so a late failure for an old revision cannot lower it.
    if (revision > failedRevision_) failedRevision_ = revision;
  }
  changed_.notify_all();
}

std::optional<PendingScene::Request> PendingScene::Take() {
  std::lock_guard lock(mutex_);
  // Leaves the slot empty, so each prepared request is processed at most once.
  return std::exchange(request_, std::nullopt);
}

void PendingScene::AwaitPrepared(std::uint64_t revision) {
  std::unique_lock lock(mutex_);
  // No time-out: a newer revision prepared or failed also releases the waiter. Example: waiting
  // for 4, a prepared 5 returns.
  changed_.wait(lock, [&] { return stop_ || preparedRevision_ >= revision || failedRevision_ >= revision; });
}

void PendingScene::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
}

// ---- The camera alone

SceneData CameraOnlyScene() {
  // The resolution is read on every call, so the webcam layer follows the current output size.
  const ResolutionConfig& resolution = GetResolutionConfig();
  SceneData scene;
  scene.type = "SLIDE";
  scene.templateName = "template1";
  SceneLayer webcam;
  webcam.layerId = "webcam";
  webcam.kind = LayerType::Webcam;
  webcam.x = 0;
  webcam.y = 0;
  webcam.width = resolution.width;
  webcam.height = resolution.height;
  scene.layers.push_back(std::move(webcam));
  return scene;
}

// ---- SceneSync

SceneSync::SceneSync(pexon::platform::Clock& clock) : SceneSync(clock, EngineSceneDocuments()) {}

SceneSync::SceneSync(pexon::platform::Clock& clock, const SceneRequests::Factory& documents)
    : clock_(clock), repository_(std::make_unique<PresentationRepository>()) {
  // The factory is checked before it is called, and its result is checked afterwards, because
  // either may be empty.
  if (!documents) throw std::invalid_argument("SceneSync needs the scene documents");
  // Both callbacks capture this and may run on the documents' thread; they touch only pending_ and
  // outcomes_.
  documents_ = documents(
      [this](const SceneData& scene, std::shared_ptr<const void> pages, std::uint64_t revision) {
        OnPrepared(scene, std::move(pages), revision);
      },
      [this](const std::string& error, std::uint64_t revision) { OnFailed(error, revision); }, clock);
  if (!documents_) throw std::invalid_argument("SceneSync needs the scene documents");
}

SceneSync::~SceneSync() {
  // Waiters in AwaitOutcome and AwaitPrepared are released first. documents_ is then reset while
  // pending_ and outcomes_ are still alive, so callbacks arriving from its thread find them
  // intact.
  Shutdown();
  documents_.reset();
}

void SceneSync::OnPrepared(const SceneData& scene, std::shared_ptr<const void> pages, std::uint64_t revision) {
  pending_.Queue(scene, std::move(pages), revision);
}

void SceneSync::OnFailed(const std::string& error, std::uint64_t revision) {
  PEXON_ERROR("slide", "Document scene preparation failed: {}", error);
  // The outcome is recorded before Fail wakes AwaitPrepared, so a caller that then calls
  // AwaitOutcome already sees Failed.
  outcomes_.Record(revision, SceneOutcomeCode::Failed, error);
  pending_.Fail(revision);
}

// Revision 0 when the documents refuse the request.
std::uint64_t SceneSync::QueueScene(const SceneData& scene) { return documents_->Queue(scene).revision; }

bool SceneSync::QueueSceneIfCurrent(const std::string& presentationId, const std::string& sceneId,
                                    const SceneData& scene) {
  return documents_->QueueIfScene(presentationId, sceneId, scene);
}

void SceneSync::QueueCameraOnlyScene() { documents_->Queue(CameraOnlyScene()); }

bool SceneSync::QueueCameraOnlySceneIfCurrent(const std::string& presentationId, const std::string& sceneId) {
  return documents_->QueueIfScene(presentationId, sceneId, CameraOnlyScene());
}

bool SceneSync::QueueCameraOnlySceneIfPresentation(const std::string& presentationId) {
  return documents_->QueueIfPresentation(presentationId, CameraOnlyScene());
}

std::optional<std::uint64_t> SceneSync::RequeueSceneIfCurrent(const std::string& sceneId) {
  // An empty id is the camera-only scene, which has no saved slide to requeue.
  if (sceneId.empty() || sceneId != documents_->SceneID()) return std::nullopt;
  const std::optional<SceneData> saved = repository_->GetScene(documents_->PresentationID(), sceneId);
  if (!saved) return std::nullopt;
  // QueueIfCurrent re-checks under the documents, since the latest request may change between
  // SceneID and this call.
  const QueuedRequest queued = documents_->QueueIfCurrent(*saved);
  if (!queued.accepted) return std::nullopt;
  return queued.revision;
}

void SceneSync::ReconcilePresentation(const std::string& presentationId, CompositeEngine& engine) {
  const RequestedScene requested = documents_->Snapshot();
  const CompositeEngine::ActiveSceneState active = engine.getActiveSceneState();
  const std::optional<PresentationData> presentation = repository_->GetById(presentationId);

  // When the presentation is not found, every slide counts as gone, so a deleted presentation
  // falls back to the camera.
  const auto hasSlide = [&](const std::string& slideId) {
    if (!presentation) return false;
    for (const SceneData& slide : presentation->slides) {
      if (slide.id == slideId) return true;
    }
    return false;
  };

  if (requested.scene.presentationId == presentationId && !hasSlide(requested.scene.id)) {
    // Tied to the snapshot's revision so that a request queued in the meantime wins over the
    // fallback.
    documents_->QueueIfRevision(requested.revision, CameraOnlyScene());
  }
  if (active.presentationId == presentationId && !hasSlide(active.sceneId)) {
    engine.clearCache(presentationId, active.sceneId, active.renderRevision);
  }
}

SceneOutcome SceneSync::AwaitOutcome(std::uint64_t revision, std::chrono::milliseconds timeout) {
  return outcomes_.Await(revision, timeout);
}

void SceneSync::AwaitPrepared(std::uint64_t revision) { pending_.AwaitPrepared(revision); }

bool SceneSync::IsSceneRequested(const std::string& presentationId, const std::string& sceneId) const {
  const RequestedScene requested = documents_->Snapshot();
  if (requested.scene.presentationId != presentationId || requested.scene.id != sceneId) return false;
  // Checked after the match so the camera-only scene, with its empty ids, is never reported as a
  // stored slide.
  if (presentationId.empty() || sceneId.empty()) return false;  // the camera alone is no stored slide
  return repository_->GetScene(presentationId, sceneId).has_value();
}

// Example: the documents at revision 6 and outcomes at 5 means revision 6 still has no outcome.
bool SceneSync::HasPendingScene() const { return outcomes_.Revision() < documents_->Snapshot().revision; }

std::string SceneSync::GetCurrentSceneID() const { return documents_->SceneID(); }

std::string SceneSync::GetCurrentPresentationID() const { return documents_->PresentationID(); }

bool SceneSync::ProcessPendingScene(const UpdateAssets& update, const SceneShown& shown) {
  std::optional<PendingScene::Request> request = pending_.Take();
  if (!request) return false;
  const SceneData& scene = request->scene;
  const std::uint64_t revision = request->revision;
  // A stale request gets no outcome here; a waiter for it sees Superseded once the newer one is
  // recorded.
  if (!documents_->Current(revision)) return false;

  const auto start = clock_.SteadyNow();
  const std::string operationId = pexon::benchmark::UniqueId();
  pexon::telemetry::Submit(nlohmann::json{{"measurement", kMeasurement}, {"operation_id", operationId}});
  const std::string slideId = scene.id;
  const std::size_t layerCount = scene.layers.size();

  // Codes follow UpdateAssets: 0 applied, 1 image preparation invalidated, anything else
  // superseded.
  unsigned result = 2;  // superseded until the compositor says otherwise
  const std::optional<std::string> error = TryWinRT(kGuardLabel, [&] {
    try {
      // Checked before the compositor runs, so a slide edited after preparation is not shown.
      // Commit repeats the check when the swap is scheduled.
      if (!documents_->Canonical(scene)) {
        throw pexon::documents::SceneChanged("Scene changed before its prepared pages could be shown");
      }
      result = update(scene, [&](const std::function<void()>& swap) { documents_->Commit(scene, revision, swap); });
    } catch (const pexon::documents::SceneChanged& e) {
      // When the saved version cannot be queued, the exception goes on to TryWinRT and becomes the
      // error below. Otherwise the saved version gets a newer revision and this request ends as
      // superseded.
      if (!documents_->QueueSaved(scene)) throw;
      PEXON_INFO("slide", "{}: showing scene {} as saved now", e.what(), slideId);
      result = 2;
    }

    std::optional<SceneOutcomeCode> outcome;
    // Re-checked because a newer request may have arrived while the compositor ran.
    if (documents_->Current(revision)) {
      if (result == 0) {
        {
          std::lock_guard lock(templateMutex_);
          // Only a current, applied scene updates the cached template.
          cachedTemplate_ = scene.templateName;
        }
        if (shown) shown(scene.presentationId, slideId);
        outcome = SceneOutcomeCode::Applied;
      } else if (result == 1) {
        // The same revision comes back prepared again when the retry starts.
        if (!documents_->Retry(revision)) outcome = SceneOutcomeCode::Superseded;
      } else {
        outcome = SceneOutcomeCode::Superseded;
      }
    } else {
      // No longer current: a swap that already happened still counts as Applied.
      outcome = result == 0 ? SceneOutcomeCode::Applied : SceneOutcomeCode::Superseded;
    }
    if (outcome) outcomes_.Record(revision, *outcome);
  });

  bool failed = false;
  if (error) {
    // An error is a failure only while this request is still the latest; otherwise it is reported
    // as a stale request would be.
    if (documents_->Current(revision)) {
      PEXON_WARN("slide", "Scene processing error: {}", *error);
      outcomes_.Record(revision, SceneOutcomeCode::Failed, *error);
      failed = true;
    } else {
      outcomes_.Record(revision, result == 0 ? SceneOutcomeCode::Applied : SceneOutcomeCode::Superseded);
    }
  }

  // Covers the canonical check, the compositor update, the commit and the outcome recording.
  const double elapsedMs = std::chrono::duration<double, std::milli>(clock_.SteadyNow() - start).count();
  PEXON_INFO("slide", "Scene change took {:.1f} ms: scene={}", elapsedMs, slideId);

  // A failure takes precedence over the compositor's code when telemetry is labelled.
  std::string outcomeName = "success";
  nlohmann::json dimensions = nlohmann::json::object();
  if (failed) {
    outcomeName = "failure";
    dimensions["reason"] = "asset_processing_failed";
  } else if (result == 1) {
    outcomeName = "cancelled";
    dimensions["reason"] = "image_preparation_invalidated";
  } else if (result != 0) {
    outcomeName = "cancelled";
    dimensions["reason"] = "scene_request_superseded";
  }
  pexon::telemetry::Record(kMeasurement, operationId, outcomeName, elapsedMs,
                           nlohmann::json{{"layer_count", layerCount}}, std::move(dimensions));

  // The pages stay alive through the commit and are released only after the telemetry is sent.
  request.reset();  // releases the scene's pages
  return true;
}

std::string SceneSync::GetCachedTemplate() const {
  std::lock_guard lock(templateMutex_);
  return cachedTemplate_;
}

void SceneSync::Shutdown() {
  // Stops only the waiters; the documents keep running until the destructor resets them.
  outcomes_.Stop();
  pending_.Stop();
}

}  // namespace pexon::sync
