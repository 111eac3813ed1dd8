#pragma once
// How well the audio timeline's sources keep time: drops at push, fills and resync skips at
// pull, and the silence before a media source's first sound. The mixer thread only adds to
// atomic counters; producer threads fold them in under the mutex and log.
#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>

#include "audio/AvSyncProbes.h"
#include "util/AudioRecords.h"

namespace pexon::audio {

class TimelineDiagnostics {
 public:
  // Mixer thread, lock-free.
  void countRtFill(std::int64_t frames);
  void countRtSkip(std::int64_t frames);

  // Producer threads.
  void recordDrop(std::int64_t droppedFrames, int rate);
  void foldRtFills(int rate);
  void reportRtSkips(int rate);
  void reportStartupGap(std::int64_t silenceFrames, std::int64_t registeredHostUs,
                        std::int64_t firstPushHostUs, int rate);

  LiveDriftSnapshot liveDrift() const;

 private:
  void recordDropLocked(std::int64_t droppedFrames, int rate);

  mutable std::mutex mutex_;
  avsync::LivePlaybackDriftProbe drift_;
  std::atomic<std::int64_t> pendingFillFrames_{0};
  std::atomic<std::int32_t> pendingFills_{0};
  std::atomic<std::int64_t> pendingSkipFrames_{0};
  std::atomic<std::int32_t> pendingSkips_{0};
  std::int64_t resyncFrames_ = 0;
  std::int64_t resyncs_ = 0;
  std::int64_t startupGapUs_ = 0;
  double lastDriftLogSec_ = 0.0;
};

}  // namespace pexon::audio
