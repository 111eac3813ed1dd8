/*
 * Watches a stream of picture-to-sound readings for a sustained problem and builds the telemetry
 * for one. Sample keeps the latest readings of one generation and times a stretch of bad readings
 * and a stretch of good ones. It returns a problem at most once until recovery re-arms it. The
 * free functions turn a reported problem and its readings into JSON.
 */
#include "telemetry/AvSyncEpisode.h"

#include <cmath>

#include "telemetry/PerformanceObservation.h"

namespace pexon::telemetry {

void AvSyncEpisode::Reset() {
  generation_.reset();
  readings_.clear();
  problemSince_.reset();
  healthySince_.reset();
}

// A reading with a non-finite time, drift or present buffer value is dropped without touching any
// state.
std::optional<AvSyncProblem> AvSyncEpisode::Sample(const AvSyncReading& reading, uint32_t generation) {
  if (!std::isfinite(reading.timeMs) || !std::isfinite(reading.driftMs) ||
      (reading.bufferMs && !std::isfinite(*reading.bufferMs)))
    return std::nullopt;
  bool underflowRose = false;
  // The episode continues only for the same generation with time not going backwards. Otherwise
  // everything but reported_ starts over, so a report already made stays in force until 5 s of
  // good readings. The first reading after a restart has no predecessor, so it never counts as an
  // underflow rise.
  if (generation_ == generation && (readings_.empty() || readings_.back().timeMs <= reading.timeMs)) {
    underflowRose = !readings_.empty() && readings_.back().underflowCount < reading.underflowCount;
  } else {
    readings_.clear();
    problemSince_.reset();
    healthySince_.reset();
    generation_ = generation;
  }
  readings_.push_back(reading);
  if (readings_.size() > kReadingsKept) readings_.pop_front();

  const double drift = std::fabs(reading.driftMs);
  // The kind is fixed when a bad stretch starts: one opened by an underflow rise with drift under
  // 150 ms reports audio starvation even if drift grows later. E.g. bad from t=1000 ms, the
  // reading at t=3000 ms lasts 2000 ms and reports once.
  if (drift >= kDriftThresholdMs || underflowRose) {
    healthySince_.reset();
    if (!problemSince_) {
      problemSince_ = reading.timeMs;
      starvation_ = drift < kDriftThresholdMs;
    }
    const double lasted = reading.timeMs - *problemSince_;
    if (!reported_ && lasted >= kConfirmationMs) {
      reported_ = true;
      AvSyncProblem problem;
      problem.kind = starvation_ ? AvSyncProblem::kAudioStarvation : AvSyncProblem::kProgramDrift;
      problem.durationMs = lasted;
      problem.readings.assign(readings_.begin(), readings_.end());
      return problem;
    }
    return std::nullopt;
  }
  // Any good reading ends the bad stretch, and any bad one resets the good stretch. Only 5000 ms
  // of uninterrupted good readings clears reported_.
  problemSince_.reset();
  if (!healthySince_) healthySince_ = reading.timeMs;
  if (reading.timeMs - *healthySince_ >= kRecoveryMs) reported_ = false;
  return std::nullopt;
}

const char* AvSyncProblemName(int32_t kind) {
  return kind == AvSyncProblem::kAudioStarvation ? "audio_starvation" : "program_drift";
}

nlohmann::json AvSyncReadingsJson(const std::vector<AvSyncReading>& readings) {
  nlohmann::json out = nlohmann::json::array();
  // Elapsed times are relative to the first reading; an empty list yields an empty array.
  const double first = readings.empty() ? 0.0 : readings.front().timeMs;
  for (const AvSyncReading& r : readings) {
    out.push_back({{"elapsed_ms", r.timeMs - first},
                   {"drift_ms", r.driftMs},
                   {"underflow_count", r.underflowCount},
                   {"fallback_frames_count", r.fallbackFramesCount},
                   {"buffer_ms", r.bufferMs ? nlohmann::json(*r.bufferMs) : nlohmann::json(nullptr)}});
  }
  return out;
}

nlohmann::json AvSyncObservation(const AvSyncProblem& problem, const AvSyncReading& reading,
                                 const std::string& episodeId, const std::string& occurredAt,
                                 const nlohmann::json& identity) {
  nlohmann::json metrics = {{"drift_ms", reading.driftMs},
                            {"underflow_count", reading.underflowCount},
                            {"dropped_count", reading.fallbackFramesCount}};
  if (reading.bufferMs) metrics["buffer_ms"] = *reading.bufferMs;
  nlohmann::json observation = {
      {"measurement", "av_sync_problem"},
      {"operation_id", episodeId},
      {"observation_id", episodeId},
      {"occurred_at", occurredAt},
      {"outcome", "failure"},
      {"duration_ms", problem.durationMs},
      {"metrics", metrics},
      {"dimensions", {{"problem", AvSyncProblemName(problem.kind)}, {"reason", "sustained_threshold"}}}};
  if (identity.is_object()) {
    for (const char* key : {"session_id", "recording_id", "part_id"}) {
      if (identity.contains(key)) observation[key] = identity[key];
    }
  }
  return contract::SerializeObservation(contract::ParseDestinationObservation(observation, "sentry"));
}

}  // namespace pexon::telemetry
