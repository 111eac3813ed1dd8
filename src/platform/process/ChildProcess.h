#pragma once
// Starting and watching a child program: the system calls behind a launcher that runs one
// program in a process group of its own, collects what it writes through one pipe, waits for
// output, its end or a deadline, and reaps it with its resource usage. Every function reports
// failures as error numbers and never throws or logs.
#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pexon::platform::process {

// A pipe whose ends close on exec; the read end does not block. Returns 0 or the error number.
int OpenOutputPipe(int& readEnd, int& writeEnd);

// Closes a descriptor when it is not negative, and sets it to -1.
void CloseFd(int& fd);

struct SpawnRequest {
  std::filesystem::path program;
  std::vector<std::string> argv;         // argv[0] included
  std::vector<std::string> environment;  // "KEY=value" entries, the child's whole environment
  std::filesystem::path workingFolder;
  int outputFd = -1;  // becomes the child's standard output and standard error; -1: /dev/null
  // The nice value the child starts at, set in the child before the program runs, so the child's
  // first thread, and every thread it starts, runs at it from the first instruction on. When the
  // system refuses it the child starts at the spawner thread's. Empty: the caller's.
  std::optional<int> niceValue;
  // What the child gets when the engine ends (0: nothing).
  int parentDeathSignal = SIGKILL;
  int inputFd = -1;  // becomes the child's standard input; -1: /dev/null
};

// Starts the program as the leader of a new process group, with an empty signal mask and default
// signal dispositions, in the working folder, standard input from `inputFd`, standard output and
// error onto `outputFd`, and no other descriptor open. Returns 0 and the process id, or the error.
//
// Every child, of this function and of ChildProcess, is started from one spawner thread that
// lives as long as the process, and gets a parent-death signal (SIGKILL unless the request names
// another): a child ends when the engine ends, however it ends, and one whose engine ended while
// it was starting never runs the program.
int SpawnInOwnGroup(const SpawnRequest& request, pid_t& pid);

// Ends a whole process group when the engine ends, for a program whose own children no
// parent-death signal reaches (it is set in the direct child only; LibreOffice's soffice runs the
// office as a child of its own). The keeper is a small shell started beside the group that waits
// on a pipe from the engine: when the pipe ends without the word "released" (the engine has gone,
// however it ended), it kills the group. One thread uses an object at a time.
class GroupKeeper {
 public:
  GroupKeeper() = default;
  ~GroupKeeper() { Release(); }
  GroupKeeper(const GroupKeeper&) = delete;
  GroupKeeper& operator=(const GroupKeeper&) = delete;

  // Starts the keeper of `group`. Returns 0 or the error number.
  int Start(pid_t group);
  // Lets the keeper end without a kill, and reaps it. Call it before the group's leader is
  // reaped: while the leader is unreaped its id cannot name another group.
  void Release();

  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int writeFd_ = -1;
};

// Starts the thread every child is started from now rather than with the first child. That
// thread keeps the nice value of the thread that starts it, and a child can be started at that
// value or below it only, so the engine starts it first thing, from its main thread. Returns 0 or
// the error number (the first child tries again).
int StartChildSpawner();

// A descriptor that becomes readable when the process ends, or minus the error number
// (-ESRCH when the process no longer exists).
int OpenProcessFd(pid_t pid);

// Whether the process has ended, without reaping it (a zombie counts as ended).
bool HasEnded(pid_t pid);

struct Readiness {
  bool output = false;  // the output descriptor is readable or closed
  bool ended = false;   // the process descriptor reports the end
};

// Waits at most `timeoutMs` for output on `outputFd` (skipped when negative) or the end on
// `processFd`. Returns 0 (no readiness means the time ran out) or the error number; EINTR is
// returned to the caller, which decides to wait again.
int WaitForOutputOrEnd(int outputFd, int processFd, int timeoutMs, Readiness& readiness);

// Reads at most `capacity` bytes: the count, 0 at end of file, or minus the error number.
long ReadSome(int fd, char* buffer, std::size_t capacity);

struct Reaped {
  int error = 0;  // 0 or the error number of wait4
  pid_t pid = 0;
  int status = 0;
  std::optional<std::uint64_t> peakResidentBytes;  // with usage only, when the child was reaped
};

// Reaps the process (retrying on EINTR); with `usage` also its peak resident memory in bytes.
Reaped Reap(pid_t pid, bool usage);

// Sends the signal to the whole process group. Async-signal-safe. Returns 0 or the error.
int SignalGroup(pid_t group, int signal);

// Sets the process's nice value. Returns 0 or the error number.
int SetNiceValue(pid_t pid, int niceValue);

// The machine's physical memory in bytes, or the error number.
struct PhysicalMemory {
  std::optional<std::uint64_t> bytes;
  int error = 0;
};
PhysicalMemory ReadPhysicalMemory();

// The running process's environment, entry by entry.
std::vector<std::string> CurrentEnvironment();

// The system's text for an error number.
std::string ErrorText(int error);

}  // namespace pexon::platform::process

namespace pexon::platform {

// A program started with its standard input and standard output on two pipes owned by this
// object; its standard error goes where this process's standard output goes. Blocking writes
// and reads, a readiness check with a time-out, a look at its end that does not wait, and a kill
// that always reaps it. One thread uses an object at a time.
class ChildProcess {
 public:
  // Starts `path` with `args` (after the path itself) and the given environment ("KEY=value"
  // entries). Throws std::runtime_error when the pipes or the start fail.
  ChildProcess(const std::string& path, const std::vector<std::string>& args,
               const std::vector<std::string>& environment);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes every byte to the child's standard input; false once the child is gone (a write to a
  // closed pipe is an error here, never a SIGPIPE).
  bool Write(const void* data, std::size_t size);
  // Reads exactly `size` bytes; false on an error or the end of the child's output.
  bool Read(void* buffer, std::size_t size);
  // The child's output has data or was closed within `timeoutMs` milliseconds.
  bool Readable(int timeoutMs);
  // The end description once the child has ended, without waiting.
  std::optional<std::string> Ended();
  // Ends and reaps a child that is still running.
  void Kill();

  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int writeFd_ = -1;
  int readFd_ = -1;
  std::optional<std::string> ending_;
};

// The words for a wait status: "exit code N", "signal N", or "status N" for a stopped child.
std::string DescribeWaitStatus(int status);

// Sets this process's standard output apart for answers: descriptor 1 is duplicated and then made
// a copy of descriptor 2, so anything else printed there goes to the log. The duplicate opened as
// a binary write stream, or null when either step fails.
std::FILE* TakeStdoutForAnswers();

}  // namespace pexon::platform
