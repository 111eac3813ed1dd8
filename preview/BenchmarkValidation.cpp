/*
 * Validates JSON benchmark records against field shapes from the telemetry contract schema.
 * ValidateBenchmark and ValidateBenchmarkMetadata look up a shape under benchmark_variants or
 * benchmark_metadata in Schema(), and then ValidateDetail checks the record. That check first
 * rejects unknown keys, then checks each declared field by its rule's type, recursing into nested
 * objects. Contract helpers such as Identifier, Number and ParseSource are handed individual
 * values. Contract violations here throw std::invalid_argument, and an unrecognised field type
 * throws std::logic_error.
 */
#include "BenchmarkValidation.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "telemetry/PerformanceObservation.h"
#include "telemetry/TelemetryContract.h"

namespace pexon::telemetry::contract {

using nlohmann::json;

namespace {

// True only when the key is present and holds JSON true; a string "true" or the number 1 counts as
// false.
bool Flag(const json& rule, const char* key) {
  auto it = rule.find(key);
  return it != rule.end() && it->is_boolean() && it->get<bool>();
}

// Length is counted in Unicode code points, not bytes. Unless allow_empty is set, an empty or
// all-whitespace value fails, and an optional values list limits the text to registered entries.
// Every failure shares one message.
void ValidateText(const std::string& key, const json& value, const json& rule) {
  if (!value.is_string()) throw std::invalid_argument("benchmark text is invalid: " + key);
  const std::u32string points = CodePoints(value.get_ref<const std::string&>());
  const uint64_t limit = rule.at("max_code_points").get<uint64_t>();
  bool bad = points.size() > limit;
  if (!Flag(rule, "allow_empty")) {
    bool blank = true;
    for (char32_t c : points) {
      if (!Whitespace(c)) blank = false;
    }
    if (blank) bad = true;
  }
  auto values = rule.find("values");
  if (values != rule.end() && !Registered(*values, value.get_ref<const std::string&>())) bad = true;
  if (bad) throw std::invalid_argument("benchmark text has invalid bound or category: " + key);
}

}  // namespace

void ValidateDetail(const json& detail, const json& shape) {
  const json& fields = shape.at("fields");
  if (!detail.is_object()) throw std::invalid_argument("benchmark detail must be an object");
  // Extra keys are rejected before anything else, so a record with an unknown field fails even if
  // every declared field is valid.
  for (const auto& [key, value] : detail.items()) {
    if (!fields.contains(key)) throw std::invalid_argument("unknown benchmark field: " + key);
  }
  for (const auto& [key, rule] : fields.items()) {
    auto found = detail.find(key);
    if (found == detail.end()) {
      if (Flag(rule, "required")) throw std::invalid_argument("missing benchmark field: " + key);
      continue;
    }
    const json& value = *found;
    // Null is skipped only for nullable fields; otherwise it goes on to the type check.
    if (value.is_null() && Flag(rule, "nullable")) continue;
    const std::string& type = rule.at("type").get_ref<const std::string&>();
    if (type == "identifier") {
      Identifier(value);
    } else if (type == "number") {
      Number(value, Flag(rule, "signed"), Flag(rule, "integer"));
    } else if (type == "text") {
      ValidateText(key, value, rule);
    } else if (type == "boolean") {
      if (!value.is_boolean()) throw std::invalid_argument("benchmark boolean is invalid: " + key);
    } else if (type == "object") {
      // Unless it is an allowed empty object, the value is checked with the rule itself as the
      // nested shape, so the rule needs its own fields member.
      if (Flag(rule, "allow_empty") && value.is_object() && value.empty()) continue;
      ValidateDetail(value, rule);
    } else if (type == "telemetry_context") {
      if (Flag(rule, "allow_empty") && value.is_object() && value.empty()) continue;
      // The value is checked by parsing it as the context of a telemetry source with a null
      // distinct_id; the parsed result is discarded.
      ParseSource(json{{"context", value}, {"distinct_id", nullptr}});
    } else {
      throw std::logic_error("unknown benchmark contract field type");
    }
  }
}

// The measurement must be registered with destination "benchmark", and the variant must be listed
// for it. The version returned is the variant's, not the measurement's.
uint64_t ValidateBenchmark(const std::string& measurement, const std::string& variant, const json& detail) {
  const json& document = Schema();
  const json& measurements = document.at("measurements");
  if (!measurements.is_object() || !measurements.contains(measurement) ||
      measurements.at(measurement).at("destination") != "benchmark") {
    throw std::invalid_argument("benchmark requires a registered benchmark measurement");
  }
  const json& variants = document.at("benchmark_variants");
  if (!variants.is_object() || !variants.contains(measurement) || !variants.at(measurement).is_object() ||
      !variants.at(measurement).contains(variant)) {
    throw std::invalid_argument("benchmark detail variant is unregistered");
  }
  const json& rule = variants.at(measurement).at(variant);
  ValidateDetail(detail, rule);
  return rule.at("version").get<uint64_t>();
}

void ValidateBenchmarkMetadata(const std::string& kind, const json& record) {
  const json& document = Schema();
  auto metadata = document.find("benchmark_metadata");
  if (metadata == document.end() || !metadata->is_object() || !metadata->contains(kind)) {
    throw std::invalid_argument("benchmark metadata kind is unregistered");
  }
  ValidateDetail(record, metadata->at(kind));
}

}  // namespace pexon::telemetry::contract
