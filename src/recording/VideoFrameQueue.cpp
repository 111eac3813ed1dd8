/*
 * Implements the bounded frame queue and the recording gate. Push copies a picture into a pooled
 * buffer, appends it and wakes WaitPop. A buffer goes back to the pool when the consumer recycles
 * it, when Push drops or refuses a frame, and the pool never grows past the capacity. Close wakes
 * every waiter so the consumer drains what is left and then stops; Reset empties everything and
 * reopens the queue.
 */
#include "recording/VideoFrameQueue.h"

#include <algorithm>

namespace pexon::recording {

int VideoFrameQueue::Push(const cv::Mat& picture, pexon::PixelOrder order, std::int64_t ptsUs) {
  cv::Mat buffer;
  {
    std::lock_guard lock(mutex_);
    if (!pool_.empty()) {
      buffer = std::move(pool_.back());
      pool_.pop_back();
    }
  }
  // The copy runs outside the lock so a large picture does not hold up WaitPop; copyTo reuses a
  // pooled buffer of the same size and type and allocates otherwise.
  picture.copyTo(buffer);
  bool dropped = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      RecycleLocked(std::move(buffer));
      return kClosed;
    }
    // A capacity of 0 never drops; otherwise the oldest frame makes room, e.g. capacity 3 with 3
    // waiting drops the first and returns kQueuedAfterDrop.
    if (capacity_ > 0 && frames_.size() >= capacity_) {
      RecycleLocked(std::move(frames_.front().picture));
      frames_.pop_front();
      dropped = true;
    }
    frames_.push_back(Frame{std::move(buffer), order, ptsUs});
    peakDepth_ = std::max(peakDepth_, frames_.size());
  }
  cv_.notify_all();
  return dropped ? kQueuedAfterDrop : kQueued;
}

bool VideoFrameQueue::WaitPop(Frame* out) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!frames_.empty()) {
      *out = std::move(frames_.front());
      frames_.pop_front();
      return true;
    }
    if (closed_) return false;
    cv_.wait(lock);
  }
}

void VideoFrameQueue::RecycleLocked(cv::Mat&& buffer) {
  // With capacity 0 nothing is pooled, since every pool size is at least 0.
  if (buffer.empty() || pool_.size() >= capacity_) return;
  pool_.push_back(std::move(buffer));
}

void VideoFrameQueue::Recycle(cv::Mat&& buffer) {
  std::lock_guard lock(mutex_);
  RecycleLocked(std::move(buffer));
}

void VideoFrameQueue::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

void VideoFrameQueue::Reset() {
  std::lock_guard lock(mutex_);
  frames_.clear();
  pool_.clear();
  closed_ = false;
  peakDepth_ = 0;
}

std::size_t VideoFrameQueue::Depth() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

std::size_t VideoFrameQueue::PeakDepth() const {
  std::lock_guard lock(mutex_);
  return peakDepth_;
}

std::size_t VideoFrameQueue::PoolSize() const {
  std::lock_guard lock(mutex_);
  return pool_.size();
}

int VideoFrameGate::CloseAfterTail(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int abandoned = 0;
  // On timeout the frames still counted are reported as abandoned; the count is cleared either way
  // so a later start begins from 0.
  if (!cv.wait_until(lock, deadline, [this] { return inFlight <= 0; })) abandoned = inFlight;
  accepting = false;
  inFlight = 0;
  return abandoned;
}

void VideoFrameGate::AbandonStart() {
  std::lock_guard<std::mutex> lock(mutex);
  state.store(kIdle);
  accepting = false;
}

}  // namespace pexon::recording
