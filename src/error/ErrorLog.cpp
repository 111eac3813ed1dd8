/*
 * Writes each error record twice, as a console line and as a block appended to error_log.txt,
 * under one mutex so blocks from this process never interleave. Before each append the file is cut
 * when it has grown past its limit: the kept tail is copied to a temporary file, which is renamed
 * over the original. Any exception is swallowed, so callers can log from anywhere without a try.
 */
#include "error/ErrorLog.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "capture/CaptureStats.h"
#include "logging/Log.h"
#include "platform/Paths.h"

namespace {
// Counts every call that gets the lock, whether or not the file write succeeds.
std::atomic<std::uint64_t> g_totalErrors{0};
std::mutex g_errorLogMutex;

const char* LevelName(ErrorLevel level) {
  switch (level) {
    case ErrorLevel::Warn: return "WARN";
    case ErrorLevel::Error: return "ERROR";
    case ErrorLevel::Fatal: return "FATAL";
  }
  // Reached only for a value cast outside the three named levels.
  return "UNKNOWN";
}

std::string LocalTimestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // At 12.345 s past the epoch this gives secs 12 and ms 345; %03d below prints 7 ms as .007.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &local);
  char out[80];
  std::snprintf(out, sizeof(out), "%s.%03d", buf, static_cast<int>(ms));
  return out;
}
}  // namespace

std::filesystem::path ErrorLogPath() {
  auto logs = pexon::getPexonLogsPath();
  if (logs.empty()) return std::filesystem::path("error_log.txt");
  return logs / "error_log.txt";
}

std::string SessionId() {
  const char* id = std::getenv("PEXON_SESSION_ID");
  if (id == nullptr || *id == '\0') return "(unset)";
  return id;
}

std::uint64_t TotalErrorsLogged() { return g_totalErrors.load(); }

namespace pexon::error {
void RotateErrorLogIfNeeded(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // Failure to stat, such as a missing file, skips rotation. A file of 5,242,880 bytes is kept as
  // it is; one of 5,242,881 bytes is cut.
  if (ec || size <= kRotateAboveBytes) return;

  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  // A 6,000,000-byte file is read from offset 3,378,560, which leaves its last 2,621,440 bytes.
  in.seekg(static_cast<std::streamoff>(size - kKeepBytes));
  std::string skipped;
  std::getline(in, skipped);  // the kept part starts at a line start
  std::ostringstream rest;
  rest << in.rdbuf();
  in.close();

  auto tmp = path;
  // The process id keeps two processes that rotate at the same time from sharing one temporary
  // file.
  tmp += ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    const std::string kept = rest.str();
    out.write(kept.data(), static_cast<std::streamsize>(kept.size()));
    out.flush();
    if (!out) {
      out.close();
      std::filesystem::remove(tmp, ec);
      return;
    }
  }
  // If the rename fails, the temporary file is removed and the full file stays, so the next call
  // tries again.
  std::filesystem::rename(tmp, path, ec);
  if (ec) std::filesystem::remove(tmp, ec);
}
}  // namespace pexon::error

void LogError(ErrorLevel level, const std::string& category, const std::string& message,
              const std::string& details) {
  try {
    std::lock_guard<std::mutex> lock(g_errorLogMutex);
    const std::uint64_t total = ++g_totalErrors;

    const bool hasDetails = !details.empty();
    switch (level) {
      case ErrorLevel::Warn:
        if (hasDetails) PEXON_WARN("general", "[{}] {} | Details: {}", category, message, details);
        else PEXON_WARN("general", "[{}] {}", category, message);
        break;
      case ErrorLevel::Error:
        if (hasDetails) PEXON_ERROR("general", "[{}] {} | Details: {}", category, message, details);
        else PEXON_ERROR("general", "[{}] {}", category, message);
        break;
      case ErrorLevel::Fatal:
        // Fatal goes to the console at error level, marked [FATAL].
        if (hasDetails) PEXON_ERROR("general", "[FATAL][{}] {} | Details: {}", category, message, details);
        else PEXON_ERROR("general", "[FATAL][{}] {}", category, message);
        break;
    }

    try {
      const auto path = ErrorLogPath();
      // Rotation runs before the append, so the file can exceed the limit by the one block written
      // after it.
      pexon::error::RotateErrorLogIfNeeded(path);
      std::ofstream out(path, std::ios::app | std::ios::binary);
      if (out) {
        out << kRecordSeparator;
        out << "Timestamp: " << LocalTimestamp() << "\n";
        out << "Session: " << SessionId() << "\n";
        out << "Process: " << ::getpid() << "\n";
        out << "Level: " << LevelName(level) << "\n";
        out << "Category: " << category << "\n";
        out << "Message: " << message << "\n";
        if (hasDetails) out << "Details:\n" << details << "\n";
        out << "Last Frame Processed: " << pexon::frame::GetLastFrameProcessed() << "\n";
        out << "Total Errors: " << total << "\n";
        out << "\nSystem Information:\n";
        out << "(System diagnostics not available on this platform)\n";
        out << kRecordSeparator;
        out << "\n";
        out.flush();
      }
    } catch (...) {
      PEXON_WARN("general", "Failed to write to error_log.txt");
    }
  } catch (...) {
    // Logging an error must never become an error of its own.
  }
}
