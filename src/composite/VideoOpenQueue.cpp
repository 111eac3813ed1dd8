/*
 * Keeps the video opens the shown scene wants and runs them on worker threads. SetWanted swaps in
 * a new wanted set by layer id: a request whose layer and format are unchanged keeps its ticket
 * and cancel flag, a new one gets the next ticket, and a dropped one is abandoned. Each worker
 * takes the first pending request that is neither cancelled nor held back by a release, keeps it
 * in running_, and calls the opener outside the mutex. Complete succeeds only while the wanted
 * entry still carries the same ticket. A release first cancels matching opens and adds a hold,
 * then waits until no matching open is running, runs its close callback, and drops the hold.
 */
#include "composite/VideoOpenQueue.h"

#include <algorithm>
#include <exception>
#include <set>
#include <stdexcept>

#include "composite/VideoReveal.h"
#include "logging/Log.h"
#include "platform/Threads.h"

namespace {
constexpr const char* kLog = "composite";

// An empty predicate matches every format.
bool Matches(const VideoOpenQueue::FormatPredicate& matches, const VideoFormat& format) {
  return !matches || matches(format);
}
}  // namespace

VideoOpenQueue::VideoOpenQueue(Opener opener, int workers) : opener_(std::move(opener)) {
  if (!opener_ || workers < 1 || workers > 4)
    throw std::invalid_argument("VideoOpenQueue requires an opener and 1-4 workers");
  workers_.reserve(size_t(workers));
  // Workers start at once and sleep on wake_ until something is pending or the queue stops.
  for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { Run(); });
}

VideoOpenQueue::~VideoOpenQueue() { Stop(); }

void VideoOpenQueue::SetWanted(std::vector<Request> requests) {
  std::set<std::string> layerIds;
  // The whole list is checked before the mutex is taken, so a bad list throws and leaves the queue
  // as it was.
  for (const Request& r : requests) {
    if (r.layerId.empty() || r.format.source.empty() || !r.reveal || r.format.decodeWidth < 0 ||
        r.format.decodeHeight < 0 || !layerIds.insert(r.layerId).second) {
      throw std::invalid_argument("Video open requires unique layer IDs, a file, a reveal and non-negative decode size");
    }
  }
  std::lock_guard lock(mutex_);
  // After Stop the new list is ignored.
  if (stopping_) return;
  std::map<std::string, Request> wanted;
  std::list<Request> pending;
  for (Request& r : requests) {
    auto old = wanted_.find(r.layerId);
    if (old != wanted_.end() && old->second.format == r.format) {
      Request& w = old->second;
      // The same layer, format and scene keep the old request whole, with any pause, loop or seek
      // set since; the new copy's fields are dropped. For another scene only the ticket and cancel
      // flag carry over, so an open already running still completes under the new options and
      // reveal.
      if (w.sceneKey == r.sceneKey) {
        r = w;
      } else {
        r.ticket = w.ticket;
        r.cancelled = w.cancelled;
        if (w.reveal && w.reveal != r.reveal) w.reveal->Abandon(VideoReveal::SteadyNowNs());
      }
      const uint64_t ticket = r.ticket;
      // It is queued again only if it had not started yet; a running open finds its ticket still
      // wanted when it completes.
      if (std::any_of(pending_.begin(), pending_.end(), [ticket](const Request& p) { return p.ticket == ticket; }))
        pending.push_back(r);
      // Erasing it here means whatever is left in wanted_ after the loop is no longer wanted.
      wanted_.erase(old);
    } else {
      r.ticket = ++lastTicket_;
      r.cancelled = std::make_shared<std::atomic<bool>>(false);
      pending.push_back(r);
    }
    wanted[r.layerId] = std::move(r);
  }
  // Dropped layers get their cancel flag set and their reveal abandoned.
  for (auto& [layerId, left] : wanted_) Abandon(left);
  wanted_ = std::move(wanted);
  // The old pending list is replaced outright, so dropped requests never start, and pending order
  // follows the order of `requests`.
  pending_ = std::move(pending);
  wake_.notify_all();
}

void VideoOpenQueue::Run() {
  pexon::platform::NameCurrentThread("video-open");
  std::unique_lock lock(mutex_);
  for (;;) {
    auto next = pending_.end();
    wake_.wait(lock, [&] {
      if (stopping_) return true;
      next = std::find_if(pending_.begin(), pending_.end(), [this](const Request& r) {
        return !(r.cancelled && r.cancelled->load()) && !HeldByRelease(r.format);
      });
      return next != pending_.end();
    });
    // Stopping wins even while requests are still pending.
    if (stopping_) return;
    Request request = std::move(*next);
    pending_.erase(next);
    ++activeOpens_;
    // running_ lets FinishRelease and FormatsForScene see opens that have left pending_.
    running_[request.ticket] = request;
    lock.unlock();
    try {
      // The opener runs without the mutex. When it throws, Complete(request, false) stops the
      // reveal waiting if the layer still wants this ticket.
      opener_(request);
    } catch (const std::exception& e) {
      PEXON_ERROR(kLog, "Video open failed for {}: {}", request.layerId, e.what());
      Complete(request, false);
    } catch (...) {
      PEXON_ERROR(kLog, "Video open failed for {} with a non-standard exception", request.layerId);
      Complete(request, false);
    }
    lock.lock();
    --activeOpens_;
    running_.erase(request.ticket);
    // Wakes Wait, FinishRelease and the other workers so they test their conditions again.
    wake_.notify_all();
  }
}

std::optional<VideoOpenQueue::Request> VideoOpenQueue::Complete(const Request& request, bool opened) {
  std::lock_guard lock(mutex_);
  auto it = wanted_.find(request.layerId);
  // A later SetWanted with another format or without the layer has replaced or removed the entry,
  // so this open is stale. Otherwise the caller takes the stored request with its latest options,
  // and the entry leaves wanted_.
  if (it == wanted_.end() || it->second.ticket != request.ticket) return std::nullopt;
  Request result = std::move(it->second);
  wanted_.erase(it);
  if (!opened && result.reveal) result.reveal->StopWaiting(VideoReveal::SteadyNowNs());
  return result;
}

std::optional<VideoOpenQueue::Request> VideoOpenQueue::Find(const std::string& layerId) const {
  std::lock_guard lock(mutex_);
  auto it = wanted_.find(layerId);
  if (it == wanted_.end()) return std::nullopt;
  return it->second;
}

bool VideoOpenQueue::SetPaused(const std::string& layerId, bool paused) {
  std::lock_guard lock(mutex_);
  auto it = wanted_.find(layerId);
  if (it == wanted_.end()) return false;
  it->second.startPaused = paused;
  return true;
}

bool VideoOpenQueue::SetLoop(const std::string& layerId, bool loop) {
  std::lock_guard lock(mutex_);
  auto it = wanted_.find(layerId);
  if (it == wanted_.end()) return false;
  it->second.loop = loop;
  return true;
}

bool VideoOpenQueue::Seek(const std::string& layerId, int64_t positionUs) {
  std::lock_guard lock(mutex_);
  auto it = wanted_.find(layerId);
  if (it == wanted_.end()) return false;
  // A negative position is clamped to 0.
  it->second.seekPositionUs = std::max<int64_t>(positionUs, 0);
  return true;
}

bool VideoOpenQueue::Busy() const {
  std::lock_guard lock(mutex_);
  return BusyLocked();
}

void VideoOpenQueue::Wait() const {
  std::unique_lock lock(mutex_);
  // A request held back by a release stays pending, so Wait blocks until that hold ends.
  wake_.wait(lock, [this] { return !BusyLocked(); });
}

std::vector<VideoFormat> VideoOpenQueue::FormatsForScene(const std::string& sceneKey) const {
  std::lock_guard lock(mutex_);
  std::vector<VideoFormat> formats;
  // A running request is still in wanted_ until it completes, so its format can be listed twice.
  for (const auto& [layerId, r] : wanted_) {
    if (r.sceneKey == sceneKey) formats.push_back(r.format);
  }
  for (const auto& [ticket, r] : running_) {
    if (r.sceneKey == sceneKey) formats.push_back(r.format);
  }
  return formats;
}

void VideoOpenQueue::Abandon(Request& request) {
  if (request.cancelled) request.cancelled->store(true);
  if (request.reveal) request.reveal->Abandon(VideoReveal::SteadyNowNs());
}

void VideoOpenQueue::CancelLocked(const FormatPredicate& matches, HeldRequests mode) {
  for (auto it = wanted_.begin(); it != wanted_.end();) {
    // With KeepHeld, requests an earlier release already holds back stay wanted.
    if (!Matches(matches, it->second.format) || (mode == KeepHeld && HeldByRelease(it->second.format))) {
      ++it;
      continue;
    }
    Abandon(it->second);
    it = wanted_.erase(it);
  }
  // Drops pending entries whose flag is now set, so workers never pick them.
  pending_.remove_if([](const Request& r) { return r.cancelled && r.cancelled->load(); });
  wake_.notify_all();
}

void VideoOpenQueue::Cancel(const FormatPredicate& matches) {
  std::lock_guard lock(mutex_);
  CancelLocked(matches, CancelHeld);
}

bool VideoOpenQueue::HeldByRelease(const VideoFormat& format) const {
  return std::any_of(holds_.begin(), holds_.end(),
                     [&format](const auto& hold) { return Matches(hold.second, format); });
}

uint64_t VideoOpenQueue::BeginReleaseLocked(const FormatPredicate& matches) {
  // Matching opens are cancelled before the hold is added; the hold then keeps new matching
  // requests pending.
  CancelLocked(matches, KeepHeld);
  const uint64_t id = ++lastReleaseId_;
  holds_[id] = matches;
  return id;
}

uint64_t VideoOpenQueue::BeginRelease(const FormatPredicate& matches) {
  std::lock_guard lock(mutex_);
  return BeginReleaseLocked(matches);
}

void VideoOpenQueue::FinishRelease(uint64_t releaseId, const CloseCallback& close) {
  // The hold is removed when FinishRelease leaves, whether it returns or throws, and workers are
  // woken to take what it held back.
  struct EndHold {
    VideoOpenQueue& queue;
    uint64_t id;
    ~EndHold() {
      {
        std::lock_guard lock(queue.mutex_);
        queue.holds_.erase(id);
      }
      queue.wake_.notify_all();
    }
  } endHold{*this, releaseId};

  FormatPredicate matches;
  {
    std::unique_lock lock(mutex_);
    auto hold = holds_.find(releaseId);
    if (hold == holds_.end() || !close)
      throw std::invalid_argument("Video file release requires an active barrier and a close callback");
    matches = hold->second;
    // This waits for matching running opens to end, which is why callers must not hold the engine
    // lock here.
    wake_.wait(lock, [&] {
      return std::none_of(running_.begin(), running_.end(),
                          [&](const auto& entry) { return Matches(matches, entry.second.format); });
    });
  }
  // close runs without the mutex while the hold still keeps matching opens from starting.
  close();
}

void VideoOpenQueue::ReleaseFiles(uint64_t releaseId, const CloseCallback& close) { FinishRelease(releaseId, close); }

void VideoOpenQueue::ReleaseFiles(const CloseCallback& close, const FormatPredicate& matches) {
  uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = BeginReleaseLocked(matches);
  }
  FinishRelease(id, close);
}

void VideoOpenQueue::Stop() {
  {
    std::lock_guard lock(mutex_);
    // Everything is cancelled, held requests too, before workers are told to stop; a worker inside
    // the opener finishes that call before it is joined.
    CancelLocked({}, CancelHeld);
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}
