#pragma once
// VideoFrameQueue carries composed frames from the frame loop to the recorder's encoder thread. Bounded: when the
// encoder falls behind the oldest waiting frame is dropped, so the producer never blocks. Picture
// buffers are recycled through a pool, so a steady recording allocates no picture memory.
// VideoFrameGate holds the recording manager's state with the epoch and the asynchronous frames
// still in flight, and lets a stop wait a bounded time for that tail.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include <opencv2/core.hpp>

#include "platform/gpu/GpuTypes.h"

namespace pexon::recording {

class VideoFrameQueue {
 public:
  struct Frame {
    cv::Mat picture;
    pexon::PixelOrder order = pexon::PixelOrder::Bgra;
    std::int64_t ptsUs = 0;
  };

  static constexpr int kQueued = 0;
  static constexpr int kQueuedAfterDrop = 1;
  static constexpr int kClosed = 2;

  explicit VideoFrameQueue(std::size_t capacity) : capacity_(capacity) {}

  // 0 queued, 1 queued after dropping the oldest, 2 refused because closed.
  int Push(const cv::Mat& picture, pexon::PixelOrder order, std::int64_t ptsUs);
  // The oldest frame; false once closed and empty.
  bool WaitPop(Frame* out);
  void Recycle(cv::Mat&& buffer);
  void Close();
  void Reset();

  std::size_t Depth() const;
  std::size_t PeakDepth() const;
  std::size_t PoolSize() const;
  std::size_t Capacity() const { return capacity_; }

 private:
  void RecycleLocked(cv::Mat&& buffer);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::size_t peakDepth_ = 0;
  std::deque<Frame> frames_;
  std::vector<cv::Mat> pool_;
};

// The manager reads and writes the fields under `mutex` and notifies `cv` when `inFlight` may
// have reached 0. `state` is also read without the lock (an atomic, changed only under it).
class VideoFrameGate {
 public:
  static constexpr std::uint8_t kIdle = 0;
  static constexpr std::uint8_t kRecording = 1;
  static constexpr std::uint8_t kFinalizing = 2;

  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<std::uint8_t> state{kIdle};
  std::uint64_t epoch = 0;
  int inFlight = 0;
  bool accepting = false;

  // Waits up to `limit` for the in-flight frames, then stops accepting; returns the frames
  // abandoned (0 when the tail drained in time).
  int CloseAfterTail(std::chrono::milliseconds limit);
  // A start that failed after the gate opened: idle, not accepting.
  void AbandonStart();
};

}  // namespace pexon::recording
