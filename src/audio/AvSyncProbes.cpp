/*
 * Implements the A/V-sync probes: a fixed-capacity ring of (time, value) pairs, a mutex-guarded
 * accumulator of drift from dropped and filled ring frames, and an unlocked accumulator of
 * audio-minus-video differences at presented frames; each probe appends its running value to its
 * own series.
 */
#include "audio/AvSyncProbes.h"

#include <algorithm>
#include <cmath>

namespace pexon::avsync {

void BoundedSeries::Append(double timeSec, double value) {
  // A zero capacity makes every append a no-op.
  if (capacity_ == 0) return;
  if (points_.size() < capacity_) {
    points_.emplace_back(timeSec, value);
    return;
  }
  // Once full, head_ is overwritten and advanced. With capacity 3, a fourth append leaves (4th,
  // 2nd, 3rd) and head_ = 1.
  points_[head_] = {timeSec, value};
  head_ = (head_ + 1) % capacity_;
}

std::vector<std::pair<double, double>> BoundedSeries::ToVector() const {
  std::vector<std::pair<double, double>> out;
  out.reserve(points_.size());
  // Unrolls the ring oldest first: head_ to end, then start to head_. Before the ring is full,
  // head_ is 0, so insertion order is kept.
  out.insert(out.end(), points_.begin() + static_cast<std::ptrdiff_t>(head_), points_.end());
  out.insert(out.end(), points_.begin(), points_.begin() + static_cast<std::ptrdiff_t>(head_));
  return out;
}

void BoundedSeries::Clear() {
  points_.clear();
  head_ = 0;
}

void LivePlaybackDriftProbe::RecordRingEvent(double timeSec, std::int64_t droppedFrames,
                                             std::int64_t filledFrames, int rate) {
  // A non-positive rate would divide by zero, so the event is ignored and not counted.
  if (rate <= 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // For example, 480 frames dropped at 48000 Hz add +10 ms.
  driftMs_ += static_cast<double>(droppedFrames - filledFrames) / rate * 1000.0;
  maxAbsDriftMs_ = std::max(maxAbsDriftMs_, std::fabs(driftMs_));
  droppedFrames_ += droppedFrames;
  filledFrames_ += filledFrames;
  ++events_;
  series_.Append(timeSec, driftMs_);
}

double LivePlaybackDriftProbe::CurrentDriftMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return driftMs_;
}

DriftSummary LivePlaybackDriftProbe::GetSummary() const {
  std::lock_guard<std::mutex> lock(mutex_);
  DriftSummary s;
  s.driftMs = driftMs_;
  s.maxAbsDriftMs = maxAbsDriftMs_;
  s.events = events_;
  s.droppedFrames = droppedFrames_;
  s.filledFrames = filledFrames_;
  s.valid = events_ > 0;
  return s;
}

std::vector<std::pair<double, double>> LivePlaybackDriftProbe::Series() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return series_.ToVector();
}

void LivePlaybackPtsProbe::RecordPresentTick(double timeSec, double videoSec, double audioSec) {
  // Non-finite ticks are skipped and never counted.
  if (!std::isfinite(timeSec) || !std::isfinite(videoSec) || !std::isfinite(audioSec)) return;
  const double d = (audioSec - videoSec) * 1000.0;
  if (count_ == 0) firstMs_ = d;
  latestMs_ = d;
  sumMs_ += d;
  maxAbsMs_ = std::max(maxAbsMs_, std::fabs(d));
  ++count_;
  series_.Append(timeSec, d);
}

PtsSummary LivePlaybackPtsProbe::GetSummary() const {
  PtsSummary s;
  s.latestMs = latestMs_;
  s.maxAbsMs = maxAbsMs_;
  s.count = count_;
  s.valid = count_ > 0;
  // Guards the division; changeMs measures drift since the first tick.
  if (count_ > 0) {
    s.meanMs = sumMs_ / count_;
    s.changeMs = latestMs_ - firstMs_;
  }
  return s;
}

}  // namespace pexon::avsync
