/*
 * Tracks one layer's wait for its first picture through three atomic times (start, first frame,
 * stop) and a state that leaves kWaiting only once. SetOnce lets only the first writer set a time,
 * and FrameArrived and Abandon race to move the state out of kWaiting. The outcome telemetry is
 * sent at most once, guarded by reported_. At, GhostLevel and Animating derive the placeholder's
 * and the picture's levels from these times alone, and RenderVideoGhost draws the placeholder
 * picture for a given phase.
 */
#include "composite/VideoReveal.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "telemetry/FileCategory.h"
#include "telemetry/Submit.h"
#include "telemetry/UniqueId.h"

namespace {

constexpr const char* kMeasurement = "video_first_frame";

// Cubic ease-out: x = 0.5 gives 1 - 0.5^3 = 0.875.
double EaseOut(double x) {
  x = std::clamp(x, 0.0, 1.0);
  const double r = 1.0 - x;
  return 1.0 - r * r * r;
}

// Succeeds only while the field is still kUnset; every later call returns false.
bool SetOnce(std::atomic<int64_t>& field, int64_t value) {
  int64_t expected = VideoReveal::kUnset;
  return field.compare_exchange_strong(expected, value, std::memory_order_acq_rel);
}

}  // namespace

VideoReveal::VideoReveal(int64_t startNs, const std::string& fileExtension, bool reportsTelemetry)
    : start_(startNs),
      operationId_(pexon::benchmark::UniqueId()),
      fileCategory_(pexon::telemetry::FileCategory(fileExtension)),
      reportsTelemetry_(reportsTelemetry) {
  // The first submission opens the measurement; its outcome follows through ReportOutcome. Capture
  // reveals report nothing.
  if (reportsTelemetry_) {
    pexon::telemetry::Submit({{"measurement", kMeasurement},
                              {"operation_id", operationId_},
                              {"dimensions", {{"file_extension", fileCategory_}}}});
  }
}

std::shared_ptr<VideoReveal> VideoReveal::Waiting(int64_t nowNs, const std::string& fileExtension) {
  return std::make_shared<VideoReveal>(nowNs, fileExtension, true);
}

std::shared_ptr<VideoReveal> VideoReveal::WaitingForCapture(int64_t nowNs) {
  return std::make_shared<VideoReveal>(nowNs, "unknown", false);
}

int64_t VideoReveal::SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void VideoReveal::SetDecodeInfo(const std::string& codec, bool cached) {
  std::lock_guard lock(decodeLock_);
  codec_ = codec;
  cached_ = cached;
}

std::optional<int64_t> VideoReveal::FrameArrived(int64_t nowNs) {
  // The first frame is recorded even after an abandon, so At still fades it in, but only a frame
  // that ends the waiting state returns a latency.
  if (!SetOnce(firstFrame_, nowNs)) return std::nullopt;
  int32_t expected = kWaiting;
  if (!state_.compare_exchange_strong(expected, kFrameArrived, std::memory_order_acq_rel)) return std::nullopt;
  ReportOutcome("success", nowNs);
  return std::max<int64_t>(0, nowNs - start_);
}

void VideoReveal::StopWaiting(int64_t nowNs) {
  // Only the first stop time counts. The failure report does nothing once an outcome has been
  // reported.
  SetOnce(stop_, nowNs);
  ReportOutcome("failure", nowNs);
}

bool VideoReveal::Abandon(int64_t nowNs) {
  int32_t expected = kWaiting;
  if (!state_.compare_exchange_strong(expected, kAbandoned, std::memory_order_acq_rel)) return false;
  ReportOutcome("cancelled", nowNs);
  StopWaiting(nowNs);  // its "failure" finds the outcome already reported
  return true;
}

int64_t VideoReveal::StopNs() const {
  const int64_t deadline = start_ + kDeadlineNs;
  const int64_t stop = stop_.load(std::memory_order_acquire);
  // The ghost stops at the earlier of the stop time and start + 10 s.
  return stop == kUnset ? deadline : std::min(stop, deadline);
}

float VideoReveal::GhostLevel(int64_t tNs) const {
  const int64_t end = StopNs();
  // Appearance eases in over 250 ms from ghost start and freezes at the stop time. With a stop 300
  // ms after start, x = 0.4 and appear = 1 - 0.6^3 = 0.784; 125 ms after the stop, vanish = 0.5^3
  // = 0.125, giving a level of about 0.098.
  const double x = double(std::min(end, tNs) - GhostStartNs()) / double(kFadeNs);
  const double appear = x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : EaseOut(x));
  const double y = double(tNs - end) / double(kFadeNs);
  double vanish = 1.0;
  if (y > 1.0) {
    vanish = 0.0;
  } else if (y >= 0.0) {
    const double r = 1.0 - y;
    vanish = r * r * r;
  }
  return float(appear * vanish);
}

VideoReveal::Look VideoReveal::At(int64_t tNs) const {
  Look look;
  const int64_t first = firstFrame_.load(std::memory_order_acquire);
  if (first == kUnset) {
    look.reveal = 0.0f;
  } else if (first - start_ <= kGhostDelayNs) {
    look.reveal = 1.0f;
  } else {
    look.reveal = float(EaseOut(double(tNs - first) / double(kFadeNs)));
  }
  // The ghost fades out as the picture fades in.
  look.ghost = GhostLevel(tNs) * (1.0f - look.reveal);
  if (look.ghost > 0.0f) {
    // Phase counts from ghost start and is wrapped into [0, period) even for times before it.
    int64_t since = (tNs - start_ - kGhostDelayNs) % kShimmerPeriodNs;
    if (since < 0) since += kShimmerPeriodNs;
    look.phase = float(double(since) / double(kShimmerPeriodNs));
  }
  return look;
}

bool VideoReveal::Animating(int64_t tNs) const {
  const int64_t first = firstFrame_.load(std::memory_order_acquire);
  // After a first frame only a fade-in still running animates, and a frame within the ghost delay
  // has none.
  if (first != kUnset) return first - start_ > kGhostDelayNs && tNs - first < kFadeNs;
  const int64_t end = StopNs();
  if (tNs < end) return true;
  // After the stop, the vanish fade animates only when the ghost had begun to appear.
  return end > start_ + kGhostDelayNs && tNs - end < kFadeNs;
}

void VideoReveal::ReportOutcome(const std::string& outcome, int64_t nowNs) const {
  // exchange lets exactly one caller report.
  if (!reportsTelemetry_ || reported_.exchange(true, std::memory_order_acq_rel)) return;
  const int64_t elapsed = std::max<int64_t>(0, nowNs - start_);
  // Elapsed time is reported in milliseconds; ghost_shown is true when it exceeds the 200 ms
  // delay.
  nlohmann::json dimensions = {{"file_extension", fileCategory_}, {"ghost_shown", elapsed > kGhostDelayNs}};
  {
    std::lock_guard lock(decodeLock_);
    dimensions["cached"] = cached_;
    if (!codec_.empty()) dimensions["codec"] = codec_;
  }
  pexon::telemetry::Record(kMeasurement, operationId_, outcome, double(elapsed) / 1'000'000.0,
                           nlohmann::json::object(), std::move(dimensions));
}

cv::Mat RenderVideoGhost(int32_t width, int32_t height, float phase) {
  const int32_t w = width < 2 ? 1 : width;
  const int32_t h = height < 2 ? 1 : height;
  int32_t columns = 96, rows = 96;
  // The longer side gets 96 samples and the other scales with the aspect: 1920 x 1080 gives 96
  // columns and 1080 * 96 / 1920 = 54 rows.
  if (h > w) columns = int32_t(int64_t(w) * 96 / h);
  if (width > h) rows = int32_t(int64_t(h) * 96 / w);
  if (columns < 3) columns = 2;
  if (rows < 3) rows = 2;
  // Uses the fractional part of phase, so the band centre runs from -0.32 to about 1.67 and sweeps
  // fully across and off the picture.
  const double shift = (double(phase) - std::floor(double(phase))) * 1.99 - 0.32;
  cv::Mat picture(rows, columns, CV_8UC4);
  for (int32_t i = 0; i < rows; ++i) {
    uint8_t* row = picture.ptr<uint8_t>(i);
    const double v = (i + 0.5) / rows;
    for (int32_t j = 0; j < columns; ++j) {
      const double u = (j + 0.5) / columns;
      const double g = (0.35 * v + u - shift) / 0.16;
      // A Gaussian band of width 0.16 over a base of 0.09, so levels run from 23 up to 51.
      const long level = std::lround(255.0 * (0.09 + 0.11 * std::exp(-g * g)));
      const uint8_t value = uint8_t(level & 0xFF);
      row[4 * j] = row[4 * j + 1] = row[4 * j + 2] = row[4 * j + 3] = value;
    }
  }
  return picture;
}
