#pragma once
// The telemetry contract document as JSON text. It lives in its own small library
// (pexon_telemetry_contract_text) with no dependency on the rest of the engine, so that every
// module that reports observations carries the same document.
#include <string_view>

namespace pexon::telemetry::contract {

extern const std::string_view kContractJson;

}  // namespace pexon::telemetry::contract
