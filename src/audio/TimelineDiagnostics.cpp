/*
 * Collects audio timing diagnostics. The mixer thread adds fill and skip counts to atomic pairs
 * without locking; producer threads fold those counts into the drift probe or the resync totals
 * under mutex_ and log them. Each count is published with release after its frame total, and
 * readers swap the count to zero with acquire before taking the frames.
 */
#include "audio/TimelineDiagnostics.h"

#include <algorithm>

#include "logging/Log.h"
#include "platform/clock/HostTime.h"

namespace pexon::audio {

void TimelineDiagnostics::countRtFill(std::int64_t frames) {
  // Frames are added before the count, so a reader that sees this count also sees these frames. A
  // later fill's frames can arrive before its count, and that count is left for the next fold.
  pendingFillFrames_.fetch_add(frames, std::memory_order_relaxed);
  pendingFills_.fetch_add(1, std::memory_order_release);
}

void TimelineDiagnostics::countRtSkip(std::int64_t frames) {
  pendingSkipFrames_.fetch_add(frames, std::memory_order_relaxed);
  pendingSkips_.fetch_add(1, std::memory_order_release);
}

void TimelineDiagnostics::recordDrop(std::int64_t droppedFrames, int rate) {
  std::lock_guard<std::mutex> lock(mutex_);
  // foldRtFills comes through here with zero dropped frames.
  recordDropLocked(droppedFrames, rate);
}

void TimelineDiagnostics::recordDropLocked(std::int64_t droppedFrames, int rate) {
  // Pending fills are folded first as one fill event, then the drop is recorded as its own event.
  // Drift is logged at most once per second of host time.
  const double t = static_cast<double>(HostTimeNowUs()) / 1e6;
  if (pendingFills_.exchange(0, std::memory_order_acquire) > 0) {
    const std::int64_t filled = pendingFillFrames_.exchange(0, std::memory_order_relaxed);
    drift_.RecordRingEvent(t, 0, filled, rate);
  }
  if (droppedFrames > 0) drift_.RecordRingEvent(t, droppedFrames, 0, rate);
  if (t - lastDriftLogSec_ >= 1.0) {
    lastDriftLogSec_ = t;
    PEXON_INFO("audio", "[avsync-probe] playback drift = {:.3f} ms", drift_.CurrentDriftMs());
  }
}

void TimelineDiagnostics::foldRtFills(int rate) {
  // The unlocked check keeps the mutex untaken when there are no fills pending.
  if (pendingFills_.load(std::memory_order_acquire) > 0) recordDrop(0, rate);
}

void TimelineDiagnostics::reportRtSkips(int rate) {
  // The exchange under the lock re-checks, because another producer can take the count between
  // this load and the lock.
  if (pendingSkips_.load(std::memory_order_acquire) <= 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const std::int32_t skips = pendingSkips_.exchange(0, std::memory_order_acquire);
  if (skips <= 0) return;
  const std::int64_t frames = pendingSkipFrames_.exchange(0, std::memory_order_relaxed);
  // The totals build up over the object's life: 960 frames at 48000 Hz is reported as 20.0 ms.
  resyncFrames_ += frames;
  resyncs_ += skips;
  const double ms = rate < 1 ? 0.0 : static_cast<double>(resyncFrames_) * 1000.0 / rate;
  PEXON_WARN("audio",
             "[avsync] [DROP] stage=source-resync stream=audio cumulative_ms={:.1f} (skipped stale "
             "backlog to resync lagging playhead; total_frames={} resyncs={})",
             ms, resyncFrames_, resyncs_);
}

void TimelineDiagnostics::reportStartupGap(std::int64_t silenceFrames, std::int64_t registeredHostUs,
                                           std::int64_t firstPushHostUs, int rate) {
  std::lock_guard<std::mutex> lock(mutex_);
  // For example, 4800 frames at 48000 Hz is a 100 ms gap. If the first push came 30 ms after
  // registration, that gives 30 ms decode/open and 70 ms ring-fill; the decode part is capped at
  // the gap.
  const double gapMs = rate < 1 ? 0.0 : static_cast<double>(silenceFrames) * 1000.0 / rate;
  startupGapUs_ = static_cast<std::int64_t>(gapMs * 1000.0);
  if (registeredHostUs > 0 && registeredHostUs < firstPushHostUs) {
    const double decodeOpenMs =
        std::min(gapMs, static_cast<double>(firstPushHostUs - registeredHostUs) / 1000.0);
    const double ringFillMs = std::max(0.0, gapMs - decodeOpenMs);
    PEXON_INFO("audio",
               "[avsync-probe] startup audio gap = {:.1f} ms total = {:.1f} ms decode/open + {:.1f} "
               "ms ring-fill (silence before first audio reached speakers)",
               gapMs, decodeOpenMs, ringFillMs);
  } else {
    PEXON_INFO("audio",
               "[avsync-probe] startup audio gap = {:.1f} ms (silence before first audio reached "
               "speakers; breakdown unavailable)",
               gapMs);
  }
}

LiveDriftSnapshot TimelineDiagnostics::liveDrift() const {
  // The snapshot is taken under the mutex, so the drift summary and the startup gap belong
  // together.
  std::lock_guard<std::mutex> lock(mutex_);
  const avsync::DriftSummary s = drift_.GetSummary();
  LiveDriftSnapshot out;
  out.driftMs = s.driftMs;
  out.maxAbsDriftMs = s.maxAbsDriftMs;
  out.droppedFrames = s.droppedFrames;
  out.filledFrames = s.filledFrames;
  out.startupGapUs = startupGapUs_;
  out.valid = s.valid;
  return out;
}

}  // namespace pexon::audio
