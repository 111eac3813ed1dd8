// Plain records the audio engine reports and the media sources read through the audio link:
// one definition, so the link hands them over as they are.
#pragma once

#include <cstdint>
#include <limits>

namespace pexon::audio {

// The output FIFO's probe counters.
struct OutputFifoProbeSnapshot {
  bool enabled = false;
  std::int64_t maxTickGapUs = 0;
  std::int64_t minFifoFrames = 0;
  std::int64_t underrunCallbacks = 0;
  std::int64_t mixClockLagUs = 0;
  std::int64_t maxLateUs = 0;
  std::int64_t lateTicks = 0;
  std::int64_t skippedFrames = 0;
};

// The source's clock epoch as latched by the mixer.
struct SourceEpochSnapshot {
  bool latched = false;
  std::int64_t hostUs = 0;
  std::int64_t playheadUs = 0;
  std::int64_t bufferedUs = 0;
  std::int64_t outputLatencyUs = 0;
};

struct LiveDriftSnapshot {
  double driftMs = 0.0;
  double maxAbsDriftMs = 0.0;
  std::int64_t droppedFrames = 0;
  std::int64_t filledFrames = 0;
  std::int64_t startupGapUs = 0;
  bool valid = false;
};

// Producer and consumer positions of one source (an unknown position is the lowest int64).
struct SourceFlowSnapshot {
  bool valid = false;
  std::int64_t lastPushPtsUs = std::numeric_limits<std::int64_t>::min();
  std::int64_t predictedEndPtsUs = std::numeric_limits<std::int64_t>::min();
  std::int64_t framesWritten = 0;
  std::int64_t expectedPtsUs = std::numeric_limits<std::int64_t>::min();
  std::int64_t frontPtsUs = std::numeric_limits<std::int64_t>::min();
  std::int64_t framesRequested = 0;
  std::int64_t framesRead = 0;
  std::int64_t framesMissing = 0;
};

}  // namespace pexon::audio
