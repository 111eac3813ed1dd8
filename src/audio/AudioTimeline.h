#pragma once
// The meeting point of every timed sound source and the mixer. Producers register a source,
// push PCM stamped with its media time and transport generation, and announce transport
// changes; the mixer pulls one block every 10 ms and gets the playback mix and the record mix.
// Nothing on the mixer's side locks or allocates.
#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "audio/TimelineDiagnostics.h"
#include "util/AudioRecords.h"
#include "util/TimeUs.h"

namespace pexon::audio {

// Which buses a source feeds (a bit set).
enum AudioRouting : std::uint32_t {
  kAudioRoutePlayback = 1,
  kAudioRouteRecord = 2,
  kAudioRouteBoth = 3,
};

inline constexpr std::uint32_t kNoGeneration = static_cast<std::uint32_t>(-1);

// What the producer asks of a source's transport (written by producers, read by the mixer).
struct TransportRequest {
  std::atomic<bool> syncEnabled{false};
  std::atomic<bool> awaitVideo{false};
  std::atomic<std::uint32_t> generation{0};
  std::atomic<std::int32_t> primedGeneration{-1};
  void reset();
};

// The mixer's view of one source. Only the mixer writes it (and `anchorSourceFull` the
// playhead); the queries read the atomics.
struct TransportConsumer {
  bool primed = false;
  bool anchored = false;
  std::int64_t anchorMixUs = 0;
  std::int64_t anchorPtsUs = 0;
  std::int64_t lastFrontUs = INT64_MIN;
  std::atomic<std::int64_t> playheadUs{INT64_MIN};
  std::atomic<std::uint32_t> playheadGeneration{kNoGeneration};
  std::atomic<std::uint32_t> readyGeneration{kNoGeneration};
  std::atomic<bool> epochLatched{false};
  std::int64_t epochHostUs = 0;
  std::int64_t epochPlayheadUs = 0;
  std::int64_t epochBufferedUs = 0;
  std::int64_t epochOutputLatencyUs = 0;

  void resetForNewSource();
  void restart();  // keeps readyGeneration and the epoch
  bool tryPrime(TransportRequest& request, std::uint32_t available);
  // (expected media time, lag) of the ring front at this mix clock.
  std::pair<std::int64_t, std::int64_t> trackFront(std::int64_t frontUs, std::int64_t mixClockUs);
};

// Frames to drop from a source's front to resynchronise it when it lags its anchored schedule
// by more than 220 ms; always leaves one block.
std::int64_t SkipAheadFrames(std::int64_t lagUs, std::int64_t available, std::int64_t blockFrames,
                             int rate);
// dst[i] += src[i].
void MixInto(float* dst, const float* src, int n);
// Soft knee above 0.9: x = sign(x) * (0.9 + k * tanh((|x| - 0.9) / k)), k = 0.1.
void SoftLimit(float* x, int n);

class AudioTimeline {
 public:
  static constexpr int kMaxSources = 16;
  static constexpr int kMixBlockFrames = 480;

  explicit AudioTimeline(bool probeEnabled);
  AudioTimeline();  // the process's A/V-sync probe switch
  ~AudioTimeline();
  AudioTimeline(const AudioTimeline&) = delete;
  AudioTimeline& operator=(const AudioTimeline&) = delete;

  std::uint32_t addSource(std::uint32_t routing);
  // True while any source is registered.
  bool hasActiveSource() const;
  // Called after each source is added (on the adding thread); set before sources come.
  void setSourceAddedHook(std::function<void()> hook);
  void removeSource(std::uint32_t id);
  void pushAudio(std::uint32_t id, TimeUs<MediaClockTag> pts, const float* samples, int frames,
                 int channels, std::optional<TimeUs<HostClockTag>> hostTime,
                 std::uint32_t generation);
  void pullMixed(float* play, float* record, int frames, int channels, std::int64_t mixClockUs);

  void flushSource(std::uint32_t id);
  void anchorSourceFull(std::uint32_t id, TimeUs<MediaClockTag> mediaTime);
  void markSourceEnded(std::uint32_t id);
  void enableTransportSync(std::uint32_t id);
  void beginTransportSegment(std::uint32_t id, std::uint32_t generation, bool preserve);
  void markVideoPrimed(std::uint32_t id, std::uint32_t generation);

  std::uint32_t sourceReadyGeneration(std::uint32_t id) const;
  std::uint32_t sourcePlayheadGeneration(std::uint32_t id) const;
  std::optional<std::int64_t> sourcePlayhead(std::uint32_t id) const;
  std::optional<std::int64_t> sourceAudiblePlayhead(std::uint32_t id) const;
  std::int64_t sourceBufferedUs(std::uint32_t id) const;
  SourceEpochSnapshot sourceEpochSnapshot(std::uint32_t id) const;
  std::int64_t underfedBlocks(std::uint32_t id) const;
  SourceFlowSnapshot sourceFlowSnapshot(std::uint32_t id) const;
  LiveDriftSnapshot liveDriftSnapshot() const;

  int deepestBacklogFrames() const;
  int ringCapacityFrames() const;
  std::int64_t clockGapReanchorCount() const;
  int sampleRate() const;
  void setSampleRate(int rate);
  void setOutputLatencyUs(std::int64_t us);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pexon::audio
