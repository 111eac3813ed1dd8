#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

// Severity of an error-log block; written as "WARN", "ERROR" and "FATAL".
enum class ErrorLevel : int { Warn = 0, Error = 1, Fatal = 2 };

// 80 "=" and a newline: opens and closes every block of error_log.txt.
inline constexpr const char* kRecordSeparator =
    "================================================================================\n";

// Writes a console line on "general" and appends one block to error_log.txt. Never throws.
void LogError(ErrorLevel level, const std::string& category, const std::string& message,
              const std::string& details);

// error_log.txt in the logs folder; relative to the working folder when there is none.
std::filesystem::path ErrorLogPath();

// PEXON_SESSION_ID when set and not empty, else "(unset)". Read at every call.
std::string SessionId();

// How many LogError calls this process made.
std::uint64_t TotalErrorsLogged();

namespace pexon::error {
// Cut limits of the error log: a file larger than the first is cut to its last `kKeepBytes`,
// starting after a newline.
inline constexpr std::uintmax_t kRotateAboveBytes = 5u * 1024u * 1024u;
inline constexpr std::uintmax_t kKeepBytes = 5u * 1024u * 1024u / 2u;

// Cuts `path` to its newest part when it is larger than the limit. The kept part is written to a
// temporary file beside it and moved over it, so a crash in the middle loses nothing.
void RotateErrorLogIfNeeded(const std::filesystem::path& path);
}  // namespace pexon::error
