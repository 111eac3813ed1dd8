#pragma once
#include <string>

// Installs the fatal-signal reports (SIGABRT, SIGSEGV, SIGFPE, SIGILL), the graceful stop on
// SIGINT/SIGTERM and the std::terminate handler. Call once on the main thread after logging.
void InstallAllSignalHandlers();

// Re-arms the SIGABRT and SIGSEGV reports (worker threads call it when they start).
void InstallThreadErrorHandlers();

// Sets the process-wide stop flag; nothing else.
void RequestGracefulExit(int signal);

// Writes the one-line report and a backtrace to standard output and error_log.txt, then
// re-raises the signal. Signal-safe.
void ReportFatalSignal(int signal);

// Logs the exception in flight as a fatal error-log block, then aborts.
[[noreturn]] void TerminateHandler();

namespace pexon::error {
// The details text the terminate handler writes for the exception in flight.
std::string DescribeCurrentException();

// Hook run by the fatal-signal report before it re-raises; must be signal-safe. Document
// conversion installs its process-group clean-up here.
using CrashCleanupFn = void (*)();
void SetCrashCleanup(CrashCleanupFn fn);

// Hook run by the fatal-signal report after the clean-up and before it re-raises, with the
// captured return addresses (innermost first); must be signal-safe. Crash reporting writes its
// crash event here. nullptr removes it.
using CrashReportFn = void (*)(int signal, void* const* frames, int count);
void SetCrashReportWriter(CrashReportFn fn);
}  // namespace pexon::error
