#pragma once
// Runs LibreOffice's soffice once and reports how the run ended: a process group of its own, a
// known environment, nice value 10, the last 4096 bytes of its output, a time limit, and a kill
// of the whole group on time-out, on a failed watch, on engine shutdown, on an engine crash and
// when the engine ends any other way (killed, for one).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pexon::conversion {

// What one run of soffice wrote to its standard output and error: every byte is counted, the
// last `limit` bytes are kept in order.
struct OutputTail {
  std::size_t limit = 4096;
  std::uint64_t totalBytes = 0;
  std::string text;

  void Append(const char* bytes, std::size_t count);
};

// Reads everything available on the non-blocking descriptor into the tail. True when the
// writers have closed the pipe (end of file).
bool DrainPipe(int fd, OutputTail& tail);

// The base entries whose key no override has, in their order, then the overrides. Keys are the
// text before the first "=" after the first character; case-insensitive compares ASCII letters
// without case.
std::vector<std::string> MergeEnvironment(const std::vector<std::string>& base,
                                          const std::vector<std::string>& overrides, bool caseInsensitive);

// How shutdown reaches the running soffice: the running launcher registers a cancel action, and
// Shutdown marks the process as shutting down (for good) and runs the action.
class ConversionCancellation {
 public:
  using Action = std::function<void()>;

  // Proof of a registration; destroying it removes the action.
  class Registration {
   public:
    explicit Registration(ConversionCancellation& owner) : owner_(&owner) {}
    Registration(Registration&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Registration& operator=(Registration&&) = delete;
    Registration(const Registration&) = delete;
    ~Registration() { Release(); }
    // Removes the action now (a second call does nothing).
    void Release();

   private:
    ConversionCancellation* owner_;
  };

  // Empty when shutting down; throws std::logic_error when an action is already registered.
  std::optional<Registration> Register(Action action);

  // Sets the shutting-down flag and runs the registered action under the mutex.
  void Shutdown();

  bool ShuttingDown() const;

 private:
  mutable std::mutex mutex_;
  bool shuttingDown_ = false;
  std::optional<Action> registered_;
};

// Stops the engine's conversions: a running soffice is killed, no later one starts.
void Shutdown();

namespace platform {

inline constexpr const char* kDisableExtensionSynchronization = "DISABLE_EXTENSION_SYNCHRONIZATION=1";
inline constexpr const char* kSkipOpenClDeviceBenchmark = "SAL_DISABLE_OPENCL=1";

struct SofficeResult {
  bool launched = false;
  std::string launchError;
  bool timedOut = false;
  std::optional<std::int64_t> exitCode;
  std::optional<std::int32_t> signal;
  std::string observeError;
  std::optional<std::uint64_t> peakMemoryBytes;
  std::optional<std::uint64_t> physicalMemoryBytes;
  double elapsedSeconds = 0.0;
  std::string output;
  std::uint64_t outputBytes = 0;
};

// Where soffice may be, in the order to try: a LibreOffice installed with the engine
// (<exe dir>/../lib/libreoffice/program/soffice), then one linked beside the engine's folder
// (<exe dir>/../deps/libreoffice-linux-x86_64/program/soffice). Empty without an executable folder.
std::vector<std::filesystem::path> SofficeCandidates();

// Runs soffice once. Failures to start or to watch are reported in the result, never thrown.
SofficeResult LaunchSofficeAndWait(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                                   const std::filesystem::path& workingFolder, std::int32_t timeoutSeconds,
                                   ConversionCancellation& cancellation);

// Kills the group of the running soffice, if any. Only a kill: safe in a fatal-signal handler.
void CrashCleanup();

}  // namespace platform
}  // namespace pexon::conversion
