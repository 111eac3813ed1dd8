#pragma once
// Keeps the slides around the shown one ready: when a slide is shown, the neighbouring slides of
// its presentation are read, processed and their pictures prepared into the compositor's image
// cache on the "preload" thread, nearest first. Up to `maxCachedScenes` processed slides are kept,
// least recently used out first. Every task carries the generation it was scheduled in; anything
// that changes what should be preloaded raises the generation, so stale work stops at its next
// check and never lands in a cache.
//
// Locks: the state mutex before the queue mutex, and the state mutex before the compositor's lock
// (the cache limit evicts pictures with the state mutex held). Nobody may call in while holding
// the compositor's lock.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "presentation/PresentationRepository.h"
#include "presentation/SceneData.h"

class CompositeEngine;

namespace pexon::sync {
class SceneSync;
}

struct PreloadConfig {
  int32_t behind = 3;           // slides before the current one to preload
  int32_t ahead = 5;            // slides after it
  int32_t maxCachedScenes = 20;  // processed slides kept (at least 1)
};

// The neighbours of `currentIndex` nearest first, ahead before behind at equal distance; the
// current slide's id and repeated ids are left out.
std::vector<std::string> PreloadOrder(const std::vector<std::string>& sequence, int32_t currentIndex, int32_t ahead,
                                      int32_t behind);

class PreloadManager {
 public:
  struct PreloadTask {
    std::string sceneId;
    uint64_t generation = 0;
  };

  // Throws std::invalid_argument for a null engine; without a repository a default one is made.
  PreloadManager(CompositeEngine* engine, PreloadConfig config,
                 std::unique_ptr<PresentationRepository> repository = nullptr);
  ~PreloadManager();
  PreloadManager(const PreloadManager&) = delete;
  PreloadManager& operator=(const PreloadManager&) = delete;

  void start();
  void stop();

  // Scene sync, after a slide was applied; both ids empty for the camera-only scene.
  void onSceneChanged(const std::string& presentationId, const std::string& sceneId);
  // After a slide of the current presentation was edited: it is processed again.
  void updateScene(const std::string& sceneId);
  bool isActiveScene(const std::string& sceneId);
  void dropCachedScene(const std::string& sceneId);
  // False (nothing released) when the slide is the one scene sync is asked to show.
  bool releaseSceneResources(const std::string& presentationId, const std::string& sceneId,
                             pexon::sync::SceneSync* sceneSync);
  void clearAllCaches();
  void reset();
  std::optional<SceneData> getProcessedScene(const std::string& sceneId);
  // Waits until the slide is cached or the manager stops.
  std::optional<SceneData> awaitProcessedScene(const std::string& sceneId);

 private:
  struct PreloadState {
    std::string presentationId;
    int32_t currentIndex = -1;
    std::vector<std::string> sequence;
    std::set<std::string> cachedScenes;
    std::unordered_map<std::string, SceneData> processedScenes;
    uint64_t presentationEpoch = 0;
    uint64_t generation = 0;
    std::set<std::string> incompleteScenes;
    std::list<std::string> recency;  // most recently used first
    std::unordered_map<std::string, std::list<std::string>::iterator> recencyIndex;
  };
  // Proof that the caller holds the state mutex.
  using StateLock = std::unique_lock<std::mutex>;

  void backgroundThreadFunc();
  bool preloadScene(const PreloadTask& task);
  void scheduleAdjacentPreloads(StateLock& lock);
  bool loadSequence(StateLock& lock, const std::string& presentationId);
  std::optional<int32_t> sequenceIndex(StateLock& lock, const std::string& presentationId,
                                       const std::string& sceneId);
  void touchScene(StateLock& lock, const std::string& sceneId);
  void evictLRU(StateLock& lock);
  void forgetCachedScene(StateLock& lock, const std::string& sceneId);
  void cancelQueuedPreloads();
  bool isActiveScene(StateLock& lock, const std::string& sceneId) const;
  void replaceQueue(std::deque<PreloadTask> tasks);

  PreloadConfig config_;
  PreloadState state_;
  std::mutex stateMutex_;
  std::condition_variable stateChanged_;
  std::thread worker_;
  std::atomic<bool> running_{false};
  std::condition_variable queueChanged_;
  std::deque<PreloadTask> queue_;
  std::mutex queueMutex_;
  CompositeEngine* engine_;
  std::unique_ptr<PresentationRepository> repository_;
};
