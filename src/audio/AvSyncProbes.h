#pragma once
// A/V-sync measurements: a bounded time series, the running playback drift of the audio
// timeline, and the presented-video-versus-audio difference followed by the compositor.
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace pexon::avsync {

// (time in seconds, value) pairs; once it holds `capacity` pairs each new one overwrites the
// oldest.
class BoundedSeries {
 public:
  static constexpr std::size_t kDefaultCapacity = 50000;
  explicit BoundedSeries(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  void Append(double timeSec, double value);
  std::vector<std::pair<double, double>> ToVector() const;  // oldest first
  std::size_t Size() const { return points_.size(); }
  void Clear();

 private:
  std::size_t capacity_;
  std::vector<std::pair<double, double>> points_;
  std::size_t head_ = 0;  // the oldest pair once the series is full
};

struct DriftSummary {
  double driftMs = 0.0;
  double maxAbsDriftMs = 0.0;
  int events = 0;
  std::int64_t droppedFrames = 0;
  std::int64_t filledFrames = 0;
  bool valid = false;
};

// Sound ahead (+, frames dropped at push) or behind (-, frames filled at pull), accumulated.
class LivePlaybackDriftProbe {
 public:
  void RecordRingEvent(double timeSec, std::int64_t droppedFrames, std::int64_t filledFrames,
                       int rate);
  double CurrentDriftMs() const;
  DriftSummary GetSummary() const;
  std::vector<std::pair<double, double>> Series() const;

 private:
  mutable std::mutex mutex_;
  double driftMs_ = 0.0;
  double maxAbsDriftMs_ = 0.0;
  std::int64_t droppedFrames_ = 0;
  std::int64_t filledFrames_ = 0;
  int events_ = 0;
  BoundedSeries series_;
};

struct PtsSummary {
  double latestMs = 0.0;
  double meanMs = 0.0;
  double maxAbsMs = 0.0;
  double changeMs = 0.0;
  int count = 0;
  bool valid = false;
};

// Audio-minus-video time at each presented frame. Not locked: its owner serialises calls.
class LivePlaybackPtsProbe {
 public:
  void RecordPresentTick(double timeSec, double videoSec, double audioSec);
  PtsSummary GetSummary() const;
  const BoundedSeries& Series() const { return series_; }

 private:
  double latestMs_ = 0.0;
  double firstMs_ = 0.0;
  double sumMs_ = 0.0;
  double maxAbsMs_ = 0.0;
  int count_ = 0;
  BoundedSeries series_;
};

}  // namespace pexon::avsync
