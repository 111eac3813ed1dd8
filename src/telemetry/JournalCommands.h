#pragma once
// The bodies of the journal's three commands: each takes the parsed request and returns the
// complete reply text. Exceptions (contract refusals, journal failures, JSON type errors) pass to
// the command dispatcher, which answers them as internal errors.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace pexon::telemetry {

class PerformanceJournal;

// PERFORMANCE_CONTEXT: {"enabled":bool,"source":...} turns journaling on or off (off purges).
std::string PerformanceContextReply(PerformanceJournal& journal, const nlohmann::json& request);

// PERFORMANCE_OBSERVATIONS: the page of the oldest kept records, compact.
std::string PerformanceObservationsReply(PerformanceJournal& journal, const nlohmann::json& request);

// PERFORMANCE_OBSERVATIONS_ACK: {"observation_ids":[...],"rejected_ids":[...]} settles records.
std::string PerformanceObservationsAckReply(PerformanceJournal& journal, const nlohmann::json& request);

}  // namespace pexon::telemetry
