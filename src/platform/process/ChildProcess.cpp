#include "platform/process/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/ipc/ErrnoText.h"

extern char** environ;

namespace pexon::platform::process {

namespace {

// The argument and environment arrays execve takes: pointers into the strings, then null.
std::vector<char*> PointerArray(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (const std::string& text : strings) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// What a new child does between its start and the program: everything is prepared before the
// start, so the child itself only makes system calls.
struct ChildPlan {
  struct FdStep {
    int from = -1;  // -1: /dev/null
    int to = -1;
  };
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* folder = nullptr;  // null: the engine's working folder
  FdStep steps[3];
  int stepCount = 0;
  bool ownGroup = false;
  bool everySignalDefault = false;  // otherwise handlers and SIGPIPE go back to the default
  sigset_t mask;
  int niceValue = 0;
  int deathSignal = SIGKILL;  // 0: none, and no check of the parent
  pid_t parent = 0;
  int errorFd = -1;  // the child writes the error number of a failed step here
};

// The kernel's own layout of a signal action (what the rt_sigaction system call takes).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

// The child between vfork and exec: it shares the engine's memory and stack, so it calls no
// library code that could touch shared state (no allocation, no locks, no sanitizer hooks), only
// system calls, and it never returns.
#define PEXON_CHILD_CODE __attribute__((noinline, no_sanitize("address", "thread", "undefined")))

// Hands the error number of the failed step to the parent and ends the child.
[[noreturn]] PEXON_CHILD_CODE void FailChild(int errorFd) {
  const int error = errno;
  ::syscall(SYS_write, errorFd, &error, sizeof(error));
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

[[noreturn]] PEXON_CHILD_CODE void RunChild(const ChildPlan& plan) {
  // The child ends with the engine. The signal follows the thread that started it, which is the
  // spawner thread living as long as the engine; an engine that went before this line is caught
  // by the parent check.
  if (plan.deathSignal != 0) {
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, static_cast<unsigned long>(plan.deathSignal), 0, 0, 0) != 0) {
      FailChild(plan.errorFd);
    }
    if (static_cast<pid_t>(::syscall(SYS_getppid)) != plan.parent) ::syscall(SYS_exit_group, 127);
  }

  // Every signal is blocked here (the spawner thread blocks them all): handlers the engine set go
  // back to the default before any signal can reach the child.
  for (int signal = 1; signal <= 64; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    KernelSigaction current{};
    if (::syscall(SYS_rt_sigaction, signal, nullptr, &current, sizeof(std::uint64_t)) != 0) continue;
    const bool handled = current.handler != SIG_DFL && current.handler != SIG_IGN;
    if (!plan.everySignalDefault && !handled && signal != SIGPIPE) continue;
    KernelSigaction fallback{};
    fallback.handler = SIG_DFL;
    ::syscall(SYS_rt_sigaction, signal, &fallback, nullptr, sizeof(std::uint64_t));
  }
  if (plan.ownGroup && ::syscall(SYS_setpgid, 0, 0) != 0) FailChild(plan.errorFd);
  // Only the child's own priority; a refused one leaves it at the spawner's.
  ::syscall(SYS_setpriority, PRIO_PROCESS, 0, plan.niceValue);
  if (plan.folder != nullptr && ::syscall(SYS_chdir, plan.folder) != 0) FailChild(plan.errorFd);
  for (int i = 0; i < plan.stepCount; ++i) {
    const ChildPlan::FdStep& step = plan.steps[i];
    if (step.from < 0) {
      const long opened = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR, 0);
      if (opened < 0) FailChild(plan.errorFd);
      if (opened != step.to) {
        if (::syscall(SYS_dup2, opened, step.to) < 0) FailChild(plan.errorFd);
        ::syscall(SYS_close, opened);
      }
    } else if (step.from == step.to) {
      if (::syscall(SYS_fcntl, step.to, F_SETFD, 0) != 0) FailChild(plan.errorFd);
    } else if (::syscall(SYS_dup2, step.from, step.to) < 0) {
      FailChild(plan.errorFd);
    }
  }
  // No other descriptor reaches the program; the error pipe closes itself on exec.
  if (plan.errorFd > 3 && ::syscall(SYS_close_range, 3u, static_cast<unsigned>(plan.errorFd - 1), 0u) != 0) {
    FailChild(plan.errorFd);
  }
  if (::syscall(SYS_close_range, static_cast<unsigned>(plan.errorFd + 1), ~0u, 0u) != 0) FailChild(plan.errorFd);
  if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &plan.mask, nullptr, sizeof(std::uint64_t)) != 0) {
    FailChild(plan.errorFd);
  }
  ::syscall(SYS_execve, plan.program, plan.argv, plan.envp);
  FailChild(plan.errorFd);
}

#undef PEXON_CHILD_CODE

// Starts the child on the calling thread: 0 and its id, or the error number of the failed step
// (the child is reaped then).
__attribute__((noinline)) int StartChild(ChildPlan& plan, pid_t& pid) {
  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) return errno;
  // The child's descriptors 0 to 2 are set from the plan: the error pipe must lie above them.
  if (errorPipe[1] < 3) {
    const int moved = ::fcntl(errorPipe[1], F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    ::close(errorPipe[1]);
    if (moved < 0) {
      ::close(errorPipe[0]);
      return error;
    }
    errorPipe[1] = moved;
  }
  plan.errorFd = errorPipe[1];
  plan.parent = ::getpid();
  const pid_t child = ::vfork();
  if (child == 0) RunChild(plan);
  const int startError = errno;
  ::close(errorPipe[1]);
  if (child < 0) {
    ::close(errorPipe[0]);
    return startError;
  }
  int childError = 0;
  ssize_t got;
  do {
    got = ::read(errorPipe[0], &childError, sizeof(childError));
  } while (got < 0 && errno == EINTR);
  ::close(errorPipe[0]);
  if (got == static_cast<ssize_t>(sizeof(childError))) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return childError != 0 ? childError : ECHILD;
  }
  pid = child;
  return 0;
}

// The one thread every child is started from. A child's parent-death signal fires when the
// thread that started it ends, not when the engine ends, so that thread lives as long as the
// process; it blocks every signal, so a child starts with all of them blocked until it has set
// its own. Never destroyed: it may still be asked for a child while the process ends.
class Spawner {
 public:
  static Spawner& Instance() {
    static Spawner* const spawner = new Spawner();
    return *spawner;
  }

  int Run() {
    std::lock_guard lock(mutex_);
    return running_ ? 0 : Launch();
  }

  int Start(ChildPlan& plan, pid_t& pid) {
    Job job{&plan, &pid};
    std::unique_lock lock(mutex_);
    if (!running_) {
      if (const int error = Launch(); error != 0) return error;
    }
    queue_.push_back(&job);
    wake_.notify_all();
    done_.wait(lock, [&job] { return job.finished; });
    return job.error;
  }

 private:
  struct Job {
    ChildPlan* plan;
    pid_t* pid;
    int error = 0;
    bool finished = false;
  };

  // With the mutex held.
  int Launch() {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    int error = 0;
    try {
      std::thread(&Spawner::Serve, this).detach();
      running_ = true;
    } catch (const std::system_error& e) {
      error = e.code().value() != 0 ? e.code().value() : EAGAIN;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return error;
  }

  void Serve() {
    ::prctl(PR_SET_NAME, "child-spawner", 0, 0, 0);
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      job->error = StartChild(*job->plan, *job->pid);
      lock.lock();
      job->finished = true;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job*> queue_;
  bool running_ = false;
};

// Writes every byte to a pipe; false once the reader is gone (an error here, never a SIGPIPE).
bool WriteAll(int fd, const void* data, std::size_t size) {
  if (size == 0) return true;
  // Linux has no per-descriptor way to keep a write to a closed pipe from raising SIGPIPE: the
  // signal is blocked on this thread around the write, and one the write raised is taken back,
  // so the process's own signal set-up is never touched.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  const bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;

  const char* bytes = static_cast<const char*>(data);
  bool ok = true;
  bool brokenPipe = false;
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      brokenPipe = errno == EPIPE;
      ok = false;
      break;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  if (brokenPipe && !wasPending) {
    const timespec noWait{0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

// The calling thread's nice value, which a child takes when it asks for none.
int CallerNiceValue() {
  errno = 0;
  const int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  return errno == 0 ? value : 0;
}

}  // namespace

int OpenOutputPipe(int& readEnd, int& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  const int flags = ::fcntl(fds[0], F_GETFL);
  if (flags < 0 || ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return error;
  }
  readEnd = fds[0];
  writeEnd = fds[1];
  return 0;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int StartChildSpawner() { return Spawner::Instance().Run(); }

int GroupKeeper::Start(pid_t group) {
  Release();
  if (group <= 0) return EINVAL;
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return errno;
  // Only shell builtins: no program to find, no environment needed.
  const std::vector<std::string> argv = {
      "sh", "-c", "IFS= read -r word; [ \"$word\" = released ] || kill -s KILL -- \"-$1\"", "pexon-group-keeper",
      std::to_string(group)};
  // A group of its own, away from the signals the engine's group and the kept group get; no
  // parent-death signal, which could end it before it has read the end of the pipe.
  SpawnRequest request{"/bin/sh", argv, {}, "/", -1, std::nullopt, 0, pipeEnds[0]};
  pid_t pid = -1;
  const int error = SpawnInOwnGroup(request, pid);
  ::close(pipeEnds[0]);
  if (error != 0) {
    ::close(pipeEnds[1]);
    return error;
  }
  pid_ = pid;
  writeFd_ = pipeEnds[1];
  return 0;
}

void GroupKeeper::Release() {
  if (pid_ < 0) return;
  static constexpr char kReleased[] = "released\n";
  WriteAll(writeFd_, kReleased, sizeof(kReleased) - 1);
  CloseFd(writeFd_);
  Reap(pid_, false);
  pid_ = -1;
}

int SpawnInOwnGroup(const SpawnRequest& request, pid_t& pid) {
  const std::vector<char*> argv = PointerArray(request.argv);
  const std::vector<char*> envp = PointerArray(request.environment);
  const std::string program = request.program.string();
  const std::string folder = request.workingFolder.string();
  ChildPlan plan;
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.folder = folder.c_str();
  plan.steps[0] = {request.inputFd, STDIN_FILENO};
  plan.steps[1] = {request.outputFd, STDOUT_FILENO};
  plan.steps[2] = {request.outputFd, STDERR_FILENO};
  plan.stepCount = 3;
  plan.ownGroup = true;
  plan.everySignalDefault = true;
  sigemptyset(&plan.mask);
  plan.niceValue = request.niceValue.value_or(CallerNiceValue());
  plan.deathSignal = request.parentDeathSignal;
  return Spawner::Instance().Start(plan, pid);
}

int OpenProcessFd(pid_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return -errno;
  return static_cast<int>(fd);
}

bool HasEnded(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    // ECHILD: nothing left to wait for, so it has ended (or was reaped elsewhere).
    return errno == ECHILD;
  }
  return info.si_pid == pid;
}

int WaitForOutputOrEnd(int outputFd, int processFd, int timeoutMs, Readiness& readiness) {
  readiness = {};
  pollfd fds[2];
  nfds_t count = 0;
  int outputIndex = -1;
  if (outputFd >= 0) {
    outputIndex = static_cast<int>(count);
    fds[count++] = pollfd{outputFd, POLLIN, 0};
  }
  const int processIndex = static_cast<int>(count);
  fds[count++] = pollfd{processFd, POLLIN, 0};
  const int ready = ::poll(fds, count, timeoutMs);
  if (ready < 0) return errno;
  if (outputIndex >= 0 && (fds[outputIndex].revents & (POLLIN | POLLHUP | POLLERR)) != 0) readiness.output = true;
  if ((fds[processIndex].revents & (POLLIN | POLLHUP | POLLERR)) != 0) readiness.ended = true;
  return 0;
}

long ReadSome(int fd, char* buffer, std::size_t capacity) {
  const ssize_t count = ::read(fd, buffer, capacity);
  if (count < 0) return -errno;
  return static_cast<long>(count);
}

Reaped Reap(pid_t pid, bool usage) {
  Reaped reaped;
  rusage resources{};
  pid_t result;
  do {
    result = ::wait4(pid, &reaped.status, 0, usage ? &resources : nullptr);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    reaped.error = errno;
    return reaped;
  }
  reaped.pid = result;
  // Linux reports the peak resident set in kibibytes.
  if (usage && result == pid) {
    reaped.peakResidentBytes = static_cast<std::uint64_t>(resources.ru_maxrss) * 1024u;
  }
  return reaped;
}

int SignalGroup(pid_t group, int signal) {
  if (group <= 0) return EINVAL;
  return ::kill(-group, signal) == 0 ? 0 : errno;
}

int SetNiceValue(pid_t pid, int niceValue) {
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), niceValue) == 0 ? 0 : errno;
}

PhysicalMemory ReadPhysicalMemory() {
  PhysicalMemory memory;
  errno = 0;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  if (pages <= 0) {
    memory.error = errno != 0 ? errno : EINVAL;
    return memory;
  }
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pageSize <= 0) {
    memory.error = errno != 0 ? errno : EINVAL;
    return memory;
  }
  memory.bytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
  return memory;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

std::string ErrorText(int error) { return pexon::ipc::ErrnoText(error); }

}  // namespace pexon::platform::process

namespace pexon::platform {

namespace {

// Closes whichever of the descriptors are open.
void CloseAll(std::initializer_list<int*> fds) {
  for (int* fd : fds) process::CloseFd(*fd);
}

}  // namespace

std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if ((status & 0x7f) == 0x7f) return "status " + std::to_string(status);
  return "signal " + std::to_string(WTERMSIG(status));
}

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const std::vector<std::string>& environment) {
  int request[2] = {-1, -1};
  int answer[2] = {-1, -1};
  if (::pipe2(request, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed: " + process::ErrorText(errno));
  }
  if (::pipe2(answer, O_CLOEXEC) != 0) {
    const int error = errno;
    CloseAll({&request[0], &request[1]});
    throw std::runtime_error("pipe failed: " + process::ErrorText(error));
  }

  // Room for large messages in each direction, so a whole request rarely waits on the reader
  // (where the system refuses, the default size stays).
  ::fcntl(request[1], F_SETPIPE_SZ, 1 << 20);
  ::fcntl(answer[1], F_SETPIPE_SZ, 1 << 20);

  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::vector<char*> argvPointers = process::PointerArray(argv);
  const std::vector<char*> envPointers = process::PointerArray(environment);
  process::ChildPlan plan;
  plan.program = path.c_str();
  plan.argv = argvPointers.data();
  plan.envp = envPointers.data();
  // Order matters: the child's standard error takes the engine's standard output before
  // descriptor 1 becomes the answer pipe.
  plan.steps[0] = {STDOUT_FILENO, STDERR_FILENO};
  plan.steps[1] = {answer[1], STDOUT_FILENO};
  plan.steps[2] = {request[0], STDIN_FILENO};
  plan.stepCount = 3;
  // The child keeps the caller's signal mask and ignored signals, except that it starts with
  // SIGPIPE at its default even where this process ignores it.
  pthread_sigmask(SIG_BLOCK, nullptr, &plan.mask);
  plan.niceValue = process::CallerNiceValue();
  pid_t child = -1;
  const int error = process::Spawner::Instance().Start(plan, child);
  if (error == 0) pid_ = child;
  CloseAll({&request[0], &answer[1]});
  if (error != 0) {
    CloseAll({&request[1], &answer[0]});
    throw std::runtime_error("starting " + path + " failed: " + process::ErrorText(error));
  }
  writeFd_ = request[1];
  readFd_ = answer[0];
}

ChildProcess::~ChildProcess() {
  Kill();
  CloseAll({&writeFd_, &readFd_});
}

bool ChildProcess::Write(const void* data, std::size_t size) { return process::WriteAll(writeFd_, data, size); }

bool ChildProcess::Read(void* buffer, std::size_t size) {
  char* bytes = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t got = ::read(readFd_, bytes, size);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool ChildProcess::Readable(int timeoutMs) {
  pollfd fd{readFd_, POLLIN, 0};
  const int ready = ::poll(&fd, 1, timeoutMs);
  return ready > 0 && fd.revents != 0;
}

std::optional<std::string> ChildProcess::Ended() {
  if (ending_) return ending_;
  if (pid_ < 0) return std::nullopt;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == pid_) ending_ = DescribeWaitStatus(status);
  return ending_;
}

void ChildProcess::Kill() {
  if (pid_ < 0 || Ended()) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got == pid_) ending_ = DescribeWaitStatus(status);
}

std::FILE* TakeStdoutForAnswers() {
  const int answers = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (answers < 0) return nullptr;
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    ::close(answers);
    return nullptr;
  }
  std::FILE* stream = ::fdopen(answers, "wb");
  if (stream == nullptr) ::close(answers);
  return stream;
}

}  // namespace pexon::platform
