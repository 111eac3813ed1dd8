// Perf family: PERF_SUMMARY, PERF_CAPTURE_START, PERF_CAPTURE_STOP, PERF_SLOW_FRAMES,
// PERF_TIMELINE_EXPORT.
#include "tcp/PerfCommands.h"

#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "app/TCPServerContext.h"
#include "perf/FrameMonitor.h"
#include "perf/WindowReports.h"

namespace pexon::tcp {
namespace {

using nlohmann::json;

// Error text for any builder called while the server context has no perf monitor; Need throws it
// and Serve turns it into an error reply.
constexpr const char* kNoMonitor = "perf monitor unavailable";

// The named member as a JSON integer within [min, max]; there is no default.
std::int64_t IntegerField(const json& request, const char* name, std::int64_t min, std::int64_t max) {
  // valid stays false for a non-object request, a missing member or a non-integer value such as a
  // float, string or boolean, so all of these get the same range message as an out-of-range
  // number.
  bool valid = false;
  std::int64_t value = 0;
  if (request.is_object()) {
    const auto member = request.find(name);
    if (member != request.end()) {
      // Non-negative integers parsed from text are stored as unsigned; one above the int64
      // maximum, e.g. 18446744073709551615, is marked invalid so its wrapped cast value is never
      // accepted.
      if (member->is_number_unsigned()) {
        const auto u = member->get<std::uint64_t>();
        valid = u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        value = static_cast<std::int64_t>(u);
      } else if (member->is_number_integer()) {
        valid = true;
        value = member->get<std::int64_t>();
      }
    }
  }
  // Example: window_ms 500 with bounds 1000..120000 throws "window_ms must be an integer from 1000
  // to 120000".
  if (!valid || value < min || value > max) {
    throw PerfFailure(std::string(name) + " must be an integer from " + std::to_string(min) + " to " +
                      std::to_string(max));
  }
  return value;
}

// Builders call this only after validating the request, so a bad request is reported ahead of a
// missing monitor.
pexon::perf::Monitor& Need(pexon::perf::Monitor* monitor) {
  if (monitor == nullptr) throw PerfFailure(kNoMonitor);
  return *monitor;
}

// Shared by the summary and capture-stop replies, so both answer with the same summary shape,
// built from the report's stats and duration.
json SummaryReply(const pexon::perf::StatsReport& report) {
  return {{"success", true}, {"summary", pexon::perf::SummaryJson(*report.stats, report.duration_ns)}};
}

using Builder = json (*)(pexon::perf::Monitor*, const json&);

// The monitor is read from the context on every call rather than at registration; a null context
// yields a null monitor, which Need reports. Only PerfFailure becomes an error reply; the replace
// handler substitutes invalid UTF-8 instead of throwing during the dump.
CommandHandler Serve(const ServerScope& scope, Builder builder) {
  return [scope, builder](const Command& command) -> std::optional<std::string> {
    pexon::perf::Monitor* monitor = scope.context != nullptr ? scope.context->perfMonitor : nullptr;
    try {
      return builder(monitor, command.request).dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const PerfFailure& failure) {
      return ErrorReply(failure.what());
    }
  };
}

}  // namespace

json PerfSummaryReply(pexon::perf::Monitor* monitor, const json& request) {
  const std::int64_t windowMs = IntegerField(request, "window_ms", 1000, 120000);
  return SummaryReply(Need(monitor).Recent(windowMs));
}

json PerfCaptureStartReply(pexon::perf::Monitor* monitor) {
  return {{"success", true}, {"capture_id", Need(monitor).StartCapture()}};
}

json PerfCaptureStopReply(pexon::perf::Monitor* monitor, const json& request) {
  // With a non-object request the end iterator stands for a missing member, and the check below
  // rejects it.
  const auto member = request.is_object() ? request.find("capture_id") : request.end();
  if (!request.is_object() || member == request.end() || !member->is_string() ||
      member->get_ref<const std::string&>().empty()) {
    throw PerfFailure("capture_id must be a non-empty string");
  }
  auto report = Need(monitor).StopCapture(member->get<std::string>());
  // An empty result from StopCapture, e.g. an id never issued, becomes the error
  // "unknown_capture".
  if (!report) throw PerfFailure("unknown_capture");
  return SummaryReply(*report);
}

json PerfSlowFramesReply(pexon::perf::Monitor* monitor, const json& request) {
  // The checked range 1..64 makes the cast to uint32 lossless.
  const auto limit = static_cast<std::uint32_t>(IntegerField(request, "limit", 1, 64));
  const pexon::perf::SlowFramesReport report = Need(monitor).SlowFrames(limit);
  json frames = json::array();
  for (const auto& frame : report.frames) frames.push_back(pexon::perf::SlowFrameJson(frame, report.now_ns));
  return {{"success", true}, {"frames", std::move(frames)}};
}

json PerfTimelineExportReply(pexon::perf::Monitor*, const json& request) {
  // The value is discarded: the call exists so a missing or out-of-range window_ms reports its
  // range error instead of "timeline_unavailable".
  IntegerField(request, "window_ms", 1000, 60000);
  throw PerfFailure("timeline_unavailable");
}

// All five commands are token-gated. The PERF_CAPTURE_START lambda captures nothing, so it
// converts to the Builder pointer type while dropping the unused request.
void AddPerfCommands(CommandTable& table, const ServerScope& scope) {
  Register(table, "PERF_SUMMARY", CommandGate::Token, Serve(scope, &PerfSummaryReply));
  Register(table, "PERF_CAPTURE_START", CommandGate::Token,
           Serve(scope, [](pexon::perf::Monitor* monitor, const json&) { return PerfCaptureStartReply(monitor); }));
  Register(table, "PERF_CAPTURE_STOP", CommandGate::Token, Serve(scope, &PerfCaptureStopReply));
  Register(table, "PERF_SLOW_FRAMES", CommandGate::Token, Serve(scope, &PerfSlowFramesReply));
  Register(table, "PERF_TIMELINE_EXPORT", CommandGate::Token, Serve(scope, &PerfTimelineExportReply));
}

}  // namespace pexon::tcp
