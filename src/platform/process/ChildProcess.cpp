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

int SpawnInOwnGroup(const SpawnRequest& request, pid_t& pid) {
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
