# Turns the telemetry contract document into a C++ source that defines
# pexon::telemetry::contract::kContractJson as a raw string literal.
#   cmake -DINPUT=contract.json -DOUTPUT=ContractJson.cpp -P EmbedContract.cmake
# The generated source needs nothing but the standard library, so any target can compile it.
if(NOT INPUT OR NOT OUTPUT)
  message(FATAL_ERROR "EmbedContract.cmake needs -DINPUT=<json> and -DOUTPUT=<cpp>")
endif()
file(READ "${INPUT}" contract_text)
string(FIND "${contract_text}" ")pexon_contract\"" delimiter_at)
if(NOT delimiter_at EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter )pexon_contract\"")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from contract/contract.json at build time; edit the JSON file, not this one.\n"
  "#include \"telemetry/ContractJson.h\"\n\n"
  "namespace pexon::telemetry::contract {\n"
  "extern const std::string_view kContractJson = R\"pexon_contract(${contract_text})pexon_contract\";\n"
  "}  // namespace pexon::telemetry::contract\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
