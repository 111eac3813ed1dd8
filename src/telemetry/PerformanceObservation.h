#pragma once
// Observation records: a start opens an operation (no outcome), a terminal record closes it with
// an outcome. Records are built from JSON only through the parsers below, which check them
// against the telemetry contract, and written back with the serialisers (members in ascending
// byte order, metric values and durations always as floating-point numbers).
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace pexon::telemetry {

// A dimension value is a category text or a boolean.
using DimensionValue = std::variant<std::string, bool>;

struct PerformanceObservation {
  std::string measurement;
  std::uint64_t measurement_version = 0;
  std::string operation_id;
  std::optional<std::string> outcome;
  std::optional<std::string> observation_id;
  std::optional<std::string> occurred_at;
  std::optional<double> duration_ms;
  std::optional<std::map<std::string, double>> metrics;
  std::optional<std::map<std::string, DimensionValue>> dimensions;
  std::optional<std::string> recording_id;
  std::optional<std::string> part_id;
  std::optional<std::string> session_id;
  std::optional<std::string> parent_operation_id;

  // "measurement|operation_id": pairs a start with its terminal record.
  std::string Key() const;

  bool operator==(const PerformanceObservation&) const = default;
};

// The common context of a telemetry source. Its `app` is always "desktop" and is only written.
struct PerformanceContext {
  std::string app_version;
  std::uint64_t build_number = 0;
  std::string platform;
  std::string os_version;
  std::string arch;
  std::string environment;

  bool operator==(const PerformanceContext&) const = default;
};

struct PerformanceSource {
  PerformanceContext context;
  std::optional<std::string> distinct_id;

  bool operator==(const PerformanceSource&) const = default;
};

// A record as the journal keeps it: the observation and the source it is reported under.
struct RetainedPerformanceObservation {
  PerformanceObservation observation;
  PerformanceSource source;

  bool operator==(const RetainedPerformanceObservation&) const = default;
};

// Keeps only ASCII letters, digits and the characters _ . : + , space ( ) - of the text, at most
// `largest` of them; the fallback when nothing is kept.
std::string TelemetryCategory(std::string_view text, std::size_t largest, std::string_view fallback);

namespace contract {

enum class ObservationOrigin {
  Submitted = 0,  // submitted in this process
  Retained = 1,   // read back from the journal's files
};

PerformanceObservation ParseObservation(const nlohmann::json& value, bool start, ObservationOrigin origin);

// As ParseObservation, for measurements delivered to PostHog only (what the journal keeps).
PerformanceObservation ParseRoutineObservation(const nlohmann::json& value, bool start,
                                               ObservationOrigin origin);

// A terminal record of this process whose measurement goes to the named destination.
PerformanceObservation ParseDestinationObservation(const nlohmann::json& value, std::string_view destination);

// A journal line: the observation with its `source`. Starts are accepted only when allowed.
RetainedPerformanceObservation ParseRetained(nlohmann::json value, bool startsAllowed);

PerformanceSource ParseSource(const nlohmann::json& value);

nlohmann::json SerializeObservation(const PerformanceObservation& observation);
nlohmann::json SerializeContext(const PerformanceContext& context);
nlohmann::json SerializeSource(const PerformanceSource& source);
// The observation object with one more member, `source`.
nlohmann::json SerializeRetained(const RetainedPerformanceObservation& record);

}  // namespace contract

}  // namespace pexon::telemetry
