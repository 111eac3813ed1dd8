/*
 * Checks the shape of each command request, calls the journal and writes the reply text. A request
 * with the wrong shape gets a success:false reply instead of an exception.
 */
#include "telemetry/JournalCommands.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "telemetry/PerformanceJournal.h"

namespace pexon::telemetry {

using nlohmann::json;

std::string PerformanceContextReply(PerformanceJournal& journal, const json& request) {
  if (!request.is_object() || !request.contains("enabled") || !request.at("enabled").is_boolean() ||
      !request.contains("source")) {
    // Only the presence of "source" is checked here; Configure checks its content.
    return R"({"success":false,"error":"Invalid performance context request"})";
  }
  journal.Configure(request.at("enabled").get<bool>(), request.at("source"));
  return R"({"success":true})";
}

std::string PerformanceObservationsReply(PerformanceJournal& journal, const json& /*request*/) {
  // The request body is ignored; the reply is the journal's page written as compact JSON.
  return journal.Peek().dump();
}

std::string PerformanceObservationsAckReply(PerformanceJournal& journal, const json& request) {
  // observation_ids must be an array, though it may be empty. rejected_ids may be left out, but if
  // present it must also be an array.
  const bool valid = request.is_object() && request.contains("observation_ids") &&
                     request.at("observation_ids").is_array() &&
                     (!request.contains("rejected_ids") || request.at("rejected_ids").is_array());
  if (!valid) return R"({"success":false,"error":"observation_ids and rejected_ids must be arrays"})";

  // get throws when an element is not a string, and that exception goes to the dispatcher.
  const auto acknowledged = request.at("observation_ids").get<std::vector<std::string>>();
  std::vector<std::string> rejected;
  if (request.contains("rejected_ids")) rejected = request.at("rejected_ids").get<std::vector<std::string>>();
  const PerformanceJournal::Settlement settlement = journal.Settle(acknowledged, rejected);
  json reply = json::object();
  reply["success"] = true;
  reply["acknowledged_count"] = settlement.acknowledged;
  reply["rejected_count"] = settlement.rejected;
  return reply.dump();
}

}  // namespace pexon::telemetry
