#pragma once
#include <string_view>

namespace pexon::logging {

// Where the console sink writes: the engine logs to standard output, the speech worker to
// standard error (its standard output carries its message protocol).
enum class LogTo : int { Stdout = 0, Stderr = 1 };

// The thirteen named loggers, in the order they are created. "general" is the default logger.
inline constexpr std::string_view kLoggerNames[] = {
    "general", "frame", "tcp",   "composite", "chroma",    "slide",        "preload",
    "perf",    "video", "audio", "recording", "transcription", "camera"};

// Sets up the named loggers on one shared colour console sink. A second call changes nothing.
void InitializeLogging(LogTo target);

// Writes one line for the host process on standard output (text, newline, flush) under the
// console mutex, so it never tears a log line.
void TellHost(std::string_view line);

// Flushes and drops every logger (the exit path).
void ShutdownLogging();

}  // namespace pexon::logging
