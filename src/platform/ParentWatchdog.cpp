/*
 * Watches a pipe descriptor, standard input by default, whose closing means the host process is
 * gone. Start checks the environment setting and the descriptor type, then runs Run on its own
 * thread. Run checks the pipe every 250 ms and wakes early when Stop clears running_ under the
 * mutex. When the host is gone, Run sets the process stop flag and starts a detached timer that
 * forces an exit with status 113 if the process is still alive after the grace period.
 */
#include "platform/ParentWatchdog.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "logging/Log.h"
#include "platform/Shutdown.h"
#include "platform/Threads.h"

namespace pexon::platform {

namespace {
// The wait between checks of the pipe; it is also the longest delay before a host loss is noticed.
constexpr auto kWatchPeriod = std::chrono::milliseconds(250);
constexpr int kLifelineLostStatus = 113;
}  // namespace

ParentWatchdog::~ParentWatchdog() { Stop(); }

void ParentWatchdog::Start() {
  using namespace pexon::engine_host;
  const char* value = std::getenv(kParentLifelineEnv);
  if (value == nullptr || *value == '\0') {
    PEXON_INFO("general", "Parent watchdog off: {} not set (standalone run)", kParentLifelineEnv);
    return;
  }
  // Any value other than the supported one is a start-up error rather than being ignored.
  if (std::string(value) != kParentLifelineStdin) {
    throw std::runtime_error(std::string("Unsupported ") + kParentLifelineEnv + "='" + value +
                             "' (expected '" + kParentLifelineStdin + "')");
  }
  struct stat st {};
  // Only a FIFO or a socket is accepted as the lifeline; any other kind of standard input makes
  // Start throw.
  if (::fstat(options_.fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
    throw std::runtime_error(std::string(kParentLifelineEnv) + "=" + kParentLifelineStdin +
                             " but stdin is not a pipe");
  }
  // running_ is set before the thread starts, so the first wait in Run does not return at once.
  running_.store(true);
  thread_ = std::thread([this] { Run(); });
}

void ParentWatchdog::Stop() {
  {
    // Clearing the flag under the mutex keeps the store from landing between Run's predicate check
    // and its wait, which would lose the wakeup and delay Stop by up to a period.
    std::lock_guard<std::mutex> lock(mutex_);
    running_.store(false);
  }
  cv_.notify_all();
  // The thread is not joinable when Start left the watchdog off or Stop already ran, so Stop then
  // only clears the flag.
  if (thread_.joinable()) thread_.join();
}

void ParentWatchdog::Run() {
  NameCurrentThread("parent-watchdog", true);
  PEXON_INFO("general", "Parent watchdog started (lifeline: stdin)");
  bool hostGone = false;
  while (!hostGone) {
    pollfd pfd{options_.fd, POLLIN, 0};
    // A zero timeout makes poll only check the current state; the waiting is done by the condition
    // variable below so that Stop can interrupt it.
    const int rc = ::poll(&pfd, 1, 0);
    if (rc < 0 && errno != EINTR) {
      PEXON_ERROR("general", "Parent watchdog: poll(stdin) failed (errno {}); treating the host as gone", errno);
      hostGone = true;
      break;
    }
    if (rc > 0 && (pfd.revents & POLLIN)) {
      char buf[256];
      // Data the host writes is read and thrown away; only end of file or a read error other than
      // EINTR or EAGAIN counts as the host being gone.
      const ssize_t n = ::read(options_.fd, buf, sizeof(buf));
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        hostGone = true;
        break;
      }
      // The loop goes straight back to poll so that further pending data is drained before any
      // wait.
      continue;
    }
    // A hangup with readable data takes the read branch above first and is caught there as end of
    // file; this branch catches error states without readable data.
    if (rc > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) {
      hostGone = true;
      break;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + kWatchPeriod;
    // The predicate is true once Stop has cleared running_, so the thread ends without requesting
    // shutdown.
    if (cv_.wait_until(lock, deadline, [this] { return !running_.load(); })) return;
  }

  PEXON_WARN("general", "Host process is gone (stdin lifeline closed), shutting down");
  detail::shutdown_requested.store(true);
  const auto grace = options_.grace;
  auto forceExit = options_.forceExit;
  // The timer copies grace and forceExit by value and is detached, because it must outlive this
  // watchdog, which may be destroyed during the shutdown it has just requested.
  std::thread([grace, forceExit] {
    std::this_thread::sleep_for(grace);
    PEXON_ERROR("general", "Shutdown after host loss exceeded {}s; forcing exit",
                std::chrono::duration_cast<std::chrono::seconds>(grace).count());
    if (forceExit) {
      // A supplied forceExit replaces _Exit, so the final step can be observed without ending the
      // process.
      forceExit(kLifelineLostStatus);
    } else {
      std::_Exit(kLifelineLostStatus);
    }
  }).detach();
}

}  // namespace pexon::platform
