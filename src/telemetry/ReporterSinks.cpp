/*
 * Engine-side destinations for the reporters: a crash-report sender that adds a breadcrumb and
 * then a warning event, journal submitters, and compact JSON for log lines.
 */
#include "telemetry/ReporterSinks.h"

#include <exception>

#include "error/SentryInit.h"
#include "logging/Log.h"
#include "telemetry/PerformanceJournal.h"
#include "telemetry/Submit.h"

namespace pexon::telemetry::detail {

void SendToSentry(const SentryRoute& route, const SentryWarning& warning) {
  try {
    // Throws when the extras lack the report's member or the details lack a breadcrumb member;
    // either way the catch below ends the call, so neither the breadcrumb nor the event is sent.
    const nlohmann::json& detail = warning.extras.at(route.report);
    nlohmann::json data = nlohmann::json::object();
    for (std::size_t i = 0; i < route.crumbDataCount; ++i) data[route.crumbData[i]] = detail.at(route.crumbData[i]);
    AddEngineBreadcrumb(route.category, route.report, data);

    // A copy, so the caller's warning keeps its extras unchanged.
    nlohmann::json extras = warning.extras;
    extras["performance_context"] = PerformanceJournal::Instance().CommonContext();
    CaptureEngineEventWithStructuredExtras("warning", route.eventName, warning.message, warning.fields, extras);
  } catch (const std::exception& e) {
    PEXON_ERROR(route.logger, "{} not sent to Sentry: {}", route.report, e.what());
  }
}

void SubmitStartAndTerminal(const nlohmann::json& start, const nlohmann::json& terminal) {
  Submit(start);
  Submit(terminal);
}

void SubmitRecord(const nlohmann::json& record) { Submit(record); }

std::string CompactJson(const nlohmann::json& record) {
  // Indent -1 gives one line, and invalid UTF-8 is replaced instead of throwing.
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace pexon::telemetry::detail
