/*
 * Samples, at a fixed period, how far a playing file's audio mix playhead sits from the midpoint
 * of the frame being shown, and feeds each reading to that source's AvSyncEpisode. When the
 * episode returns a problem, ReportAvSyncProblem sends it as a warning event carrying both flat
 * string extras and structured JSON contexts. The sampling clock and the episode live on the
 * VideoSource, so each source is judged on its own. A transport generation that differs from the
 * shown frame's, a missing playhead or a paused source resets the episode instead of sampling.
 */
#include "composite/AvSyncObserver.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "error/SentryInit.h"
#include "logging/Log.h"
#include "telemetry/OccurredAt.h"
#include "telemetry/PerformanceJournal.h"
#include "telemetry/UniqueId.h"

namespace pexon::composite {
namespace {

using pexon::telemetry::AvSyncEpisode;
using pexon::telemetry::AvSyncProblem;
using pexon::telemetry::AvSyncReading;

// Builds the same facts twice: as string extras, where every value is text and numbers carry six
// decimals, and as nested JSON contexts. The trigger figures 2000, 150 and 5000 are literals here,
// not read from the episode.
void ReportAvSyncProblem(VideoSource& source, const AvSyncProblem& problem, const AvSyncReading& reading,
                         uint32_t generation, const std::string& layerId) {
  const nlohmann::json readings = pexon::telemetry::AvSyncReadingsJson(problem.readings);
  auto& journal = pexon::telemetry::PerformanceJournal::Instance();
  const nlohmann::json identity = journal.DiagnosticIdentity();
  // One fresh id per report ties this event's extras and its observation context together.
  const std::string episodeId = pexon::benchmark::UniqueId();
  const std::string problemName = pexon::telemetry::AvSyncProblemName(problem.kind);

  SentryStringExtras extras = {
      {"measurement", "av_sync_problem"},
      {"measurement_version", "1"},
      {"episode_id", episodeId},
      {"playback_id", source.playbackId()},
      {"layer_id", layerId},
      {"audio_source_id", std::to_string(source.audioSourceId())},
      {"transport_generation", std::to_string(generation)},
      {"problem", problemName},
      {"confirmation_ms", "2000"},
      {"drift_threshold_ms", "150"},
      {"recovery_ms", "5000"},
      {"duration_ms", fmt::format("{:.6f}", problem.durationMs)},
      {"drift_ms", fmt::format("{:.6f}", reading.driftMs)},
      {"underflow_count", std::to_string(reading.underflowCount)},
      {"recent_readings", readings.dump()},
  };
  // buffer_ms appears only when the flow snapshot allowed a buffer reading; when there was none it
  // is absent, not zero.
  if (reading.bufferMs) extras.emplace_back("buffer_ms", fmt::format("{:.6f}", *reading.bufferMs));
  if (identity.is_object()) {
    // Identity fields are merged into the extras: string values go in bare, any other value as its
    // JSON text, so a number 3 becomes "3".
    for (const auto& [key, value] : identity.items())
      extras.emplace_back(key, value.is_string() ? value.get<std::string>() : value.dump());
  }
  const nlohmann::json contexts = {
      {"performance_observation",
       pexon::telemetry::AvSyncObservation(problem, reading, episodeId, pexon::telemetry::OccurredAt(), identity)},
      {"performance_context", journal.CommonContext()},
      {"av_sync_recent_readings", readings},
      {"av_sync_trigger", {{"confirmation_ms", 2000}, {"drift_threshold_ms", 150}, {"recovery_ms", 5000}}},
      {"playback",
       {{"playback_id", source.playbackId()},
        {"layer_id", layerId},
        {"audio_source_id", source.audioSourceId()},
        {"transport_generation", generation}}}};
  CaptureEngineEventWithStructuredExtras("warning", "performance.av_sync_problem",
                                         "Sustained program audio/video synchronization problem", extras, contexts);
}

}  // namespace

void ObserveAvSyncEpisode(VideoSource& source, const pexon::video::FrameCache::FrameResult& shown,
                          std::optional<pexon::TimeUs<pexon::HostClockTag>> hostTime, const std::string& layerId) {
  const uint32_t id = source.audioSourceId();
  const auto& link = source.audioLink();
  // With no audio source id (0), no link, no shown frame or no host time, nothing is sampled and
  // the sample clock does not move.
  if (id == 0 || !link || !shown.hasFrame || !hostTime) return;
  int64_t& lastSample = source.lastAvSyncSampleUs();
  // The stored time moves only when a sample is actually taken, so samples are at least one period
  // apart measured from the last one taken.
  if (hostTime->count() - lastSample < AvSyncEpisode::kSamplePeriodUs) return;
  lastSample = hostTime->count();

  AvSyncEpisode& episode = source.avSyncEpisode();
  const uint32_t generation = link->sourcePlayheadGeneration(id);
  const std::optional<int64_t> playhead = link->sourcePlayhead(id);
  // A playhead from another transport generation than the shown frame cannot be compared with it,
  // so the episode starts over. The same happens when there is no playhead or the media is not
  // playing.
  if (generation != shown.frame.generation || !playhead || !source.media().isPlaying()) {
    episode.Reset();
    return;
  }
  AvSyncReading reading;
  const pexon::video::SourceFlowSnapshot flow = link->sourceFlowSnapshot(id);
  if (flow.valid && flow.lastPushPtsUs != pexon::video::kUnknownPosition &&
      flow.expectedPtsUs != pexon::video::kUnknownPosition) {
    // Producer lead over the consumer, clamped at zero: last push 1,250,000 µs and expected
    // 1,200,000 µs give 50 ms; a negative lead reads 0.
    reading.bufferMs = std::max(0.0, double(flow.lastPushPtsUs - flow.expectedPtsUs) / 1000.0);
  }
  // Drift is the mix playhead minus the frame midpoint. For a frame at 1,000,000 µs lasting 40,000
  // µs the midpoint is 1,020,000; a playhead of 1,100,000 gives +80 ms, positive meaning the audio
  // is ahead of the picture.
  const int64_t driftUs = *playhead - shown.frame.mediaPtsUs.count() - shown.frame.durationUs / 2;
  reading.driftMs = double(driftUs) / 1000.0;
  // Negative counts are clamped to 0 before the unsigned conversion so they cannot wrap to huge
  // values.
  reading.underflowCount = uint64_t(std::max<int64_t>(link->underfedBlocks(id), 0));
  reading.fallbackFramesCount = uint64_t(std::max<int64_t>(flow.framesMissing, 0));
  reading.timeMs = double(hostTime->count()) / 1000.0;
  const std::optional<AvSyncProblem> problem = episode.Sample(reading, generation);
  if (!problem) return;
  // A failure while building the report, such as a JSON type error, is logged rather than passed
  // on to the caller.
  try {
    ReportAvSyncProblem(source, *problem, reading, generation, layerId);
  } catch (const std::exception& e) {
    PEXON_ERROR("general", "Invalid AV-sync performance diagnostic: {}", e.what());
  }
}

}  // namespace pexon::composite
