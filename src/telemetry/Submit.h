#pragma once
// Submitting observations from anywhere in the engine. A start opens an operation, a terminal
// record (one with `outcome`) closes it; both share one operation id from NewId(). Submission
// parses on the caller's thread and queues to the journal's writer: it never waits for the disk
// and never throws.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace pexon::telemetry {

// True when the journal admitted the observation. Refusals by the contract or the journal are
// logged ("Native performance observation rejected: ...") and return false.
bool Submit(nlohmann::json observation);

// Builds and submits a terminal record; `metrics` and `dimensions` must be JSON objects (empty
// for none). Empty recording and part ids are left out.
void Record(const std::string& measurement, const std::string& operationId, const std::string& outcome,
            double durationMs, nlohmann::json metrics, nlohmann::json dimensions,
            const std::string& recordingId = {}, const std::string& partId = {});

// A fresh operation id.
std::string NewId();

}  // namespace pexon::telemetry
