#pragma once
// What the four failure reporters share: the crash-report warning they build, the shapes of
// their destinations, and the engine's destinations (the journal through Submit, crash reporting
// through a breadcrumb and a warning event). A reporter only calls its destinations; any of them
// may be empty.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace pexon::telemetry {

// A report as crash reporting receives it.
struct SentryWarning {
  // The report name, ": ", then the report key's parts joined by single spaces.
  std::string message;
  // The report's key dimensions as text; they become text members of the event's extra data.
  std::vector<std::pair<std::string, std::string>> fields;
  // Exactly one member, named after the report, holding the report's details.
  nlohmann::json extras;
};

using SentryDestination = std::function<void(const SentryWarning&)>;
// Takes the start record and the terminal record of one report.
using JournalPairDestination = std::function<void(const nlohmann::json&, const nlohmann::json&)>;
// Takes one record, start or terminal.
using JournalRecordDestination = std::function<void(const nlohmann::json&)>;

namespace detail {

// How a report reaches crash reporting.
struct SentryRoute {
  const char* report;            // member of the extras, breadcrumb message, name in failure lines
  const char* category;          // breadcrumb category
  const char* const* crumbData;  // members copied from the report's details into the breadcrumb
  std::size_t crumbDataCount;
  const char* eventName;  // the event's logger name
  const char* logger;     // where a failure to send is logged
};

// The engine's crash-report destination: a breadcrumb, then a warning event whose extras also
// carry the journal's common context. Catches and logs every standard exception.
void SendToSentry(const SentryRoute& route, const SentryWarning& warning);

// The engine's journal destinations: the start first, so the journal accepts the terminal record.
void SubmitStartAndTerminal(const nlohmann::json& start, const nlohmann::json& terminal);
void SubmitRecord(const nlohmann::json& record);

// A record as the reporters' log lines show it: compact JSON.
std::string CompactJson(const nlohmann::json& record);

// The GPU driver text as the extras carry it: "unknown" when empty.
inline std::string DriverText(const std::string& driver) { return driver.empty() ? "unknown" : driver; }

}  // namespace detail
}  // namespace pexon::telemetry
