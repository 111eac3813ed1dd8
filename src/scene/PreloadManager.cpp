/*
 * onSceneChanged records where the shown slide sits in its presentation's slide order and replaces
 * the worker's queue with one task per neighbour. The worker pops tasks and hands them to
 * preloadScene. preloadScene reads and processes a slide without the state mutex, then checks
 * running_, the generation and the presentation epoch before it touches shared state. The epoch is
 * raised when slides are switched, released or cleared. Cached results live in cachedScenes and
 * processedScenes together with a recency list and its index, which touchScene, forgetCachedScene
 * and evictLRU keep in step. Queued tasks only run after start; stop, also called by the
 * destructor, wakes both condition variables and joins the worker.
 */
#include "scene/PreloadManager.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "composite/CompositeEngine.h"
#include "logging/Log.h"
#include "platform/Threads.h"
#include "presentation/PresentationRepository.h"
#include "scene/SceneSync.h"
#include "scene/SlideProcessor.h"

namespace {

constexpr const char* kLog = "preload";
constexpr std::chrono::milliseconds kRetryPause{20};

}  // namespace

// Walks outward one distance at a time up to the larger reach. For sequence [a,b,c,d,e], current
// 2, ahead 2 and behind 1, the order is d, b, e. An out-of-range index gives an empty list, and
// reaches both below 1 never enter the loop.
std::vector<std::string> PreloadOrder(const std::vector<std::string>& sequence, int32_t currentIndex, int32_t ahead,
                                      int32_t behind) {
  std::vector<std::string> order;
  if (currentIndex < 0 || size_t(currentIndex) >= sequence.size()) return order;
  const std::string& current = sequence[size_t(currentIndex)];
  // An id equal to the current slide's id is skipped. An id appearing more than once in the
  // sequence is listed once, at its nearest distance.
  auto add = [&](int64_t index) {
    const std::string& id = sequence[size_t(index)];
    if (id == current || std::find(order.begin(), order.end(), id) != order.end()) return;
    order.push_back(id);
  };
  const int64_t size = int64_t(sequence.size());
  // Mixing in int64 d keeps currentIndex + d from overflowing int32 for large reaches.
  for (int64_t d = 1; d <= std::max(ahead, behind); ++d) {
    if (d <= ahead && currentIndex + d < size) add(currentIndex + d);
    if (d <= behind && currentIndex - d >= 0) add(currentIndex - d);
  }
  return order;
}

PreloadManager::PreloadManager(CompositeEngine* engine, PreloadConfig config,
                               std::unique_ptr<PresentationRepository> repository)
    : config_(config), engine_(engine), repository_(std::move(repository)) {
  if (engine_ == nullptr) throw std::invalid_argument("PreloadManager: CompositeEngine pointer cannot be null");
  // The cache limit skips only the current slide, so it needs room for one more.
  config_.maxCachedScenes = std::max(config_.maxCachedScenes, 1);
  if (!repository_) repository_ = std::make_unique<PresentationRepository>();
}

PreloadManager::~PreloadManager() { stop(); }

void PreloadManager::start() {
  // exchange returns the previous flag, so a second start while running does nothing.
  if (running_.exchange(true)) return;
  // Assigning over a joinable std::thread would call std::terminate, so any earlier worker is
  // joined first.
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread([this] { backgroundThreadFunc(); });
}

void PreloadManager::stop() {
  // Only the call that flips running_ from true to false goes on, so a second stop, or the
  // destructor after a stop, does nothing.
  if (!running_.exchange(false)) return;
  { std::lock_guard queue(queueMutex_); }
  queueChanged_.notify_all();
  { StateLock lock(stateMutex_); }
  stateChanged_.notify_all();
  if (worker_.joinable()) worker_.join();
}

// ---------------------------------------------------------------------------------------------
// Slide order and scheduling

bool PreloadManager::loadSequence(StateLock&, const std::string& presentationId) {
  // The sequence is replaced with the slide ids in slide order. When the presentation is not
  // found, the old sequence stays and false is returned.
  const std::optional<PresentationData> presentation = repository_->GetById(presentationId);
  if (!presentation) return false;
  state_.sequence.clear();
  for (const SceneData& scene : presentation->slides) state_.sequence.push_back(scene.id);
  return true;
}

std::optional<int32_t> PreloadManager::sequenceIndex(StateLock& lock, const std::string& presentationId,
                                                     const std::string& sceneId) {
  auto find = [this, &sceneId]() -> std::optional<int32_t> {
    auto it = std::find(state_.sequence.begin(), state_.sequence.end(), sceneId);
    if (it == state_.sequence.end()) return std::nullopt;
    return int32_t(it - state_.sequence.begin());
  };
  // A slide missing from the known order triggers one manifest reload before giving up, which
  // picks up slides added since the order was read.
  if (auto index = find()) return index;
  if (!loadSequence(lock, presentationId)) return std::nullopt;
  return find();
}

void PreloadManager::replaceQueue(std::deque<PreloadTask> tasks) {
  {
    // The whole queue is swapped, so tasks of an earlier round are dropped, not finished. Callers
    // holding the state mutex take this one second, as the lock order requires.
    std::lock_guard queue(queueMutex_);
    queue_ = std::move(tasks);
  }
  queueChanged_.notify_all();
}

void PreloadManager::cancelQueuedPreloads() { replaceQueue({}); }

void PreloadManager::scheduleAdjacentPreloads(StateLock& lock) {
  const int32_t index = state_.currentIndex;
  // With no valid current slide or no reach, the generation is still raised so a running task
  // stops at its next check, and the queue is emptied.
  if (index < 0 || size_t(index) >= state_.sequence.size() || (config_.ahead < 1 && config_.behind < 1)) {
    ++state_.generation;
    replaceQueue({});
    return;
  }
  const std::vector<std::string> order = PreloadOrder(state_.sequence, index, config_.ahead, config_.behind);
  // Raised before the tasks are built, so every queued and running task of the previous round is
  // stale and only these carry the current generation.
  ++state_.generation;
  std::deque<PreloadTask> tasks;
  for (const std::string& id : order) tasks.push_back({id, state_.generation});
  // Cached neighbours are touched farthest first, so the nearest end up the most recently used
  // and are the last to be evicted.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if (state_.cachedScenes.count(*it) > 0) touchScene(lock, *it);
  }
  replaceQueue(std::move(tasks));
}

void PreloadManager::onSceneChanged(const std::string& presentationId, const std::string& sceneId) {
  StateLock lock(stateMutex_);
  // For the camera-only scene, cached slides stay, but nothing is current and all queued and
  // running preload work is abandoned.
  if (presentationId.empty() && sceneId.empty()) {
    state_.currentIndex = -1;
    ++state_.generation;
    state_.incompleteScenes.clear();
    cancelQueuedPreloads();
    return;
  }
  // A different presentation starts over: the epoch and generation are raised and every cache
  // record is dropped. A failed manifest load is only logged, and the new id is still recorded.
  if (presentationId != state_.presentationId) {
    if (!loadSequence(lock, presentationId)) PEXON_ERROR(kLog, "Failed to load presentation manifest");
    state_.presentationId = presentationId;
    ++state_.presentationEpoch;
    ++state_.generation;
    state_.incompleteScenes.clear();
    state_.cachedScenes.clear();
    state_.processedScenes.clear();
    state_.recency.clear();
    state_.recencyIndex.clear();
  }
  const std::optional<int32_t> index = sequenceIndex(lock, presentationId, sceneId);
  // When the slide cannot be found, currentIndex and the queue are left unchanged.
  if (!index) {
    PEXON_ERROR(kLog, "Scene ID not found in sequence after manifest reload");
    return;
  }
  state_.currentIndex = *index;
  scheduleAdjacentPreloads(lock);
}

// ---------------------------------------------------------------------------------------------
// The worker

void PreloadManager::backgroundThreadFunc() {
  pexon::platform::NameCurrentThread("preload");
  while (running_.load()) {
    PreloadTask task;
    {
      std::unique_lock queue(queueMutex_);
      // A stop wins even over a non-empty queue; remaining tasks stay queued.
      queueChanged_.wait(queue, [this] { return !queue_.empty() || !running_.load(); });
      if (!running_.load()) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    bool finished = true;
    try {
      // True means the task is done or abandoned; false means it should be tried again.
      finished = preloadScene(task);
    } catch (const std::exception& e) {
      StateLock lock(stateMutex_);
      // Failures of a stale generation, or after a stop, are dropped silently. A failed task is
      // never retried.
      if (running_.load() && task.generation == state_.generation) {
        PEXON_ERROR(kLog, "Could not preload scene {}: {}", task.sceneId, e.what());
      }
      continue;
    } catch (...) {
      StateLock lock(stateMutex_);
      if (running_.load() && task.generation == state_.generation) {
        PEXON_ERROR(kLog, "Could not preload scene {}: {}", task.sceneId, "unknown error");
      }
      continue;
    }
    if (finished) continue;
    // Try again after a short pause; only a stop ends the pause early.
    std::unique_lock queue(queueMutex_);
    const auto deadline = std::chrono::steady_clock::now() + kRetryPause;
    queueChanged_.wait_until(queue, deadline, [this] { return !running_.load(); });
    // The task goes behind newer work. If a new round replaced the queue during the pause, its
    // stale generation makes preloadScene return true at once.
    if (running_.load()) queue_.push_back(std::move(task));
  }
}

bool PreloadManager::preloadScene(const PreloadTask& task) {
  // Every step done without the state mutex is followed by a check of running_, generation and
  // epoch, so a slide read or processed for a superseded round or presentation is thrown away, not
  // cached.
  std::string presentationId;
  uint64_t epoch = 0;
  std::optional<SceneData> processed;
  bool wasCached = false;
  {
    StateLock lock(stateMutex_);
    if (task.generation != state_.generation) return true;
    presentationId = state_.presentationId;
    epoch = state_.presentationEpoch;
    auto it = state_.processedScenes.find(task.sceneId);
    // An already cached slide is reused as stored and only the engine preload runs for it again.
    if (state_.cachedScenes.count(task.sceneId) > 0 && it != state_.processedScenes.end()) {
      processed = it->second;
      wasCached = true;
    }
  }

  if (!processed) {
    // The repository read and ProcessScene run without the state mutex, so other calls are not
    // blocked meanwhile.
    const std::optional<SceneData> scene = repository_->GetScene(presentationId, task.sceneId);
    {
      StateLock lock(stateMutex_);
      if (!running_.load() || task.generation != state_.generation) return true;
      if (epoch != state_.presentationEpoch) return true;
      if (!scene) {
        PEXON_WARN(kLog, "Scene {} not found in manifest (may have been deleted)", task.sceneId);
        return true;
      }
    }
    processed = ProcessScene(*scene);
  }

  {
    StateLock lock(stateMutex_);
    if (!running_.load() || task.generation != state_.generation) return true;
    if (epoch != state_.presentationEpoch) return true;
  }

  // The callback reports, under the state mutex, whether the manager still runs and the task's
  // generation and epoch are still current. A false result is recorded in incompleteScenes and
  // leads to a retry while the task stays current.
  const bool complete = engine_->preloadAssets(*processed, [this, &task, epoch] {
    StateLock lock(stateMutex_);
    return running_.load() && task.generation == state_.generation && state_.presentationEpoch == epoch;
  });

  {
    StateLock lock(stateMutex_);
    if (epoch != state_.presentationEpoch || task.generation != state_.generation) return true;
    // Stored only if the slide was neither cached before this task nor cached meanwhile, so data
    // written by updateScene during the preload is not overwritten. Each new entry may exceed the
    // limit, hence the eviction, and it wakes awaitProcessedScene.
    if (!wasCached && state_.cachedScenes.count(task.sceneId) == 0) {
      state_.cachedScenes.insert(task.sceneId);
      state_.processedScenes[task.sceneId] = *processed;
      touchScene(lock, task.sceneId);
      evictLRU(lock);
      stateChanged_.notify_all();
    }
    if (complete) {
      state_.incompleteScenes.erase(task.sceneId);
      return true;
    }
    state_.incompleteScenes.insert(task.sceneId);
  }

  StateLock lock(stateMutex_);
  // False asks the worker to retry after its pause. A task that went stale since the block above
  // is reported as done.
  const bool retry =
      running_.load() && task.generation == state_.generation && epoch == state_.presentationEpoch;
  return !retry;
}

// ---------------------------------------------------------------------------------------------
// The processed-slide cache

void PreloadManager::touchScene(StateLock&, const std::string& sceneId) {
  auto it = state_.recencyIndex.find(sceneId);
  if (it != state_.recencyIndex.end()) {
    // splice moves the existing node to the front without invalidating the iterators kept in
    // recencyIndex, so each touch is constant time.
    state_.recency.splice(state_.recency.begin(), state_.recency, it->second);
  } else {
    state_.recency.push_front(sceneId);
  }
  state_.recencyIndex[sceneId] = state_.recency.begin();
}

void PreloadManager::forgetCachedScene(StateLock&, const std::string& sceneId) {
  // Removes only this object's records of the slide; evictLRU releases the compositor's pictures
  // itself before calling this.
  state_.processedScenes.erase(sceneId);
  state_.cachedScenes.erase(sceneId);
  state_.incompleteScenes.erase(sceneId);
  auto it = state_.recencyIndex.find(sceneId);
  if (it != state_.recencyIndex.end()) {
    state_.recency.erase(it->second);
    state_.recencyIndex.erase(it);
  }
}

void PreloadManager::evictLRU(StateLock& lock) {
  const size_t limit = size_t(config_.maxCachedScenes);
  // Nothing is evicted while the whole presentation fits within the limit or the cache is within
  // it.
  if (state_.sequence.size() <= limit || state_.cachedScenes.size() <= limit) return;
  while (!state_.recency.empty() && state_.cachedScenes.size() > limit) {
    const std::string id = state_.recency.back();
    // The current slide is moved to the front instead of evicted. Because the limit is at least 1
    // and only one slide is current, the loop still ends. With limit 1 and recency [b, a] where a
    // is current, a is touched to give [a, b], then b is evicted.
    if (isActiveScene(lock, id)) {
      touchScene(lock, id);
      continue;
    }
    auto processed = state_.processedScenes.find(id);
    if (processed != state_.processedScenes.end()) engine_->evictAssets(processed->second);
    forgetCachedScene(lock, id);
  }
}

bool PreloadManager::isActiveScene(StateLock&, const std::string& sceneId) const {
  const int32_t index = state_.currentIndex;
  // False while nothing is current (index -1) or the index is past the end of the order.
  return index >= 0 && size_t(index) < state_.sequence.size() && state_.sequence[size_t(index)] == sceneId;
}

bool PreloadManager::isActiveScene(const std::string& sceneId) {
  StateLock lock(stateMutex_);
  return isActiveScene(lock, sceneId);
}

void PreloadManager::dropCachedScene(const std::string& sceneId) {
  StateLock lock(stateMutex_);
  forgetCachedScene(lock, sceneId);
}

void PreloadManager::updateScene(const std::string& sceneId) {
  std::string presentationId;
  uint64_t epoch = 0;
  {
    StateLock lock(stateMutex_);
    presentationId = state_.presentationId;
    epoch = state_.presentationEpoch;
  }
  // No presentation is current (nothing has been shown yet): no slide of it is cached either.
  if (presentationId.empty()) return;
  // Read and processed without the mutex. The two epoch checks discard the result if the
  // presentation was switched, released or cleared in between.
  const std::optional<SceneData> scene = repository_->GetScene(presentationId, sceneId);
  if (!scene) return;
  {
    StateLock lock(stateMutex_);
    if (presentationId != state_.presentationId || epoch != state_.presentationEpoch) return;
  }
  SceneData processed = ProcessScene(*scene);
  StateLock lock(stateMutex_);
  if (presentationId != state_.presentationId || epoch != state_.presentationEpoch) {
    PEXON_WARN(kLog, "Preload state invalidated during updateScene, discarding");
    return;
  }
  // Stored even when the slide was not cached before. The current slide is marked complete and any
  // other slide incomplete.
  state_.processedScenes[sceneId] = std::move(processed);
  state_.cachedScenes.insert(sceneId);
  if (isActiveScene(lock, sceneId)) {
    state_.incompleteScenes.erase(sceneId);
  } else {
    state_.incompleteScenes.insert(sceneId);
  }
  touchScene(lock, sceneId);
  // Rescheduling raises the generation and queues the neighbours again. A neighbour that is this
  // slide is now found cached, and its new data is preloaded.
  scheduleAdjacentPreloads(lock);
  stateChanged_.notify_all();
}

bool PreloadManager::releaseSceneResources(const std::string& presentationId, const std::string& sceneId,
                                           pexon::sync::SceneSync* sceneSync) {
  // The slide scene sync is asked to show keeps its resources, and no state is changed.
  if (sceneSync != nullptr && sceneSync->IsSceneRequested(presentationId, sceneId)) {
    PEXON_WARN(kLog, "Cannot release requested scene: {} (pid={})", sceneId, presentationId);
    return false;
  }
  std::optional<SceneData> processed;
  {
    StateLock lock(stateMutex_);
    const bool current = presentationId == state_.presentationId;
    // Only in the current presentation is the slide removed from the order and its cache entry
    // taken out.
    if (current) {
      auto it = std::find(state_.sequence.begin(), state_.sequence.end(), sceneId);
      if (it != state_.sequence.end()) {
        const int32_t index = int32_t(it - state_.sequence.begin());
        state_.sequence.erase(it);
        // Keeps currentIndex on the same slide when an earlier one goes: in [a,b,c] with c current
        // (2), releasing a gives [b,c] and index 1. Releasing c itself leaves index 2 past the end
        // of [a,b], so nothing is current.
        if (index < state_.currentIndex) --state_.currentIndex;
        if (size_t(std::max(state_.currentIndex, 0)) >= state_.sequence.size()) state_.currentIndex = -1;
      }
      auto cached = state_.processedScenes.find(sceneId);
      if (state_.cachedScenes.count(sceneId) > 0 && cached != state_.processedScenes.end()) {
        // Moved out before forgetCachedScene erases the map entry, so its assets can still be
        // evicted below.
        processed = std::move(cached->second);
        forgetCachedScene(lock, sceneId);
      }
    }
    state_.incompleteScenes.erase(sceneId);
    // Raising the epoch voids any preload or updateScene already in flight, so work started before
    // the release cannot store its result afterwards.
    ++state_.presentationEpoch;
    scheduleAdjacentPreloads(lock);
  }
  if (!processed) {
    // An uncached slide is read and processed again only to learn its assets. If that fails as
    // well, only releaseVideoFiles runs, with a scene carrying just the two ids.
    if (std::optional<SceneData> scene = repository_->GetScene(presentationId, sceneId)) processed = ProcessScene(*scene);
  }
  const bool known = processed.has_value();
  SceneData released = processed.value_or(SceneData{});
  released.presentationId = presentationId;
  released.id = sceneId;
  engine_->releaseVideoFiles(&released);
  if (known) {
    engine_->evictAssets(released);
    PEXON_INFO(kLog, "Released resources for scene: {} (pid: {})", sceneId, presentationId);
  }
  return true;
}

void PreloadManager::clearAllCaches() {
  std::vector<SceneData> scenes;
  {
    StateLock lock(stateMutex_);
    // Scenes are moved out under the lock and evicted after it, so the compositor calls run
    // without the state mutex.
    for (auto& [id, scene] : state_.processedScenes) scenes.push_back(std::move(scene));
    state_.processedScenes.clear();
    state_.cachedScenes.clear();
    state_.recency.clear();
    state_.recencyIndex.clear();
    // Unlike reset, the presentation id and slide order stay, so a later onSceneChanged for the
    // same presentation skips the manifest reload.
    state_.currentIndex = -1;
    ++state_.presentationEpoch;
    ++state_.generation;
    state_.incompleteScenes.clear();
    cancelQueuedPreloads();
    PEXON_INFO(kLog, "Cleared all caches ({} scenes)", scenes.size());
  }
  for (const SceneData& scene : scenes) engine_->evictAssets(scene);
  engine_->releaseVideoFiles(nullptr);
}

void PreloadManager::reset() {
  StateLock lock(stateMutex_);
  ++state_.presentationEpoch;
  ++state_.generation;
  state_.incompleteScenes.clear();
  // With the id and order cleared, the next onSceneChanged treats any presentation as new and
  // reloads its manifest.
  state_.presentationId.clear();
  state_.currentIndex = -1;
  state_.sequence.clear();
  state_.cachedScenes.clear();
  state_.processedScenes.clear();
  state_.recency.clear();
  state_.recencyIndex.clear();
  cancelQueuedPreloads();
}

std::optional<SceneData> PreloadManager::getProcessedScene(const std::string& sceneId) {
  StateLock lock(stateMutex_);
  auto it = state_.processedScenes.find(sceneId);
  if (state_.cachedScenes.count(sceneId) == 0 || it == state_.processedScenes.end()) return std::nullopt;
  // A hit counts as use and moves the slide to the front of the recency list. The data is returned
  // as a copy.
  touchScene(lock, sceneId);
  return it->second;
}

std::optional<SceneData> PreloadManager::awaitProcessedScene(const std::string& sceneId) {
  StateLock lock(stateMutex_);
  // Before start, or after stop, running_ is false and this returns at once with whatever is
  // cached. Otherwise it wakes on each new cache entry from preloadScene or updateScene.
  stateChanged_.wait(lock, [this, &sceneId] { return !running_.load() || state_.cachedScenes.count(sceneId) > 0; });
  auto it = state_.processedScenes.find(sceneId);
  // Checked again because a stop can also end the wait.
  if (state_.cachedScenes.count(sceneId) == 0 || it == state_.processedScenes.end()) return std::nullopt;
  touchScene(lock, sceneId);
  return it->second;
}
