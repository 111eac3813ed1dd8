#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace pexon::engine_host {
inline constexpr const char* kParentLifelineEnv = "PEXON_PARENT_LIFELINE";
inline constexpr const char* kParentLifelineStdin = "stdin";
}  // namespace pexon::engine_host

namespace pexon::platform {

// Ties the engine's life to the shell that started it: with PEXON_PARENT_LIFELINE=stdin it watches
// standard input (a pipe the shell holds open); when that closes it requests shutdown and, if the
// process is still alive after the grace period, ends it with status 113.
class ParentWatchdog {
 public:
  // What the watchdog acts on; tests replace the descriptor, the grace period and the final exit.
  struct Options {
    int fd = 0;
    std::chrono::milliseconds grace{10000};
    std::function<void(int)> forceExit;  // empty: _Exit
  };

  ParentWatchdog() = default;
  explicit ParentWatchdog(Options options) : options_(std::move(options)) {}
  ~ParentWatchdog();
  ParentWatchdog(const ParentWatchdog&) = delete;
  ParentWatchdog& operator=(const ParentWatchdog&) = delete;

  // Arms the watchdog from the environment, or leaves it off. Throws std::runtime_error on a bad
  // setting or when standard input is not a pipe or socket.
  void Start();
  void Stop();

  bool running() const { return running_.load(); }

 private:
  void Run();

  Options options_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace pexon::platform
