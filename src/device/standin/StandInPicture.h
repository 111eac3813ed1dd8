#pragma once
// The stand-in devices' synthetic picture and the pacer that drives them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace pexon::platform {
class Clock;
}

namespace pexon::standin {

// Seven colour bars with a black strip at the bottom, in which a white square moves from the
// left edge (tick 0) to the right edge (tick 59) and jumps back. 8-bit BGRA, drawn anew at
// every call. Throws std::invalid_argument below 7 x 8.
cv::Mat StandInPicture(std::uint64_t tick, cv::Size size);

// The same pictures drawn into a few reused buffers: a buffer that nobody else holds any more
// still has the bars of its size, so only the strip with the square is drawn again. A picture
// handed out is never drawn into while it is held. Used from one thread.
class StandInPictures {
 public:
  cv::Mat Next(std::uint64_t tick, cv::Size size);

 private:
  static constexpr std::size_t kBuffers = 4;
  std::vector<cv::Mat> buffers_;
};

// Calls a function once per period with a tick number on a thread of its own (unnamed). The
// first tick (0) runs on the thread that calls Start. After a delay ticks skip forward to the
// elapsed number of periods; they never repeat, and missed calls are not caught up.
class Pacer {
 public:
  using Callback = std::function<void(std::uint64_t tick)>;

  explicit Pacer(pexon::platform::Clock& clock) : clock_(clock) {}
  ~Pacer() { Stop(); }

  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // Throws std::invalid_argument for a period below 1 and std::logic_error while running.
  void Start(std::int64_t periodUs, Callback callback);
  // Stops and joins the thread, then drops the callback. Safe when not running.
  void Stop();

  std::int64_t steadyUs() const;

 private:
  void Run(std::int64_t periodUs, std::int64_t startUs);

  pexon::platform::Clock& clock_;
  Callback callback_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace pexon::standin
