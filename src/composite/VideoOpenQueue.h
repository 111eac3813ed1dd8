#pragma once
// Opens the video files the shown scene wants on a small pool of "video-open" workers, so that
// the frame loop never waits for a file or a decoder. It remembers operator options given while
// a file opens, tells a finished open whether it is still wanted (tickets), and lets the engine
// release files: a release cancels matching opens, holds back new ones and waits for running
// ones before its close callback runs.
//
// The queue never takes the engine lock; callers may hold it (engine lock, then queue mutex),
// except around ReleaseFiles, which waits for opens that finish under the engine lock.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "video/VideoSource.h"

class VideoReveal;

class VideoOpenQueue {
 public:
  // One wanted open. Copies share the reveal and the cancel flag.
  struct Request {
    std::string layerId;
    std::string sceneKey;  // presentation id "/" scene id
    VideoFormat format;
    std::string label;
    std::function<std::string()> pathResolver;  // set when the source is a resource identity
    std::shared_ptr<VideoReveal> reveal;
    std::optional<bool> loop;
    bool startPaused = false;
    std::optional<int64_t> seekPositionUs;
    uint64_t ticket = 0;  // 0 until the queue accepts the request
    std::shared_ptr<std::atomic<bool>> cancelled;
  };

  using Opener = std::function<void(const Request&)>;
  using FormatPredicate = std::function<bool(const VideoFormat&)>;  // empty: every format
  using CloseCallback = std::function<void()>;

  enum HeldRequests : int32_t { CancelHeld = 0, KeepHeld = 1 };

  VideoOpenQueue(Opener opener, int workers);
  ~VideoOpenQueue();
  VideoOpenQueue(const VideoOpenQueue&) = delete;
  VideoOpenQueue& operator=(const VideoOpenQueue&) = delete;

  void SetWanted(std::vector<Request> requests);
  std::optional<Request> Complete(const Request& request, bool opened);
  std::optional<Request> Find(const std::string& layerId) const;
  bool SetPaused(const std::string& layerId, bool paused);
  bool SetLoop(const std::string& layerId, bool loop);
  bool Seek(const std::string& layerId, int64_t positionUs);
  bool Busy() const;
  void Wait() const;
  std::vector<VideoFormat> FormatsForScene(const std::string& sceneKey) const;
  void Cancel(const FormatPredicate& matches);
  uint64_t BeginRelease(const FormatPredicate& matches);
  void ReleaseFiles(uint64_t releaseId, const CloseCallback& close);
  void ReleaseFiles(const CloseCallback& close, const FormatPredicate& matches);
  void Stop();

 private:
  void Run();
  // The caller holds the mutex.
  void CancelLocked(const FormatPredicate& matches, HeldRequests mode);
  bool HeldByRelease(const VideoFormat& format) const;
  static void Abandon(Request& request);
  bool BusyLocked() const { return activeOpens_ > 0 || !pending_.empty(); }
  uint64_t BeginReleaseLocked(const FormatPredicate& matches);
  void FinishRelease(uint64_t releaseId, const CloseCallback& close);

  Opener opener_;
  mutable std::mutex mutex_;
  mutable std::condition_variable wake_;
  std::map<std::string, Request> wanted_;
  std::list<Request> pending_;
  uint64_t lastTicket_ = 0;
  uint64_t activeOpens_ = 0;
  std::map<uint64_t, Request> running_;
  uint64_t lastReleaseId_ = 0;
  std::map<uint64_t, FormatPredicate> holds_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};
