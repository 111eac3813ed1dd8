/*
 * Routes observations into the process-wide performance journal: a JSON object carrying outcome is
 * appended as a terminal record, and anything else begins an operation. Record assembles a
 * terminal record from its parts and hands it to Submit. NewId supplies operation ids from the
 * shared unique-id generator.
 */
#include "telemetry/Submit.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "logging/Log.h"
#include "telemetry/PerformanceJournal.h"
#include "telemetry/UniqueId.h"

namespace pexon::telemetry {

bool Submit(nlohmann::json observation) {
  try {
    PerformanceJournal& journal = PerformanceJournal::Instance();
    // Only an object with outcome counts as terminal; a non-object, such as an array, goes to
    // Begin.
    if (observation.is_object() && observation.contains("outcome")) return journal.Append(observation);
    return journal.Begin(observation);
  } catch (const std::exception& e) {
    PEXON_ERROR("general", "Native performance observation rejected: {}", e.what());
    return false;
  }
}

void Record(const std::string& measurement, const std::string& operationId, const std::string& outcome,
            double durationMs, nlohmann::json metrics, nlohmann::json dimensions, const std::string& recordingId,
            const std::string& partId) {
  // This catch covers building the record; Submit catches its own failures, and its false result
  // is dropped here.
  try {
    nlohmann::json observation = {{"measurement", measurement},
                                  {"operation_id", operationId},
                                  {"outcome", outcome},
                                  {"duration_ms", durationMs},
                                  {"metrics", std::move(metrics)},
                                  {"dimensions", std::move(dimensions)}};
    if (!recordingId.empty()) observation["recording_id"] = recordingId;
    if (!partId.empty()) observation["part_id"] = partId;
    Submit(std::move(observation));
  } catch (const std::exception& e) {
    PEXON_ERROR("general", "Native performance observation rejected: {}", e.what());
  }
}

std::string NewId() { return benchmark::UniqueId(); }

}  // namespace pexon::telemetry
