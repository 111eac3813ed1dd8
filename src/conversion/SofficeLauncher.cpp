/*
 * Starts soffice in a process group of its own with a filtered environment and one pipe for its
 * output, then waits on that pipe and on the process's exit until the deadline. While it runs,
 * PublishedProcessGroup makes the group reachable by ConversionCancellation::Shutdown, by
 * CrashCleanup and by a group keeper, and Unpublish withdraws all three before the child is
 * reaped. How the wait ended decides the tail: an exited child is reaped, a timed-out group gets
 * TERM then KILL, and a failed watch ends in an immediate kill. Output, byte count, memory figures
 * and elapsed time all land in one SofficeResult.
 */
#include "conversion/SofficeLauncher.h"

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include <sys/wait.h>

#include "logging/Log.h"
#include "platform/Paths.h"
#include "platform/process/ChildProcess.h"

namespace pexon::conversion {

namespace proc = pexon::platform::process;

namespace {

// The group id of the running soffice, or 0; read by the crash path.
std::atomic<std::int32_t> g_crashCleanupGroup{0};

constexpr std::size_t kReadChunk = 4096;
// Grace between SIGTERM and SIGKILL on time-out, so the group gets a chance to end on its own
// first.
constexpr auto kTermToKillDelay = std::chrono::milliseconds(500);
// soffice runs below the engine: the frame loop keeps its pace while a document converts.
constexpr int kNiceValue = 10;

// The search starts at index 1, so a leading "=" belongs to the key: "=A=1" gives "=A" and
// "PATH=/bin" gives "PATH"; an entry with no later "=" is its own key.
std::string KeyOf(const std::string& entry) {
  const std::size_t equals = entry.find('=', 1);
  return equals == std::string::npos ? entry : entry.substr(0, equals);
}

// Folds only ASCII A-Z; strings of different lengths never match, and "Path" matches "PATH" only
// when caseInsensitive is true.
bool SameKey(const std::string& a, const std::string& b, bool caseInsensitive) {
  if (a.size() != b.size()) return false;
  if (!caseInsensitive) return a == b;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// LibreOffice parses documents from outside: the engine's own settings and secrets (the command
// token, the crash-report address, the device id ...) stay out of its environment.
std::vector<std::string> EnvironmentWithoutEngineSettings(std::vector<std::string> entries) {
  std::erase_if(entries, [](const std::string& entry) { return entry.starts_with("PEXON_"); });
  return entries;
}

// While it exists, the started group is known to shutdown (through the cancel action), to the
// crash path (through g_crashCleanupGroup) and to a keeper that kills it when the engine ends any
// other way: soffice itself ends with the engine through its parent-death signal, but the office
// it runs as a child of its own (soffice.bin) does not.
class PublishedProcessGroup {
 public:
  // The cancel action is registered first; if shutdown has already begun, Register returns empty
  // and the group is killed at the end of this constructor, once it is published.
  PublishedProcessGroup(pid_t group, ConversionCancellation& cancellation)
      : registration_(cancellation.Register([group] {
          PEXON_INFO("general", "[Converter] Shutdown: killing soffice process group {}", group);
          proc::SignalGroup(group, SIGKILL);
        })) {
    // A failed keeper is only logged: the conversion still runs, without cover for an engine that
    // ends abnormally.
    if (const int error = keeper_.Start(group); error != 0) {
      PEXON_WARN("general", "[Converter] Nothing ends process group {} should the engine end first: {}", group,
                 proc::ErrorText(error));
    }
    // CrashCleanup reads this from a signal handler, so the id lives in an atomic plain integer
    // rather than behind a lock.
    g_crashCleanupGroup.exchange(static_cast<std::int32_t>(group));
    if (!registration_) {
      PEXON_WARN("general", "[Converter] Engine shutting down, killing process group {}", group);
      proc::SignalGroup(group, SIGKILL);
    }
  }
  ~PublishedProcessGroup() { Unpublish(); }
  PublishedProcessGroup(const PublishedProcessGroup&) = delete;
  PublishedProcessGroup& operator=(const PublishedProcessGroup&) = delete;

  // Before reaping: once reaped, the id may belong to another process.
  void Unpublish() {
    // Release takes the cancellation's mutex, which Shutdown holds while it runs the action; once
    // this returns, no shutdown kill can reach the id.
    if (registration_) registration_->Release();
    g_crashCleanupGroup.exchange(0);
    keeper_.Release();
  }

 private:
  proc::GroupKeeper keeper_;
  std::optional<ConversionCancellation::Registration> registration_;
};

}  // namespace

// Every byte is counted but only the newest `limit` are kept: with 4000 held and 200 appended, the
// text grows to 4200 and its first 104 bytes are erased, leaving 4096.
void OutputTail::Append(const char* bytes, std::size_t count) {
  totalBytes += count;
  text.append(bytes, count);
  if (text.size() > limit) text.erase(0, text.size() - limit);
}

// Reads until the pipe would block or reaches end of file; ReadSome returns a byte count, zero at
// end of file, or a negated errno.
bool DrainPipe(int fd, OutputTail& tail) {
  char buffer[kReadChunk];
  for (;;) {
    const long count = proc::ReadSome(fd, buffer, sizeof(buffer));
    if (count > 0) {
      tail.Append(buffer, static_cast<std::size_t>(count));
      continue;
    }
    if (count == 0) return true;
    const int error = static_cast<int>(-count);
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) return false;
    // Any other read error is logged and reported like an empty pipe, so the caller keeps the
    // descriptor in its wait.
    PEXON_WARN("general", "[Converter] Reading soffice output failed: {}", proc::ErrorText(error));
    return false;
  }
}

// Example: base {"A=1","B=2"} with overrides {"B=3"} gives {"A=1","B=3"}; each base entry is
// checked on its own, so base duplicates of an overridden key all go.
std::vector<std::string> MergeEnvironment(const std::vector<std::string>& base,
                                          const std::vector<std::string>& overrides, bool caseInsensitive) {
  std::vector<std::string> overrideKeys;
  overrideKeys.reserve(overrides.size());
  for (const std::string& entry : overrides) overrideKeys.push_back(KeyOf(entry));
  std::vector<std::string> merged;
  merged.reserve(base.size() + overrides.size());
  for (const std::string& entry : base) {
    const std::string key = KeyOf(entry);
    const bool replaced = std::any_of(overrideKeys.begin(), overrideKeys.end(),
                                      [&](const std::string& other) { return SameKey(key, other, caseInsensitive); });
    if (!replaced) merged.push_back(entry);
  }
  merged.insert(merged.end(), overrides.begin(), overrides.end());
  return merged;
}

// A moved-from or already released registration has a null owner, so the destructor after an
// explicit Release does nothing.
void ConversionCancellation::Registration::Release() {
  if (owner_ == nullptr) return;
  std::lock_guard lock(owner_->mutex_);
  owner_->registered_.reset();
  owner_ = nullptr;
}

std::optional<ConversionCancellation::Registration> ConversionCancellation::Register(Action action) {
  std::lock_guard lock(mutex_);
  if (shuttingDown_) return std::nullopt;
  // Only one soffice is registered at a time; a second live registration is a logic error, not a
  // shutdown case.
  if (registered_) throw std::logic_error("a conversion process is already registered for cancellation");
  registered_ = std::move(action);
  return std::optional<Registration>(std::in_place, *this);
}

void ConversionCancellation::Shutdown() {
  std::lock_guard lock(mutex_);
  shuttingDown_ = true;
  // The action runs under mutex_, so a concurrent Release blocks until the kill has been sent.
  if (registered_) (*registered_)();
}

bool ConversionCancellation::ShuttingDown() const {
  std::lock_guard lock(mutex_);
  return shuttingDown_;
}

namespace platform {

std::vector<std::filesystem::path> SofficeCandidates() {
  const std::filesystem::path folder = pexon::getExecutableDir();
  if (folder.empty()) return {};
  const std::filesystem::path parent = folder.parent_path();
  return {parent / "lib" / "libreoffice" / "program" / "soffice",
          parent / "deps" / (std::string("libreoffice-linux-") + "x86_64") / "program" / "soffice"};
}

SofficeResult LaunchSofficeAndWait(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                                   const std::filesystem::path& workingFolder, std::int32_t timeoutSeconds,
                                   ConversionCancellation& cancellation) {
  SofficeResult result;
  const proc::PhysicalMemory memory = proc::ReadPhysicalMemory();
  if (memory.bytes) {
    result.physicalMemoryBytes = memory.bytes;
  } else {
    PEXON_WARN("general", "[Converter] hw.memsize unavailable: {}", proc::ErrorText(memory.error));
  }

  std::vector<std::string> argv;
  argv.reserve(arguments.size() + 1);
  argv.push_back(executable.string());
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  PEXON_INFO("general", "[Converter] Spawning: {}", executable.string());
  for (const std::string& argument : arguments) PEXON_INFO("general", "[Converter]   arg: {}", argument);

  // The engine's PEXON_ variables go first, then the two fixed settings replace any same-named
  // inherited entries, compared case-sensitively.
  const std::vector<std::string> environment =
      MergeEnvironment(EnvironmentWithoutEngineSettings(proc::CurrentEnvironment()),
                       {kDisableExtensionSynchronization, kSkipOpenClDeviceBenchmark}, false);

  int readEnd = -1;
  int writeEnd = -1;
  if (const int error = proc::OpenOutputPipe(readEnd, writeEnd); error != 0) {
    result.launchError = "pipe failed: " + proc::ErrorText(error);
    PEXON_ERROR("general", "[Converter] {}", result.launchError);
    return result;
  }

  pid_t pid = -1;
  const proc::SpawnRequest request{executable, argv, environment, workingFolder, writeEnd, kNiceValue};
  const int spawnError = proc::SpawnInOwnGroup(request, pid);
  // The parent's write end closes right after the spawn, on failure too, so the pipe reaches end
  // of file once the child processes close their copies.
  proc::CloseFd(writeEnd);
  if (spawnError != 0) {
    proc::CloseFd(readEnd);
    result.launchError =
        "posix_spawn failed: " + proc::ErrorText(spawnError) + " (" + std::to_string(spawnError) + ")";
    PEXON_ERROR("general", "[Converter] {}", result.launchError);
    return result;
  }

  result.launched = true;
  // Published only after a successful spawn; its destructor unpublishes on every return below.
  PublishedProcessGroup published(pid, cancellation);
  PEXON_INFO("general", "[Converter] Process launched (PID={})", pid);
  if (const int error = proc::SetNiceValue(pid, kNiceValue); error != 0) {
    PEXON_WARN("general", "[Converter] Could not lower soffice's priority: {}", proc::ErrorText(error));
  }

  OutputTail tail;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(timeoutSeconds);

  enum class End { Exit, TimeOut, Kill };
  End end = End::Kill;
  {
    // A negative return is a negated errno: ESRCH means the process is already gone and counts as
    // an exit, while any other error skips the wait and ends in a kill.
    int processFd = proc::OpenProcessFd(pid);
    bool ended = false;
    if (processFd < 0) {
      if (-processFd == ESRCH) {
        ended = true;
      } else {
        result.observeError = "watching soffice's exit failed: " + proc::ErrorText(-processFd);
      }
    }
    // Closes the process descriptor on every way out of the wait.
    struct ScopedFd {
      int& fd;
      ~ScopedFd() { proc::CloseFd(fd); }
    } processFdGuard{processFd};

    // Catches an exit that happened before the watch began, so the loop does not start waiting on
    // a process that has already ended.
    if (result.observeError.empty() && !ended && proc::HasEnded(pid)) ended = true;
    int outputFd = readEnd;
    while (result.observeError.empty() && !ended) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      // Each wait gets the time left, rounded up to whole milliseconds and capped at one day to
      // fit an int; a longer limit is reached over several turns. With the 600-second default the
      // first wait is 600000 ms.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      const int timeoutMs = static_cast<int>(std::min<long long>(left, 24LL * 3600 * 1000));
      proc::Readiness readiness;
      const int error = proc::WaitForOutputOrEnd(outputFd, processFd, timeoutMs, readiness);
      if (error == EINTR) continue;
      if (error != 0) {
        result.observeError = "kevent failed: " + proc::ErrorText(error);
        break;
      }
      // A closed pipe leaves the wait: a child of soffice may outlive it holding nothing.
      if (readiness.output && DrainPipe(readEnd, tail)) outputFd = -1;
      if (readiness.ended) ended = true;
    }
    if (ended) {
      end = End::Exit;
    } else if (result.observeError.empty()) {
      end = End::TimeOut;
    }
  }

  switch (end) {
    case End::Exit: {
      // Unpublished before the reap, while the id still names this group.
      published.Unpublish();
      const proc::Reaped reaped = proc::Reap(pid, true);
      if (reaped.error != 0) {
        result.observeError = "wait4 failed: " + proc::ErrorText(reaped.error);
        PEXON_ERROR("general", "[Converter] {}", result.observeError);
      } else if (reaped.pid == pid) {
        // Figures are taken only when the reap returned this pid; an end neither by exit nor by
        // signal leaves both exitCode and signal empty.
        result.peakMemoryBytes = reaped.peakResidentBytes;
        if (WIFEXITED(reaped.status)) {
          result.exitCode = WEXITSTATUS(reaped.status);
          PEXON_INFO("general", "[Converter] soffice exited with code {}", *result.exitCode);
        } else if (WIFSIGNALED(reaped.status)) {
          result.signal = WTERMSIG(reaped.status);
          PEXON_WARN("general", "[Converter] soffice killed by signal {}", *result.signal);
        }
      }
      break;
    }
    case End::TimeOut: {
      result.timedOut = true;
      PEXON_WARN("general", "[Converter] Timeout after {}s, killing process group {}", timeoutSeconds, pid);
      // The signals go to the whole group, so office processes that soffice started itself are
      // stopped too.
      proc::SignalGroup(pid, SIGTERM);
      std::this_thread::sleep_for(kTermToKillDelay);
      proc::SignalGroup(pid, SIGKILL);
      published.Unpublish();
      const proc::Reaped reaped = proc::Reap(pid, true);
      if (reaped.error == 0 && reaped.pid == pid) result.peakMemoryBytes = reaped.peakResidentBytes;
      break;
    }
    case End::Kill: {
      PEXON_ERROR("general", "[Converter] {}; killing process group {}", result.observeError, pid);
      proc::SignalGroup(pid, SIGKILL);
      published.Unpublish();
      // Nothing from this reap is kept: observeError already holds the reason, and exitCode stays
      // empty.
      proc::Reap(pid, false);
      break;
    }
  }

  // A final read collects output written after the last wake-up, whichever way the wait ended.
  DrainPipe(readEnd, tail);
  proc::CloseFd(readEnd);
  result.output = std::move(tail.text);
  result.outputBytes = tail.totalBytes;
  const auto elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  result.elapsedSeconds = static_cast<double>(elapsedMs) / 1000.0;
  if (result.exitCode) PEXON_INFO("general", "[Converter] Completed in {:.1f}s", result.elapsedSeconds);
  return result;
}

void CrashCleanup() {
  const std::int32_t group = g_crashCleanupGroup.load();
  // Zero means no soffice is published; the slot is cleared after the kill so a second crash
  // signal does not signal the id again.
  if (group > 0) {
    proc::SignalGroup(group, SIGKILL);
    g_crashCleanupGroup.store(0);
  }
}

}  // namespace platform
}  // namespace pexon::conversion
