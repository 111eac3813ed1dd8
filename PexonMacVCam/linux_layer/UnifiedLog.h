#pragma once
// The camera extension's log: each line goes to standard error as "<Category>: <text>" and to the
// system log under the extension's identifier. Values that are not public are written as
// "<private>" (`Private`); numbers and public values appear in clear.
#include <functional>
#include <string>

namespace pexon::vcam_ext {

inline constexpr const char* kLogIdentifier = "pexon.app.mac-vcam-extension";

enum class LogLevel { Info, Error, Fault };

void Log(const char* category, LogLevel level, const std::string& text);

// The stand-in for a private value in a log line.
inline std::string Private(const std::string&) { return "<private>"; }

// Tests see every line as it is logged (category, level, text); an empty function stops that.
void SetLogObserverForTesting(std::function<void(const std::string&, LogLevel, const std::string&)> observer);

}  // namespace pexon::vcam_ext
