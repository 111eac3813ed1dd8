/*
 * Turns JSON observations and sources into typed records after checking them against the telemetry
 * contract schema, and turns records back into JSON. ParseObservation does the core work: it
 * checks the member set, resolves the measurement definition by name and version, and then
 * validates each member against that definition. ParseRoutineObservation and
 * ParseDestinationObservation add destination checks on top of it, and ParseRetained removes
 * `source` before parsing the rest as a routine observation. Schema-derived statics are heap
 * objects that are never destroyed.
 */
#include "telemetry/PerformanceObservation.h"

#include <regex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "telemetry/TelemetryContract.h"

namespace pexon::telemetry {

using nlohmann::json;

// For measurement "m" and operation "op" the key is "m|op", which is what pairs a start with its
// terminal record.
std::string PerformanceObservation::Key() const { return measurement + "|" + operation_id; }

// Characters that are dropped do not count toward `largest`; for example, "a/b c" with largest 2
// keeps 'a', skips '/', keeps 'b' and stops, giving "ab". With largest 0 the result is always the
// fallback.
std::string TelemetryCategory(std::string_view text, std::size_t largest, std::string_view fallback) {
  std::string result;
  for (char c : text) {
    if (result.size() >= largest) break;
    // Explicit ASCII ranges make the result independent of the locale, and every byte of a
    // multibyte UTF-8 character is dropped.
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum || std::string_view("_.:+, ()-").find(c) != std::string_view::npos) result.push_back(c);
  }
  return result.empty() ? std::string(fallback) : result;
}

namespace contract {

namespace {

constexpr std::string_view kQueueHealthMeasurement = "telemetry_queue_health";

// Compiled once from the schema's category_pattern; initialising a function-local static is
// thread-safe in C++.
const std::regex& CategoryPattern() {
  // Never destroyed, like the schema: an abandoned journal writer may read it during exit.
  static const std::regex& pattern =
      *new std::regex(Schema().at("category_pattern").get<std::string>(), std::regex::ECMAScript);
  return pattern;
}

// Non-strings are never categories, and regex_match requires the whole text to match, not just a
// substring.
bool IsCategory(const json& value) {
  return value.is_string() && std::regex_match(value.get_ref<const std::string&>(), CategoryPattern());
}

// An absent member gives nullopt, while a present one must pass Identifier.
std::optional<std::string> OptionalIdentifier(const json& value, const char* member) {
  const auto found = value.find(member);
  if (found == value.end()) return std::nullopt;
  return Identifier(*found);
}

// A queue health record must be terminal with outcome "success" and have an observation_id and an
// occurred_at. It must carry metrics with issue_total_count, no duration, and a string "queue"
// dimension registered in queue_health_queues. The dimension lookup runs only when the earlier
// conditions hold, so it never dereferences absent dimensions.
void QueueHealthRule(const PerformanceObservation& record, bool start) {
  const json& document = Schema();
  bool valid = !start && record.observation_id && record.occurred_at && record.outcome == "success" &&
               !record.duration_ms && record.metrics && record.metrics->count("issue_total_count") &&
               record.dimensions;
  if (valid) {
    const auto queue = record.dimensions->find("queue");
    valid = queue != record.dimensions->end() && std::holds_alternative<std::string>(queue->second) &&
            Registered(document.at("queue_health_queues"), std::get<std::string>(queue->second));
  }
  if (!valid) {
    throw std::invalid_argument("queue health requires an immutable cumulative snapshot without elapsed time");
  }
}

// The lookup uses both name and version, so records of an older version are checked against that
// version's definition.
const json& DefinitionOf(const PerformanceObservation& record) {
  return Definition(record.measurement, record.measurement_version);
}

}  // namespace

PerformanceObservation ParseObservation(const json& value, bool start, ObservationOrigin origin) {
  const json& document = Schema();
  ExactFields(value, document.at("observation_fields"));

  PerformanceObservation record;
  const auto measurement = value.find("measurement");
  if (measurement == value.end() || !measurement->is_string() ||
      !document.at("measurements").contains(measurement->get_ref<const std::string&>())) {
    throw std::invalid_argument("unknown performance measurement");
  }
  record.measurement = measurement->get<std::string>();

  // A missing version means 1 for lines read back from files and the schema's current version for
  // submitted records; if the current version is 3, a fresh submission without a version is parsed
  // as version 3.
  const auto version = value.find("measurement_version");
  if (version == value.end()) {
    record.measurement_version = origin == ObservationOrigin::Retained
                                     ? 1
                                     : Definition(record.measurement).at("version").get<std::uint64_t>();
  } else {
    // The flags follow the same order as the metric rules (signed, integer), and any value below 1
    // is rejected by the check that follows.
    record.measurement_version = static_cast<std::uint64_t>(Number(*version, false, true));
    if (record.measurement_version < 1) {
      throw std::invalid_argument("performance measurement version must be positive");
    }
  }
  // Resolved only after the version is settled, because the allowed metrics and dimensions depend
  // on it.
  const json& definition = DefinitionOf(record);

  const auto operation = value.find("operation_id");
  if (operation == value.end()) throw std::invalid_argument("performance operation_id is required");
  record.operation_id = Identifier(*operation);

  const auto outcome = value.find("outcome");
  // A start must not carry an outcome, while a terminal record must carry one listed in the
  // schema's outcomes.
  if (start) {
    if (outcome != value.end()) {
      throw std::invalid_argument("performance start cannot contain a terminal outcome");
    }
  } else {
    if (outcome == value.end() || !outcome->is_string() ||
        !document.at("outcomes").contains(outcome->get_ref<const std::string&>())) {
      throw std::invalid_argument("unknown performance outcome");
    }
    record.outcome = outcome->get<std::string>();
  }

  record.observation_id = OptionalIdentifier(value, "observation_id");
  record.recording_id = OptionalIdentifier(value, "recording_id");
  record.part_id = OptionalIdentifier(value, "part_id");
  record.session_id = OptionalIdentifier(value, "session_id");
  record.parent_operation_id = OptionalIdentifier(value, "parent_operation_id");

  if (const auto occurred = value.find("occurred_at"); occurred != value.end()) {
    record.occurred_at = Timestamp(*occurred);
  }

  if (const auto duration = value.find("duration_ms"); duration != value.end()) {
    // For starts `outcome` is empty, so the start test and the "interrupted" test cover separate
    // cases.
    if (start || record.outcome == "interrupted") {
      throw std::invalid_argument("interrupted observations cannot invent elapsed duration");
    }
    record.duration_ms = Number(*duration, false, false);
  }

  // Member names must fit the definition's metrics, and each value is checked with its own signed
  // and integer rule from MetricRule.
  if (const auto metrics = value.find("metrics"); metrics != value.end()) {
    ExactFields(*metrics, definition.at("metrics"));
    std::map<std::string, double> values;
    for (const auto& [name, metric] : metrics->items()) {
      const json rule = MetricRule(document, name);
      values.emplace(name, Number(metric, rule.at("signed").get<bool>(), rule.at("integer").get<bool>()));
    }
    record.metrics = std::move(values);
  }

  if (const auto dimensions = value.find("dimensions"); dimensions != value.end()) {
    ExactFields(*dimensions, definition.at("dimensions"));
    std::map<std::string, DimensionValue> values;
    for (const auto& [name, dimension] : dimensions->items()) {
      // Booleans are stored as bool; any other value must be a string matching the category
      // pattern.
      if (dimension.is_boolean()) {
        values.emplace(name, dimension.get<bool>());
      } else if (IsCategory(dimension)) {
        values.emplace(name, dimension.get<std::string>());
      } else {
        throw std::invalid_argument("performance dimension must be a bounded category");
      }
    }
    record.dimensions = std::move(values);
  }

  // Runs after metrics and dimensions are filled in, because the rule reads both.
  if (record.measurement == kQueueHealthMeasurement) QueueHealthRule(record, start);

  // Measurements registered as recording measurements need both recording_id and part_id.
  if (Registered(document.at("recording_identity_measurements"), record.measurement) &&
      (!record.recording_id || !record.part_id)) {
    throw std::invalid_argument("recording measurement requires recording_id and part_id");
  }
  return record;
}

PerformanceObservation ParseRoutineObservation(const json& value, bool start, ObservationOrigin origin) {
  PerformanceObservation record = ParseObservation(value, start, origin);
  // Only definitions bound for PostHog pass, since those are the only records the native journal
  // keeps.
  if (DefinitionOf(record).at("destination") != "posthog") {
    throw std::invalid_argument("native journal requires the PostHog destination");
  }
  return record;
}

PerformanceObservation ParseDestinationObservation(const json& value, std::string_view destination) {
  // Always parsed as a terminal record of this process, and the destination must itself be
  // registered and also match the definition.
  PerformanceObservation record = ParseObservation(value, false, ObservationOrigin::Submitted);
  const std::string name(destination);
  if (!Schema().at("destinations").contains(name) || DefinitionOf(record).at("destination") != name) {
    throw std::invalid_argument("performance measurement has the wrong destination");
  }
  return record;
}

// Takes the value by copy so it can erase `source` and check the rest as a plain observation.
RetainedPerformanceObservation ParseRetained(json value, bool startsAllowed) {
  if (!value.is_object() || !value.contains("source")) {
    throw std::invalid_argument("retained performance source is required");
  }
  RetainedPerformanceObservation retained;
  retained.source = ParseSource(value.at("source"));
  value.erase("source");

  // When starts are not allowed, a missing outcome is parsed as terminal and then fails as an
  // unknown outcome.
  const bool start = startsAllowed && !value.contains("outcome");
  retained.observation = ParseRoutineObservation(value, start, ObservationOrigin::Retained);
  const PerformanceObservation& record = retained.observation;
  // A retained record must name its observation and session, and a terminal one also needs its
  // time; a start may lack occurred_at.
  if (!record.observation_id || !record.session_id || (!start && !record.occurred_at)) {
    throw std::invalid_argument("retained performance identity and timestamp are required");
  }
  return retained;
}

PerformanceSource ParseSource(const json& value) {
  const json& document = Schema();
  // Never destroyed, like the category pattern.
  static const json& kSourceFields = *new json(json::array({"context", "distinct_id"}));
  ExactFields(value, kSourceFields);
  // Requiring exactly two members means distinct_id must be present even when its value is null.
  if (value.size() != kSourceFields.size()) {
    throw std::invalid_argument("performance source requires context and distinct_id");
  }

  const json& context = value.at("context");
  const json& fields = document.at("context_fields");
  ExactFields(context, fields);
  if (context.size() != fields.size()) {
    throw std::invalid_argument("performance context requires registered common fields");
  }

  const json& app = context.at("app");
  const json& platform = context.at("platform");
  const json& environment = context.at("environment");
  // Comparing JSON with a string literal is false for any non-string `app`, so such a value is
  // also rejected.
  if (app != "desktop" || !platform.is_string() ||
      !Registered(document.at("platforms"), platform.get_ref<const std::string&>()) ||
      !environment.is_string() ||
      !Registered(document.at("environments"), environment.get_ref<const std::string&>())) {
    throw std::invalid_argument("performance context category is invalid");
  }

  PerformanceSource source;
  source.context.app_version = BoundedText(context.at("app_version"), "context_code_points", true);
  source.context.os_version = BoundedText(context.at("os_version"), "context_code_points", true);
  source.context.arch = BoundedText(context.at("arch"), "context_code_points", true);
  source.context.build_number = static_cast<std::uint64_t>(Number(context.at("build_number"), false, true));
  source.context.platform = platform.get<std::string>();
  source.context.environment = environment.get<std::string>();

  const json& identity = value.at("distinct_id");
  // A null distinct_id leaves the optional empty, and SerializeSource writes it back as null.
  if (!identity.is_null()) source.distinct_id = BoundedText(identity, "identity_code_points", true);
  return source;
}

// Metrics and durations are forced to floating point, so a stored 3 is written as 3.0.
json SerializeObservation(const PerformanceObservation& record) {
  json out = json::object();
  if (record.dimensions) {
    json dimensions = json::object();
    for (const auto& [name, dimension] : *record.dimensions) {
      // Writes a string or a boolean as the matching JSON type.
      std::visit([&, &key = name](const auto& v) { dimensions[key] = v; }, dimension);
    }
    out["dimensions"] = std::move(dimensions);
  }
  if (record.duration_ms) out["duration_ms"] = json::number_float_t{*record.duration_ms};
  out["measurement"] = record.measurement;
  // Written as an unsigned number, matching how ParseObservation reads the version.
  out["measurement_version"] = json::number_unsigned_t{record.measurement_version};
  if (record.metrics) {
    json metrics = json::object();
    for (const auto& [name, metric] : *record.metrics) metrics[name] = json::number_float_t{metric};
    out["metrics"] = std::move(metrics);
  }
  if (record.observation_id) out["observation_id"] = *record.observation_id;
  if (record.occurred_at) out["occurred_at"] = *record.occurred_at;
  out["operation_id"] = record.operation_id;
  if (record.outcome) out["outcome"] = *record.outcome;
  if (record.parent_operation_id) out["parent_operation_id"] = *record.parent_operation_id;
  if (record.part_id) out["part_id"] = *record.part_id;
  if (record.recording_id) out["recording_id"] = *record.recording_id;
  if (record.session_id) out["session_id"] = *record.session_id;
  return out;
}

json SerializeContext(const PerformanceContext& context) {
  // `app` is the constant "desktop", which is the only value ParseSource accepts, so serialised
  // contexts parse back.
  return json{{"app", "desktop"},
              {"app_version", context.app_version},
              {"build_number", json::number_unsigned_t{context.build_number}},
              {"platform", context.platform},
              {"os_version", context.os_version},
              {"arch", context.arch},
              {"environment", context.environment}};
}

json SerializeSource(const PerformanceSource& source) {
  json out = json::object();
  out["context"] = SerializeContext(source.context);
  out["distinct_id"] = source.distinct_id ? json(*source.distinct_id) : json(nullptr);
  return out;
}

// SerializeObservation never writes `source`, so adding it here cannot overwrite a member.
json SerializeRetained(const RetainedPerformanceObservation& record) {
  json out = SerializeObservation(record.observation);
  out["source"] = SerializeSource(record.source);
  return out;
}

}  // namespace contract

}  // namespace pexon::telemetry
