// App family: the performance journal's commands, the crash-report user tag and the engine-event
// stream.
#include <nlohmann/json.hpp>

#include "events/EngineEvents.h"
#include "app/TCPServerContext.h"
#include "error/SentryInit.h"
#include "tcp/CommandTable.h"
#include "tcp/SocketIO.h"
#include "telemetry/JournalCommands.h"
#include "telemetry/PerformanceJournal.h"

namespace pexon::tcp {

namespace {

// Send timeout in milliseconds, set on the subscriber's socket before the first line is written
// and kept for the whole stream.
constexpr long kEventStreamSendTimeoutMs = 500;
// How long each After call may wait for new events; on a quiet queue this is also about how often
// the loop rechecks scope.running and PeerClosed.
constexpr long kEventWaitMs = 500;

// Streams engine events newer than the moment of subscription until the client hangs up, a
// write fails or the server stops.
std::optional<std::string> SubscribeEngineEvents(const ServerScope& scope, const Command& command) {
  // A missing context or a context without an event queue both lead to the same refusal below.
  const std::shared_ptr<events::EngineEvents> queue =
      scope.context != nullptr ? scope.context->engineEvents : nullptr;
  if (!queue) return std::string(R"({"success":false,"error":"engine events unavailable"})");

  const int fd = command.socket;
  SetSendTimeout(fd, kEventStreamSendTimeoutMs);
  // Starting from Latest skips everything queued before the subscription; the "subscribed" line
  // reports this sequence so the client knows where its stream begins.
  std::uint64_t cursor = queue->Latest();
  // Every exit returns nullopt, so the handler produces no reply text beyond the lines it has
  // streamed.
  if (!SendNdjsonLine(fd, {{"event", "subscribed"}, {"seq", cursor}})) return std::nullopt;

  while (scope.running->load()) {
    events::EngineEvents::Batch batch = queue->After(cursor, kEventWaitMs);
    // A "missed" marker with batch.seq goes out before the batch's events, so the client learns
    // its view has a gap; if that write fails the stream ends.
    if (batch.missed && !SendNdjsonLine(fd, {{"event", "missed"}, {"seq", batch.seq}})) break;
    // The flag carries a failed write out of the inner loop, since break there only leaves the
    // for.
    bool written = true;
    for (const auto& event : batch.events) {
      if (!SendNdjsonLine(fd, event)) {
        written = false;
        break;
      }
    }
    if (!written) break;
    // The cursor moves only after the whole batch was written. For example, with cursor 10 and a
    // batch whose seq is 14, the next After call waits for events after 14.
    cursor = batch.seq;
    // Checked on every pass, even one with no events, so a client that hangs up is noticed within
    // about one wait period and not only at a failing write.
    if (PeerClosed(fd)) break;
  }
  return std::nullopt;
}

}  // namespace

void AddAppCommands(CommandTable& table, const ServerScope& scope) {
  // The journal is process-wide; each handler waits for its work on the journal's writer thread.
  Register(table, "PERFORMANCE_CONTEXT", CommandGate::Token, [](const Command& command) -> std::optional<std::string> {
    return telemetry::PerformanceContextReply(telemetry::PerformanceJournal::Instance(), command.request);
  });
  Register(table, "PERFORMANCE_OBSERVATIONS", CommandGate::Token,
           [](const Command& command) -> std::optional<std::string> {
             return telemetry::PerformanceObservationsReply(telemetry::PerformanceJournal::Instance(),
                                                            command.request);
           });
  Register(table, "PERFORMANCE_OBSERVATIONS_ACK", CommandGate::Token,
           [](const Command& command) -> std::optional<std::string> {
             return telemetry::PerformanceObservationsAckReply(telemetry::PerformanceJournal::Instance(),
                                                               command.request);
           });
  Register(table, "SET_TELEMETRY_USER", CommandGate::Token, [](const Command& command) -> std::optional<std::string> {
    const nlohmann::json& request = command.request;
    // For a request that is not an object, end() is used directly, so arrays, strings or null get
    // the same refusal as a missing or non-boolean flag.
    const auto flag = request.is_object() ? request.find("is_internal") : request.end();
    if (flag == request.end() || !flag->is_boolean()) {
      return std::string(R"({"success":false,"error":"Invalid telemetry user request"})");
    }
    SetEngineTelemetryInternal(flag->get<bool>());
    return std::string(R"({"success":true})");
  });
  // Captures scope by value, so the handler keeps its own copy of the context pointer and running
  // flag after AddAppCommands returns.
  Register(table, "SUBSCRIBE_ENGINE_EVENTS", CommandGate::Token,
           [scope](const Command& command) { return SubscribeEngineEvents(scope, command); },
           CommandKind::Stream);
}

}  // namespace pexon::tcp
