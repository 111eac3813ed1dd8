#pragma once
// The crash event: prepared while the process runs, written at a fatal signal without allocating
// (a file opened in advance, fixed buffers), and moved into the outbox for the next start to send.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace pexon::crash {

// Largest scope text (release, environment, tags, contexts, user, breadcrumbs) a crash event carries.
inline constexpr std::size_t kCrashScopeCapacity = 256 * 1024;

// Opens "<event id>.crash" in the database folder, locked for this process; a crash writes the
// event there and renames it to "<event id>.envelope" in the outbox folder. False when it cannot.
bool ArmCrashEvent(const std::filesystem::path& database, const std::filesystem::path& outbox,
                   const std::string& eventId);

// Closes and removes the prepared file; a later fatal signal writes nothing.
void DisarmCrashEvent();

// Replaces the scope text: the members of the event's JSON object without braces. False when
// it is larger than kCrashScopeCapacity (the previous text stays). Callers serialise calls.
bool PublishCrashScope(std::string_view members);

// Writes the crash event for `signal` with the given return addresses (innermost first).
// Async-signal-safe; only the first call of a process writes.
void WriteCrashEvent(int signal, void* const* frames, int count) noexcept;

// Crash files that a process which has ended left in the database folder: one with content is
// moved into the outbox, an empty one is removed.
void RecoverCrashEvents(const std::filesystem::path& database, const std::filesystem::path& outbox);

}  // namespace pexon::crash
