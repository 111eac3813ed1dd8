/*
 * Reports a person-matte failure once per reason and runtime pair for each reporter instance. Each
 * report gets a fresh operation id, is logged, and builds a terminal record that goes to the
 * journal destination. A Sentry warning with fuller extras is sent as well.
 * EnginePersonMatteFailureDestinations routes the two destinations to the telemetry journal and to
 * a Sentry route.
 */
#include "telemetry/PersonMatteFailureReporter.h"

#include "logging/Log.h"
#include "telemetry/UniqueId.h"

namespace pexon::telemetry {
namespace {
constexpr const char* kMeasurement = "person_matte_unavailable";
}  // namespace

const char* PersonMatteFailureReasonText(PersonMatteFailureReason reason) {
  switch (reason) {
    case PersonMatteFailureReason::NoKeyer: return "no_keyer";
    case PersonMatteFailureReason::Unsupported: return "unsupported";
    case PersonMatteFailureReason::CompileFailed: return "compile_failed";
    // Any other value, including one outside the enum, maps to "load_failed".
    default: return "load_failed";
  }
}

PersonMatteFailureReporter::PersonMatteFailureReporter(Destinations destinations, std::string gpuName,
                                                       std::string gpuDriver)
    : destinations_(std::move(destinations)), gpu_name(std::move(gpuName)), gpu_driver(std::move(gpuDriver)) {}

void PersonMatteFailureReporter::Report(const PersonMatteFailure& failure) {
  const char* reason = PersonMatteFailureReasonText(failure.reason);
  {
    std::lock_guard lock(mutex_);
    // The dedup key is "reason|runtime". The mutex guards only this set, so the sends below run
    // outside the lock, and a repeated pair returns early.
    if (!reported_.insert(std::string(reason) + "|" + failure.runtime).second) return;
  }
  const std::string operationId = benchmark::UniqueId();
  const nlohmann::json terminal = {
      {"measurement", kMeasurement},
      {"operation_id", operationId},
      {"outcome", "failure"},
      {"metrics", nlohmann::json::object()},
      {"dimensions", {{"reason", reason}, {"runtime", failure.runtime}, {"gpu_name", gpu_name}}}};
  PEXON_INFO("chroma", "person_matte_unavailable sent: {}", detail::CompactJson(terminal));
  if (destinations_.journal) {
    // The journal's start carries only the measurement and operation id, and the terminal holds
    // the dimensions.
    destinations_.journal({{"measurement", kMeasurement}, {"operation_id", operationId}}, terminal);
  }
  if (!destinations_.sentry) return;
  SentryWarning warning;
  warning.message = std::string(kMeasurement) + ": " + reason + " " + failure.runtime;
  warning.fields = {{"reason", reason}, {"runtime", failure.runtime}};
  // The "why" text and the driver appear only in these Sentry extras, not in the journal record.
  warning.extras = {{kMeasurement,
                     {{"reason", reason},
                      {"runtime", failure.runtime},
                      {"why", failure.why},
                      {"gpu_name", gpu_name},
                      {"gpu_driver", detail::DriverText(gpu_driver)},
                      {"operation_id", operationId}}}};
  destinations_.sentry(warning);
}

PersonMatteFailureReporter::Destinations EnginePersonMatteFailureDestinations() {
  PersonMatteFailureReporter::Destinations destinations;
  destinations.journal = [](const nlohmann::json& start, const nlohmann::json& terminal) {
    detail::SubmitStartAndTerminal(start, terminal);
  };
  destinations.sentry = [](const SentryWarning& warning) {
    // Reason and runtime are the fields listed for the route.
    static constexpr const char* kCrumb[] = {"reason", "runtime"};
    static constexpr detail::SentryRoute kRoute{kMeasurement, "chroma", kCrumb, std::size(kCrumb),
                                                "chroma.person_matte_unavailable", "chroma"};
    detail::SendToSentry(kRoute, warning);
  };
  return destinations;
}

}  // namespace pexon::telemetry
