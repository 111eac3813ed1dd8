/*
 * Draws the colour-bar picture and times its redraws. StandInPictures repaints only the strip of a
 * pooled picture that no caller still references. Pacer reads all time through the injected Clock;
 * it runs tick 0 inside Start, then its thread waits with Clock::PollFor until the next period is
 * due or Stop clears running_.
 */
#include "device/standin/StandInPicture.h"

#include <algorithm>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "platform/clock/Clock.h"
#include "platform/SignalStack.h"

namespace pexon::standin {

namespace {

// The black strip at the bottom with the white square at its place for `tick`.
void DrawStrip(cv::Mat& picture, std::uint64_t tick) {
  const int w = picture.cols, h = picture.rows;
  const int strip = h / 8;
  const int stripY = h - strip;
  picture(cv::Rect(0, stripY, w, strip)).setTo(cv::Scalar(0, 0, 0, 255));
  const int side = std::min(strip, w);
  // With w = 70 and h = 80, side is 10: tick 0 gives x = 0 and tick 59 gives 59 * 60 / 59 = 60,
  // flush right. With w = 7 and h = 80, side clamps to 7 and x stays 0.
  const int x = static_cast<int>((tick % 60) * static_cast<std::uint64_t>(w - side) / 59);
  picture(cv::Rect(x, stripY, side, strip)).setTo(cv::Scalar(255, 255, 255, 255));
}

}  // namespace

cv::Mat StandInPicture(std::uint64_t tick, cv::Size size) {
  const int w = size.width;
  const int h = size.height;
  if (w < 7 || h < 8) {
    throw std::invalid_argument("StandInPicture: the picture must be at least 7x8");
  }
  static const cv::Scalar kBars[7] = {
      {191, 191, 191, 255}, {0, 191, 191, 255}, {191, 191, 0, 255}, {0, 191, 0, 255},
      {191, 0, 191, 255},   {0, 0, 191, 255},   {191, 0, 0, 255},
  };
  cv::Mat picture(h, w, CV_8UC4);
  const int barWidth = w / 7;
  for (int i = 0; i < 7; ++i) {
    const int x = i * barWidth;
    // The last bar takes the remainder: w = 10 gives six bars of 1 column and a seventh of 4.
    const int width = i == 6 ? w - 6 * barWidth : barWidth;
    picture(cv::Rect(x, 0, width, h)).setTo(kBars[i]);
  }
  DrawStrip(picture, tick);
  return picture;
}

cv::Mat StandInPictures::Next(std::uint64_t tick, cv::Size size) {
  if (!buffers_.empty() && buffers_.front().size() != size) buffers_.clear();
  for (cv::Mat& buffer : buffers_) {
    // Only this pool holds the buffer: the picture it last was has been let go everywhere.
    if (buffer.u != nullptr && CV_XADD(&buffer.u->refcount, 0) == 1) {
      DrawStrip(buffer, tick);
      return buffer;
    }
  }
  cv::Mat picture = StandInPicture(tick, size);
  if (buffers_.size() < kBuffers) buffers_.push_back(picture);
  return picture;
}

std::int64_t Pacer::steadyUs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             clock_.SteadyNow().time_since_epoch())
             .count() /
         1000;
}

void Pacer::Start(std::int64_t periodUs, Callback callback) {
  if (periodUs < 1) throw std::invalid_argument("Pacer: the period must be positive");
  if (thread_.joinable()) throw std::logic_error("Pacer: already running");
  callback_ = std::move(callback);
  const std::int64_t start = steadyUs();
  callback_(0);
  // Set before the thread starts; otherwise Run's stop check could read false and exit at once.
  running_.store(true);
  thread_ = std::thread([this, periodUs, start] {
    pexon::platform::EnsureSignalStack();
    Run(periodUs, start);
  });
}

void Pacer::Stop() {
  running_.store(false);
  if (thread_.joinable()) thread_.join();
  callback_ = nullptr;
}

void Pacer::Run(std::int64_t periodUs, std::int64_t startUs) {
  std::int64_t next = startUs + periodUs;
  std::uint64_t tick = 0;
  for (;;) {
    const std::int64_t waitUs = next - steadyUs();
    // Rounded up to whole milliseconds: 1 µs waits 1 ms, and 1001 µs waits 2 ms.
    const std::int64_t waitMs = waitUs > 0 ? (waitUs + 999) / 1000 : 0;
    if (clock_.PollFor(std::chrono::milliseconds(waitMs), [this] { return !running_.load(); })) {
      return;
    }
    const std::int64_t elapsed = steadyUs() - startUs;
    // A stall to elapsed 100000 µs at period 33333 gives 100000 / 33333 = 3, so tick jumps from 1
    // to 3; tick + 1 keeps ticks rising when the count lags.
    tick = std::max<std::uint64_t>(tick + 1, static_cast<std::uint64_t>(elapsed / periodUs));
    callback_(tick);
    next += periodUs;
    const std::int64_t now = steadyUs();
    // After an overrun the schedule restarts one period from now instead of firing back to back.
    if (next <= now) next = now + periodUs;
  }
}

}  // namespace pexon::standin
