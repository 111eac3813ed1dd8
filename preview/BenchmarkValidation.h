#pragma once
// Checks of benchmark records against the telemetry contract's benchmark variants and metadata.
// Every failure throws (std::invalid_argument for a record that breaks the contract).
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace pexon::telemetry::contract {

// Returns the variant's version.
uint64_t ValidateBenchmark(const std::string& measurement, const std::string& variant, const nlohmann::json& detail);
void ValidateBenchmarkMetadata(const std::string& kind, const nlohmann::json& record);
void ValidateDetail(const nlohmann::json& detail, const nlohmann::json& shape);

}  // namespace pexon::telemetry::contract
