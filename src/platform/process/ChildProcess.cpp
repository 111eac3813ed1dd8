#include "platform/process/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <initializer_list>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/ipc/ErrnoText.h"

extern char** environ;

namespace pexon::platform::process {

namespace {

// The argument and environment arrays posix_spawn takes: pointers into the strings, then null.
std::vector<char*> PointerArray(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (const std::string& text : strings) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  bool attributesReady = false;
  bool actionsReady = false;
  ~SpawnSetup() {
    if (actionsReady) posix_spawn_file_actions_destroy(&actions);
    if (attributesReady) posix_spawnattr_destroy(&attributes);
  }
};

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

namespace {

int SpawnFromThisThread(const SpawnRequest& request, pid_t& pid) {
  SpawnSetup setup;
  int error = posix_spawnattr_init(&setup.attributes);
  if (error != 0) return error;
  setup.attributesReady = true;
  error = posix_spawn_file_actions_init(&setup.actions);
  if (error != 0) return error;
  setup.actionsReady = true;

  sigset_t emptyMask;
  sigset_t allSignals;
  sigemptyset(&emptyMask);
  sigfillset(&allSignals);
  const short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if ((error = posix_spawnattr_setflags(&setup.attributes, flags)) != 0) return error;
  if ((error = posix_spawnattr_setpgroup(&setup.attributes, 0)) != 0) return error;
  if ((error = posix_spawnattr_setsigmask(&setup.attributes, &emptyMask)) != 0) return error;
  if ((error = posix_spawnattr_setsigdefault(&setup.attributes, &allSignals)) != 0) return error;

  const std::string folder = request.workingFolder.string();
  if ((error = posix_spawn_file_actions_addchdir_np(&setup.actions, folder.c_str())) != 0) return error;
  if ((error = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) != 0) {
    return error;
  }
  if ((error = posix_spawn_file_actions_adddup2(&setup.actions, request.outputFd, STDOUT_FILENO)) != 0) return error;
  if ((error = posix_spawn_file_actions_adddup2(&setup.actions, request.outputFd, STDERR_FILENO)) != 0) return error;
  if ((error = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)) != 0) return error;

  std::vector<char*> argv = PointerArray(request.argv);
  std::vector<char*> envp = PointerArray(request.environment);
  const std::string program = request.program.string();
  pid_t child = -1;
  error = ::posix_spawn(&child, program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
  if (error != 0) return error;
  pid = child;
  return 0;
}

}  // namespace

int SpawnInOwnGroup(const SpawnRequest& request, pid_t& pid) {
  if (!request.niceValue) return SpawnFromThisThread(request, pid);
  int error = 0;
  try {
    std::thread starter([&] {
      // Only this thread's priority changes; a failure leaves the child at the caller's.
      (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), *request.niceValue);
      error = SpawnFromThisThread(request, pid);
    });
    starter.join();
  } catch (const std::system_error& e) {
    return e.code().value() != 0 ? e.code().value() : EAGAIN;
  }
  return error;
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

  process::SpawnSetup setup;
  int error = posix_spawn_file_actions_init(&setup.actions);
  setup.actionsReady = error == 0;
  if (error == 0) {
    error = posix_spawnattr_init(&setup.attributes);
    setup.attributesReady = error == 0;
  }
  // Order matters: the child's standard error takes the engine's standard output before
  // descriptor 1 becomes the answer pipe.
  if (error == 0) error = posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
  if (error == 0) error = posix_spawn_file_actions_adddup2(&setup.actions, answer[1], STDOUT_FILENO);
  if (error == 0) error = posix_spawn_file_actions_adddup2(&setup.actions, request[0], STDIN_FILENO);
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // The child starts with SIGPIPE at its default even where this process ignores it.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (error == 0) error = posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  if (error == 0) error = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF);
  if (error == 0) {
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::vector<char*> argvPointers = process::PointerArray(argv);
    const std::vector<char*> envPointers = process::PointerArray(environment);
    pid_t child = -1;
    error = ::posix_spawn(&child, path.c_str(), &setup.actions, &setup.attributes, argvPointers.data(),
                          envPointers.data());
    if (error == 0) pid_ = child;
  }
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

bool ChildProcess::Write(const void* data, std::size_t size) {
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
    const ssize_t written = ::write(writeFd_, bytes, size);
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
