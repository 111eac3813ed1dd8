/*
 * Adapts an AudioEngine to the video side's AudioLink interface, so media playback can feed and
 * query audio without knowing the engine type. Output format and output-latency questions go to
 * the engine itself. Every per-source call, covering adding and removing sources, transport
 * segments, pushing samples, and playhead, buffer and drift queries, passes unchanged to the
 * engine's timeline. The adapter holds plain references and owns neither object, so the engine and
 * its timeline must outlive every holder of the returned pointer.
 */
#include "main/factories/AudioEngineLink.h"

namespace pexon::audio {

namespace {

class AudioEngineLink final : public pexon::video::AudioLink {
 public:
  // The timeline is fetched once here and kept; no later call asks the engine for it again.
  explicit AudioEngineLink(AudioEngine& engine) : engine_(engine), timeline_(engine.timeline()) {}

  // These give the engine's output format; timelineSampleRate below asks the timeline for its own
  // rate separately.
  int sampleRate() const override { return engine_.sampleRate(); }
  int channels() const override { return engine_.channels(); }
  std::pair<std::int64_t, std::int64_t> audioOutputLatencyUs() const override {
    return engine_.audioOutputLatencyUs();
  }
  std::int64_t audioOutputLatencyFullUs() const override { return engine_.audioOutputLatencyFullUs(); }
  OutputFifoProbeSnapshot outputFifoProbeSnapshot() const override { return engine_.outputFifoProbeSnapshot(); }

  std::uint32_t addSource(pexon::video::AudioRouting routing) override {
    // The routing enum crosses the boundary as its underlying number, since the timeline takes a
    // plain 32-bit value.
    return timeline_.addSource(static_cast<std::uint32_t>(routing));
  }
  void removeSource(std::uint32_t id) override { timeline_.removeSource(id); }
  void enableTransportSync(std::uint32_t id) override { timeline_.enableTransportSync(id); }
  void beginTransportSegment(std::uint32_t id, std::uint32_t generation, bool preserveTail) override {
    timeline_.beginTransportSegment(id, generation, preserveTail);
  }
  void markVideoPrimed(std::uint32_t id, std::uint32_t generation) override {
    timeline_.markVideoPrimed(id, generation);
  }
  std::uint32_t sourceReadyGeneration(std::uint32_t id) const override { return timeline_.sourceReadyGeneration(id); }
  std::uint32_t sourcePlayheadGeneration(std::uint32_t id) const override {
    return timeline_.sourcePlayheadGeneration(id);
  }
  // Arguments pass straight through; the samples pointer is handed on as given, with no copy made
  // in this adapter.
  void pushAudio(std::uint32_t id, TimeUs<MediaClockTag> pts, const float* samples, int frames, int channels,
                 std::optional<TimeUs<HostClockTag>> hostTime, std::uint32_t generation) override {
    timeline_.pushAudio(id, pts, samples, frames, channels, hostTime, generation);
  }
  void flushSource(std::uint32_t id) override { timeline_.flushSource(id); }
  void markSourceEnded(std::uint32_t id) override { timeline_.markSourceEnded(id); }
  void anchorSourceFull(std::uint32_t id, TimeUs<MediaClockTag> mediaTime) override {
    timeline_.anchorSourceFull(id, mediaTime);
  }
  std::optional<std::int64_t> sourcePlayhead(std::uint32_t id) const override { return timeline_.sourcePlayhead(id); }
  std::optional<std::int64_t> sourceAudiblePlayhead(std::uint32_t id) const override {
    return timeline_.sourceAudiblePlayhead(id);
  }
  std::int64_t sourceBufferedUs(std::uint32_t id) const override { return timeline_.sourceBufferedUs(id); }
  std::int64_t underfedBlocks(std::uint32_t id) const override { return timeline_.underfedBlocks(id); }
  SourceEpochSnapshot sourceEpochSnapshot(std::uint32_t id) const override { return timeline_.sourceEpochSnapshot(id); }
  SourceFlowSnapshot sourceFlowSnapshot(std::uint32_t id) const override { return timeline_.sourceFlowSnapshot(id); }
  LiveDriftSnapshot liveDriftSnapshot() const override { return timeline_.liveDriftSnapshot(); }
  std::int64_t clockGapReanchorCount() const override { return timeline_.clockGapReanchorCount(); }
  int timelineSampleRate() const override { return timeline_.sampleRate(); }
  int deepestBacklogFrames() const override { return timeline_.deepestBacklogFrames(); }
  int ringCapacityFrames() const override { return timeline_.ringCapacityFrames(); }

 private:
  AudioEngine& engine_;
  AudioTimeline& timeline_;
};

}  // namespace

// The shared pointer manages only the adapter; the engine it refers to stays owned by the caller.
std::shared_ptr<pexon::video::AudioLink> MakeAudioEngineLink(AudioEngine& engine) {
  return std::make_shared<AudioEngineLink>(engine);
}

}  // namespace pexon::audio
