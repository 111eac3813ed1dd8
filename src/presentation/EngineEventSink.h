#pragma once
// Where the presentation store sends its engine events (the crash-report message events of the
// refused saves): the crash reporter's CaptureEngineEvent unless another sink is installed (tests
// install their own). With no sink an event goes nowhere, as when crash reporting is not running.
#include <string>
#include <utility>
#include <vector>

namespace pexon::presentation {

using EngineEventExtras = std::vector<std::pair<std::string, std::string>>;
// Level name ("fatal", "error", "warning", "info", "debug"), event category, message, extras.
using EngineEventSink = void (*)(const char* level, const char* category, const std::string& message,
                                 const EngineEventExtras& extras);

// Installs the sink (null drops events); returns the previous one.
EngineEventSink SetEngineEventSink(EngineEventSink sink);

// Sends one event to the installed sink; never throws.
void SendEngineEvent(const char* level, const char* category, const std::string& message,
                     const EngineEventExtras& extras);

}  // namespace pexon::presentation
