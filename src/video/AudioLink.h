#pragma once
// What media playback uses of the audio engine and its timeline, behind one small interface.
// The engine binds its audio engine here at start-up; with nothing bound, files play without
// sound and nothing is registered with a timeline.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "util/AudioRecords.h"
#include "util/TimeUs.h"

namespace pexon::video {

using pexon::audio::LiveDriftSnapshot;
using pexon::audio::OutputFifoProbeSnapshot;
using pexon::audio::SourceEpochSnapshot;
using pexon::audio::SourceFlowSnapshot;

// Buses a timeline source feeds: 1 playback (speakers), 2 record. Video files use 3.
enum class AudioRouting : std::uint32_t { Playback = 1, Record = 2, PlaybackAndRecord = 3 };

inline constexpr std::uint32_t kNoGeneration = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::int64_t kUnknownPosition = std::numeric_limits<std::int64_t>::min();

class AudioLink {
 public:
  virtual ~AudioLink() = default;

  // The audio engine's output.
  virtual int sampleRate() const = 0;  // below 1 while there is no output
  virtual int channels() const = 0;
  virtual std::pair<std::int64_t, std::int64_t> audioOutputLatencyUs() const = 0;
  virtual std::int64_t audioOutputLatencyFullUs() const = 0;
  virtual OutputFifoProbeSnapshot outputFifoProbeSnapshot() const = 0;

  // Its timeline.
  virtual std::uint32_t addSource(AudioRouting routing) = 0;  // 0 when no slot is free
  virtual void removeSource(std::uint32_t id) = 0;
  virtual void enableTransportSync(std::uint32_t id) = 0;
  virtual void beginTransportSegment(std::uint32_t id, std::uint32_t generation, bool preserveTail) = 0;
  virtual void markVideoPrimed(std::uint32_t id, std::uint32_t generation) = 0;
  virtual std::uint32_t sourceReadyGeneration(std::uint32_t id) const = 0;     // kNoGeneration: none
  virtual std::uint32_t sourcePlayheadGeneration(std::uint32_t id) const = 0;  // kNoGeneration: none
  virtual void pushAudio(std::uint32_t id, TimeUs<MediaClockTag> pts, const float* samples, int frames,
                         int channels, std::optional<TimeUs<HostClockTag>> hostTime,
                         std::uint32_t generation) = 0;
  virtual void flushSource(std::uint32_t id) = 0;
  virtual void markSourceEnded(std::uint32_t id) = 0;
  virtual void anchorSourceFull(std::uint32_t id, TimeUs<MediaClockTag> mediaTime) = 0;
  virtual std::optional<std::int64_t> sourcePlayhead(std::uint32_t id) const = 0;
  virtual std::optional<std::int64_t> sourceAudiblePlayhead(std::uint32_t id) const = 0;
  virtual std::int64_t sourceBufferedUs(std::uint32_t id) const = 0;
  virtual std::int64_t underfedBlocks(std::uint32_t id) const = 0;
  virtual SourceEpochSnapshot sourceEpochSnapshot(std::uint32_t id) const = 0;
  virtual SourceFlowSnapshot sourceFlowSnapshot(std::uint32_t id) const = 0;
  virtual LiveDriftSnapshot liveDriftSnapshot() const = 0;
  virtual std::int64_t clockGapReanchorCount() const = 0;
  virtual int timelineSampleRate() const = 0;
  virtual int deepestBacklogFrames() const = 0;
  virtual int ringCapacityFrames() const = 0;
};

// The process-wide link; empty until start-up binds the audio engine.
std::shared_ptr<AudioLink> CurrentAudioLink();
void BindAudioLink(std::shared_ptr<AudioLink> link);

}  // namespace pexon::video
