/*
 * Turns fatal signals into a report, then lets the signal end the process.
 * InstallAllSignalHandlers first prepares everything the handler reads (header, log path, time
 * offset), loads the unwinder and sets up the alternate stack, and only then installs the
 * handlers, so ReportFatalSignal reads prepared data instead of building it. The report goes to
 * standard output and is appended to the error log. The clean-up and crash-report hooks then run
 * and the signal is re-raised. SIGINT and SIGTERM just set the shutdown flag.
 */
#include "error/CrashHandler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <typeinfo>

#include "capture/CaptureStats.h"
#include "error/ErrorLog.h"
#include "error/SignalSafeText.h"
#include "platform/Shutdown.h"
#include "platform/SignalStack.h"

namespace {

// Everything the fatal handler needs, prepared before any handler is installed.
struct FatalSignalSinks {
  std::string header;
  std::string errorLogPath;
  // Taken at install because the handler cannot safely call localtime; a later daylight-saving
  // change is not reflected.
  std::int64_t localOffsetSeconds = 0;
};
FatalSignalSinks g_fatalSignalSinks;
// Atomic so the handler never reads a half-written pointer stored by a setter on another thread.
std::atomic<pexon::error::CrashCleanupFn> g_crashCleanup{nullptr};
std::atomic<pexon::error::CrashReportFn> g_crashReportWriter{nullptr};

// Keeps writing after partial writes and retries on EINTR; any other error or a zero-byte write
// ends it silently.
void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void InstallFatal(int signal) {
  struct sigaction sa {};
  sa.sa_handler = &ReportFatalSignal;
  sigemptyset(&sa.sa_mask);
  // On the thread's alternate stack: a stack overflow still gets its report.
  sa.sa_flags = SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
  sigaction(signal, &sa, nullptr);
}

}  // namespace

void RequestGracefulExit(int) { pexon::platform::detail::shutdown_requested.store(true); }

void ReportFatalSignal(int signal) {
  using namespace pexon::error;
  SignalSafeText text;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const LocalClockTime time =
      LocalClockTimeFrom(ts.tv_sec, ts.tv_nsec, g_fatalSignalSinks.localOffsetSeconds);
  const auto threadId = static_cast<std::uint64_t>(syscall(SYS_gettid));
  AppendFatalSignalLine(text, time, threadId, signal, pexon::frame::GetLastFrameProcessed());
  text.Append(", stack:");
  text.Append('\n');

  void* frames[64];
  const int count = backtrace(frames, 64);

  WriteAll(1, text.data(), text.size());
  backtrace_symbols_fd(frames, count, 1);

  if (!g_fatalSignalSinks.errorLogPath.empty()) {
    // A raw descriptor in append mode, created with mode 0644 when missing; the path string was
    // built at install.
    const int fd = ::open(g_fatalSignalSinks.errorLogPath.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      WriteAll(fd, g_fatalSignalSinks.header.data(), g_fatalSignalSinks.header.size());
      WriteAll(fd, text.data(), text.size());
      backtrace_symbols_fd(frames, count, fd);
      WriteAll(fd, kRecordSeparator, std::strlen(kRecordSeparator));
      ::close(fd);
    }
  }

  if (auto cleanup = g_crashCleanup.load()) cleanup();
  if (auto report = g_crashReportWriter.load()) report(signal, frames, count);
  raise(signal);
}

void InstallAllSignalHandlers() {
  std::string header = kRecordSeparator;
  header += "Session: ";
  header += SessionId();
  header += "\nProcess: ";
  header += std::to_string(::getpid());
  header += "\n";
  g_fatalSignalSinks.header = std::move(header);
  g_fatalSignalSinks.errorLogPath = ErrorLogPath().string();
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  g_fatalSignalSinks.localOffsetSeconds = local.tm_gmtoff;

  // backtrace() loads its unwinder lazily; do it now, not inside the handler.
  void* warm[1];
  backtrace(warm, 1);

  pexon::platform::EnsureSignalStack();
  for (int sig : {SIGABRT, SIGSEGV, SIGFPE, SIGILL}) InstallFatal(sig);

  struct sigaction graceful {};
  graceful.sa_handler = &RequestGracefulExit;
  sigemptyset(&graceful.sa_mask);
  // SA_RESTART resumes system calls that the graceful signal interrupts instead of failing them
  // with EINTR.
  graceful.sa_flags = SA_RESTART;
  sigaction(SIGINT, &graceful, nullptr);
  sigaction(SIGTERM, &graceful, nullptr);

  std::set_terminate(&TerminateHandler);
}

void InstallThreadErrorHandlers() {
  // SA_ONSTACK only applies on a thread that has an alternate stack, so each worker prepares its
  // own before re-arming.
  pexon::platform::EnsureSignalStack();
  InstallFatal(SIGABRT);
  InstallFatal(SIGSEGV);
}

namespace pexon::error {
std::string DescribeCurrentException() {
  std::exception_ptr current = std::current_exception();
  if (!current) return "no active exception";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    // typeid on the reference gives the dynamic type; name() is implementation-defined and mangled
    // on GCC and Clang.
    return std::string("type=") + typeid(e).name() + " what=" + e.what();
  } catch (...) {
    return "non-std exception (unknown type)";
  }
}

void SetCrashCleanup(CrashCleanupFn fn) { g_crashCleanup.store(fn); }

void SetCrashReportWriter(CrashReportFn fn) { g_crashReportWriter.store(fn); }
}  // namespace pexon::error

void TerminateHandler() {
  LogError(ErrorLevel::Fatal, "TERMINATE", "std::terminate -- unhandled exception",
           pexon::error::DescribeCurrentException());
  // abort raises SIGABRT, so an installed fatal report runs after this log block.
  std::abort();
}
