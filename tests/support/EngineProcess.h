#pragma once
// Runs the built pexon-engine as a child process for end-to-end tests: a private HOME and storage
// folder, captured standard output and error, signals, and the exit status.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pexon::test {

// A temporary folder removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct ExitStatus {
  bool exited = false;    // ended through exit()
  int code = -1;          // exit status when `exited`
  bool signaled = false;  // killed by a signal
  int signal = 0;
};

enum class StdinMode { DevNull, Pipe, RegularFile };

struct EngineOptions {
  std::vector<std::string> args;
  // Environment on top of a minimal base (PATH, HOME, PEXON_STORAGE_ROOT, PEXON_DEVICES=stand-in).
  // A value of std::nullopt removes the variable.
  std::map<std::string, std::optional<std::string>> env;
  StdinMode stdinMode = StdinMode::DevNull;
  std::filesystem::path home;     // empty: a fresh temporary folder
  std::filesystem::path storage;  // empty: <home>/storage
  std::filesystem::path binary;   // empty: the built engine
};

class EngineProcess {
 public:
  // The engine binary: PEXON_ENGINE_BIN, set by the test registration.
  static std::filesystem::path Binary();

  explicit EngineProcess(EngineOptions options = {});
  ~EngineProcess();
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& storage() const { return storage_; }

  // Waits until standard output (or error) contains `text`; false on time-out or exit.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout);
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout);

  std::string Stdout() const;
  std::string Stderr() const;

  void Signal(int sig);
  void CloseStdin();
  // Waits for the process to end; std::nullopt on time-out. Both waits stretch by the build's
  // slow-build factor.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);

 private:
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout, bool fromStdout);
  void Reader(int fd, std::string* sink);
  bool TryReap();

  std::optional<TempDir> ownHome_;
  std::filesystem::path home_;
  std::filesystem::path storage_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  mutable std::mutex mutex_;
  std::string out_;
  std::string err_;
  std::thread outThread_;
  std::thread errThread_;
  std::optional<ExitStatus> status_;
};

}  // namespace pexon::test
