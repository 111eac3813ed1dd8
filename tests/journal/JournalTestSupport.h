#pragma once
// Shared helpers of the journal tests: a telemetry source, observation builders, journal lines as
// an earlier process wrote them, and file reading.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "telemetry/PerformanceObservation.h"

namespace journal_test {

using nlohmann::json;
namespace contract = pexon::telemetry::contract;

inline constexpr const char* kSource =
    R"({"context":{"app":"desktop","app_version":"1.2.3","arch":"x64","build_number":42,"environment":"test","os_version":"Debian 12","platform":"linux"},"distinct_id":"user-1"})";

inline pexon::telemetry::PerformanceSource Source() { return contract::ParseSource(json::parse(kSource)); }

// Sets or removes the two environment variables the store reads at start-up.
inline void SetPerformanceEnv(std::optional<std::string> enabled, std::optional<std::string> context) {
  if (enabled) {
    setenv("PEXON_PERFORMANCE_ENABLED", enabled->c_str(), 1);
  } else {
    unsetenv("PEXON_PERFORMANCE_ENABLED");
  }
  if (context) {
    setenv("PEXON_PERFORMANCE_SOURCE_CONTEXT", context->c_str(), 1);
  } else {
    unsetenv("PEXON_PERFORMANCE_SOURCE_CONTEXT");
  }
}

// A start as the journal hands it to the store (identity already written).
inline pexon::telemetry::PerformanceObservation StartOf(const std::string& operation,
                                                        const std::string& observationId = "",
                                                        const std::string& measurement = "scene_assets") {
  auto start = contract::ParseRoutineObservation({{"measurement", measurement}, {"operation_id", operation}}, true,
                                                 contract::ObservationOrigin::Submitted);
  start.observation_id = observationId.empty() ? "obs-" + operation : observationId;
  start.session_id = "session-1";
  return start;
}

inline pexon::telemetry::PerformanceObservation TerminalOf(const std::string& operation,
                                                           const std::string& outcome = "success",
                                                           const std::string& measurement = "scene_assets") {
  return contract::ParseRoutineObservation({{"measurement", measurement},
                                            {"operation_id", operation},
                                            {"outcome", outcome},
                                            {"duration_ms", 12.5},
                                            {"occurred_at", "2024-05-01T07:08:09.045Z"}},
                                           false, contract::ObservationOrigin::Submitted);
}

// One finished record as a journal line (no line feed).
inline std::string JournalLine(const std::string& observationId, const std::string& operation = "") {
  pexon::telemetry::RetainedPerformanceObservation record{
      TerminalOf(operation.empty() ? "op-" + observationId : operation), Source()};
  record.observation.observation_id = observationId;
  record.observation.session_id = "session-0";
  return contract::SerializeRetained(record).dump();
}

// An open start as the active file holds it, keyed by its operation key.
inline json ActiveMember(const std::string& operation, const std::string& observationId) {
  pexon::telemetry::RetainedPerformanceObservation record{StartOf(operation, observationId), Source()};
  return contract::SerializeRetained(record);
}

inline std::optional<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace journal_test
