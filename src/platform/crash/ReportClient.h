#pragma once
// The engine's crash and event reporting client (in place of a third-party reporting SDK): a
// process-wide scope whose tags, contexts, user, release, environment and newest breadcrumbs ride
// on every event; events serialised as envelopes, kept in an outbox folder of the report
// database and posted over HTTP(S) to the endpoint a DSN names; a crash event written at a fatal
// signal and sent by the next start.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace pexon::crash {

struct Options {
  std::string dsn;
  std::string release;
  std::string environment;
  std::size_t maxBreadcrumbs = 100;
  bool debug = false;
  std::filesystem::path databasePath;
  // How long Close waits for queued envelopes to be sent.
  std::chrono::milliseconds shutdownTimeout{2000};
};

// Starts the client. False when the DSN is not usable or the database folder cannot be used;
// the client then stays off. Envelopes left in the outbox by earlier runs (a crash event among
// them) are queued for sending.
bool Init(const Options& options);

// Sends what is queued (bounded by the shutdown timeout), stops the transport and disarms the
// crash event. What was not sent stays in the outbox.
void Close();

bool IsRunning();

// Scope. Calls while the client is off change nothing.
void SetTag(const std::string& key, const std::string& value);
void SetContext(const std::string& key, const nlohmann::json& value);
// An object such as {"id": "..."}.
void SetUser(const nlohmann::json& user);
// An object with "message", "category", "type", "data", ...; the timestamp is added when absent.
void AddBreadcrumb(const nlohmann::json& breadcrumb);

// Completes the event with its id, time, platform and the scope (members the event already has
// win over the scope's tags, contexts and user), stores it in the outbox and queues it. Returns
// the event id; empty when the client is off or the event could not be stored.
std::string CaptureEvent(const nlohmann::json& event);

// 32 lowercase hexadecimal digits.
std::string NewEventId();

// Where the outbox of a database folder is.
std::filesystem::path OutboxFolder(const std::filesystem::path& database);

}  // namespace pexon::crash
