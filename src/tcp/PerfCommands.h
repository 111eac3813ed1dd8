#pragma once
// The perf family: summaries of recent frames, named captures and the slowest recent frames, from
// the frame performance monitor. Each builder validates the request before it looks at the
// monitor and throws PerfFailure with the reply's error text.
#include <stdexcept>

#include <nlohmann/json_fwd.hpp>

#include "tcp/CommandTable.h"

namespace pexon::perf {
class Monitor;
}

namespace pexon::tcp {

class PerfFailure : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// {"success":true,"summary":...} of the last `window_ms` (1000..120000) milliseconds.
nlohmann::json PerfSummaryReply(pexon::perf::Monitor* monitor, const nlohmann::json& request);
// {"success":true,"capture_id":"cap-<n>"}.
nlohmann::json PerfCaptureStartReply(pexon::perf::Monitor* monitor);
// The summary reply of the capture named by `capture_id`.
nlohmann::json PerfCaptureStopReply(pexon::perf::Monitor* monitor, const nlohmann::json& request);
// {"success":true,"frames":[...]}: up to `limit` (1..64) of the newest slow frames.
nlohmann::json PerfSlowFramesReply(pexon::perf::Monitor* monitor, const nlohmann::json& request);
// Checks `window_ms` (1000..60000), then always fails with "timeline_unavailable".
nlohmann::json PerfTimelineExportReply(pexon::perf::Monitor* monitor, const nlohmann::json& request);

void AddPerfCommands(CommandTable& table, const ServerScope& scope);

}  // namespace pexon::tcp
