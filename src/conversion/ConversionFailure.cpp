/*
 * Turns the way one soffice run ended into a FailureReason plus a readable error, and maps each
 * reason to the short text used in replies. ClassifyFailure checks its cases in a fixed order:
 * launch failure, timeout, a late kill, memory pressure, exit code 1 or 0, then crash. The detail
 * helpers build the parts of the message that describe how the run ended and what memory it used.
 */
#include "conversion/ConversionFailure.h"

#include <csignal>

namespace pexon::conversion {

namespace {

// Signals outside this list read as "signal"; ObservedEnd always appends the number, so nothing is
// lost.
std::string SignalName(std::int32_t signal) {
  switch (signal) {
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGKILL: return "SIGKILL";
    case SIGBUS: return "SIGBUS";
    case SIGSEGV: return "SIGSEGV";
    case SIGTERM: return "SIGTERM";
    default: return "signal";
  }
}

// Floors to whole mebibytes, so 1572864 bytes reads as "1".
std::string Mebibytes(std::uint64_t bytes) { return std::to_string(bytes / 1048576u); }

}  // namespace

// The return after the switch covers integers cast to FailureReason that match no enumerator.
const char* ReasonText(FailureReason reason) {
  switch (reason) {
    case FailureReason::Timeout: return "timeout";
    case FailureReason::OutOfMemory: return "out_of_memory";
    case FailureReason::Crashed: return "crashed";
    case FailureReason::NoOutput: return "no_output";
    case FailureReason::LaunchFailed: return "launch_failed";
    case FailureReason::SofficeNotFound: return "soffice_not_found";
    case FailureReason::BadRequest: return "bad_request";
  }
  return "crashed";
}

namespace detail {

// A signal takes precedence over an exit code; observeError is used only when the run reports
// neither.
std::string ObservedEnd(const platform::SofficeResult& run) {
  if (run.signal) {
    return "LibreOffice was killed by " + SignalName(*run.signal) + " (" + std::to_string(*run.signal) + ")";
  }
  if (run.exitCode) return "LibreOffice exited with code " + ExitCodeText(*run.exitCode);
  return "LibreOffice's end could not be observed: " + run.observeError;
}

// With 6442450944 peak and 8589934592 physical bytes this yields "peak 6144 MB of 8192 MB RAM".
std::string PeakMemoryText(const platform::SofficeResult& run) {
  if (!run.peakMemoryBytes) return "peak memory unknown";
  return "peak " + Mebibytes(*run.peakMemoryBytes) + " MB of " +
         (run.physicalMemoryBytes ? Mebibytes(*run.physicalMemoryBytes) + " MB" : std::string("unknown")) + " RAM";
}

std::string ExitCodeText(std::int64_t exitCode) { return std::to_string(exitCode); }

}  // namespace detail

// The order of the checks matters: a timed-out or unlaunched run never reaches the memory or
// exit-code tests, and the first match wins.
ConversionFailure ClassifyFailure(const platform::SofficeResult& run, std::int32_t timeoutSeconds) {
  if (!run.launched) return {FailureReason::LaunchFailed, "Could not start LibreOffice: " + run.launchError, {}};
  if (run.timedOut) {
    return {FailureReason::Timeout, "LibreOffice timed out after " + std::to_string(timeoutSeconds) + "s", {}};
  }
  const std::string end = detail::ObservedEnd(run);
  const std::string memory = detail::PeakMemoryText(run);
  // Only a SIGKILL that arrives after at least 2 s counts as out of memory; a quicker SIGKILL
  // falls through to the later checks.
  if (run.signal && *run.signal == SIGKILL && run.elapsedSeconds >= 2.0) {
    const auto seconds = static_cast<long long>(run.elapsedSeconds);
    return {FailureReason::OutOfMemory,
            end + " after " + std::to_string(seconds) + "s: the system most likely ran out of memory (" + memory + ")",
            {}};
  }
  // Peak at or above three quarters of RAM counts as out of memory, e.g. 6144 MB of 8192 MB: 6144
  // >= 0.75 * 8192 = 6144.
  if (run.peakMemoryBytes && run.physicalMemoryBytes &&
      static_cast<double>(*run.peakMemoryBytes) >= 0.75 * static_cast<double>(*run.physicalMemoryBytes)) {
    return {FailureReason::OutOfMemory, end + " and wrote no PDF: out of memory (" + memory + ")", run.exitCode};
  }
  if (run.exitCode && *run.exitCode == 1) {
    return {FailureReason::NoOutput,
            "LibreOffice reported a failure (exit code 1) and wrote no PDF (" + memory + ")", run.exitCode};
  }
  // Exit code 0 reaches here only because the caller found no PDF after the run.
  if (run.exitCode && *run.exitCode == 0) {
    return {FailureReason::NoOutput, "LibreOffice finished without error but wrote no PDF (" + memory + ")",
            run.exitCode};
  }
  // Any other ending, such as another signal or an unusual exit code, is a crash and keeps the
  // exit code when one is known.
  return {FailureReason::Crashed, end + " (" + memory + ")", run.exitCode};
}

}  // namespace pexon::conversion
