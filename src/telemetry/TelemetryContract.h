#pragma once
// The telemetry contract: one JSON document (kContractJson) that names every measurement the
// engine may record and fixes the limits, patterns and rules every observation must meet.
//
// Schema() parses and checks the document once per process. The validators below read every
// limit, list and pattern from it; none keeps a copy of its own.
//
// Failures: std::invalid_argument for a value that breaks the contract, std::logic_error for a
// document that contradicts itself, and the JSON library's exceptions for structural misuse.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "telemetry/ContractJson.h"

namespace pexon::telemetry::contract {

// The parsed and checked document; lives for the process. A document that fails its check
// throws here, and the next call parses and checks again.
const nlohmann::json& Schema();

// Definition of a measurement: the current one when no version is given (or the current version
// is asked for), else the earlier version from the history.
const nlohmann::json& Definition(std::string_view measurement,
                                 std::optional<std::uint64_t> version = std::nullopt);

// Strict UTF-8 decoding.
std::u32string CodePoints(std::string_view text);

// True when the code point is one of the contract's blank code points.
bool Whitespace(char32_t codePoint);

// A text of at least one and at most limits[limit] code points; with refuseBlank also not made
// only of blank code points. Returns the text unchanged.
std::string BoundedText(const nlohmann::json& value, std::string_view limit, bool refuseBlank);

// A finite number, non-negative unless allowNegative, an exact safe integer if requireInteger.
double Number(const nlohmann::json& value, bool allowNegative, bool requireInteger);

// Refuses an object member whose name is not one of `allowed` (a JSON array of names).
// Presence of members is not required.
void ExactFields(const nlohmann::json& value, const nlohmann::json& allowed);

// A text matching the contract's identifier pattern in full.
std::string Identifier(const nlohmann::json& value);

// A text matching the contract's timestamp pattern with valid date and time ranges.
std::string Timestamp(const nlohmann::json& value);

// True when an element of the array equals the text.
bool Registered(const nlohmann::json& array, std::string_view text);

// {"type":"number","unit":...,"signed":...,"integer":...} for a metric name.
nlohmann::json MetricRule(const nlohmann::json& document, std::string_view metric);

namespace detail {

// Parses a contract document and runs its self-check; Schema() does this once on kContractJson.
nlohmann::json ParseChecked(std::string_view text);

// The self-check alone, on an already parsed document.
void Check(const nlohmann::json& document);

}  // namespace detail

}  // namespace pexon::telemetry::contract
