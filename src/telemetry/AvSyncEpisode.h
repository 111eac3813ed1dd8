#pragma once
// Detection of sustained drift between a playing file's picture and sound, or of starving sound:
// readings every 100 ms, a problem confirmed after 2 s and reported once until 5 s of good
// readings re-arm it.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pexon::telemetry {

struct AvSyncReading {
  double timeMs = 0;
  double driftMs = 0;
  std::optional<double> bufferMs;
  uint64_t underflowCount = 0;
  uint64_t fallbackFramesCount = 0;
};

struct AvSyncProblem {
  enum Kind : int32_t { kProgramDrift = 0, kAudioStarvation = 1 };
  int32_t kind = kProgramDrift;
  double durationMs = 0;
  std::vector<AvSyncReading> readings;
};

class AvSyncEpisode {
 public:
  static constexpr int64_t kSamplePeriodUs = 100'000;
  static constexpr double kDriftThresholdMs = 150;
  static constexpr double kConfirmationMs = 2000;
  static constexpr double kRecoveryMs = 5000;
  static constexpr std::size_t kReadingsKept = 30;

  std::optional<AvSyncProblem> Sample(const AvSyncReading& reading, uint32_t generation);
  // Forgets the generation, the readings and both stretches; `reported` stays.
  void Reset();

  const std::deque<AvSyncReading>& readings() const { return readings_; }
  bool reported() const { return reported_; }
  std::optional<uint32_t> generation() const { return generation_; }

 private:
  std::optional<uint32_t> generation_;
  std::deque<AvSyncReading> readings_;
  std::optional<double> problemSince_;
  std::optional<double> healthySince_;
  bool starvation_ = false;
  bool reported_ = false;
};

const char* AvSyncProblemName(int32_t kind);

nlohmann::json AvSyncReadingsJson(const std::vector<AvSyncReading>& readings);

// The performance observation of a reported problem, checked against the contract for "sentry".
// Throws std::invalid_argument when it breaks the contract.
nlohmann::json AvSyncObservation(const AvSyncProblem& problem, const AvSyncReading& reading,
                                 const std::string& episodeId, const std::string& occurredAt,
                                 const nlohmann::json& identity);

}  // namespace pexon::telemetry
