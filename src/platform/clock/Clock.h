#pragma once
// The engine's clock. Engine times are microseconds of the host clock (CLOCK_MONOTONIC, the
// clock V4L2 and ALSA stamp their buffers with); timeouts, windows and frame timings use the
// steady clock. Components take a Clock by reference so tests can drive time themselves.
#include <chrono>
#include <cstdint>
#include <functional>

namespace pexon::platform {

class Clock {
 public:
  virtual ~Clock() = default;

  // Host clock now, in microseconds.
  virtual std::int64_t NowUs() const = 0;
  // The monotonic clock now.
  virtual std::chrono::steady_clock::time_point SteadyNow() const = 0;
  // Blocks the calling thread; does nothing for zero or negative durations.
  virtual void SleepUs(std::int64_t us) = 0;
  // Runs a waiting predicate that itself blocks for at most `timeoutUs` and returns whether the
  // awaited event happened. An empty predicate throws std::bad_function_call.
  virtual bool WaitForEvent(std::int64_t timeoutUs,
                            const std::function<bool(std::int64_t)>& waitFor) = 0;
  // Calls the predicate until it returns true (true) or the limit has passed (false): at least
  // once, at most every 50 ms, and once more at or after the deadline. An empty predicate throws
  // std::bad_function_call.
  virtual bool PollFor(std::chrono::milliseconds limit, const std::function<bool()>& predicate) = 0;

 protected:
  Clock() = default;
  Clock(const Clock&) = default;
  Clock& operator=(const Clock&) = default;
};

// The process clock. It lives for the whole process and is never destroyed.
Clock& AppClock();

namespace detail {

// The polling loop behind PollFor, on any time source: `now` reads the time, `sleepFor` blocks
// (or advances a test clock) for the given duration. Exposed so every Clock polls the same way.
bool PollUntil(std::chrono::milliseconds limit, const std::function<bool()>& predicate,
               const std::function<std::chrono::steady_clock::time_point()>& now,
               const std::function<void(std::chrono::nanoseconds)>& sleepFor);

inline constexpr std::chrono::milliseconds kPollInterval{50};

}  // namespace detail
}  // namespace pexon::platform
