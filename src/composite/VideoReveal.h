#pragma once
// Covers the moment before a video (or capture) layer has its first picture: a soft shimmering
// placeholder ("ghost") that appears after a short delay, and the fade of the real picture once
// it arrives. Thread-safe: every transition happens at most once whatever the interleaving.
// Times are steady-clock nanoseconds.
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <opencv2/core/mat.hpp>

class VideoReveal {
 public:
  static constexpr int64_t kUnset = std::numeric_limits<int64_t>::min();
  static constexpr int64_t kGhostDelayNs = 200'000'000;
  static constexpr int64_t kFadeNs = 250'000'000;
  static constexpr int64_t kDeadlineNs = 10'000'000'000;
  static constexpr int64_t kShimmerPeriodNs = 1'500'000'000;

  enum State : int32_t { kWaiting = 0, kFrameArrived = 1, kAbandoned = 2 };

  struct Look {
    float ghost = 0.0f;
    float reveal = 0.0f;
    float phase = 0.0f;
  };

  VideoReveal(int64_t startNs, const std::string& fileExtension, bool reportsTelemetry);
  VideoReveal(const VideoReveal&) = delete;
  VideoReveal& operator=(const VideoReveal&) = delete;

  static std::shared_ptr<VideoReveal> Waiting(int64_t nowNs, const std::string& fileExtension);
  static std::shared_ptr<VideoReveal> WaitingForCapture(int64_t nowNs);
  // The steady clock in nanoseconds, as reveals count time.
  static int64_t SteadyNowNs();

  void SetDecodeInfo(const std::string& codec, bool cached);
  // The latency of the first frame (ns) when this call delivered it to a waiting reveal.
  std::optional<int64_t> FrameArrived(int64_t nowNs);
  void StopWaiting(int64_t nowNs);
  bool Abandon(int64_t nowNs);

  bool WaitingForFrame() const { return state_.load(std::memory_order_acquire) == kWaiting; }
  int64_t GhostStartNs() const { return start_ + kGhostDelayNs; }
  int64_t StopNs() const;
  float GhostLevel(int64_t tNs) const;
  Look At(int64_t tNs) const;
  bool Animating(int64_t tNs) const;
  void ReportOutcome(const std::string& outcome, int64_t nowNs) const;

  int64_t startNs() const { return start_; }
  const std::string& operationId() const { return operationId_; }
  const std::string& fileCategory() const { return fileCategory_; }
  State state() const { return State(state_.load(std::memory_order_acquire)); }

 private:
  const int64_t start_;
  const std::string operationId_;
  const std::string fileCategory_;
  const bool reportsTelemetry_;
  mutable std::atomic<bool> reported_{false};
  mutable std::mutex decodeLock_;
  std::string codec_;
  bool cached_ = false;
  std::atomic<int64_t> firstFrame_{kUnset};
  std::atomic<int64_t> stop_{kUnset};
  std::atomic<int32_t> state_{kWaiting};
};

// The waiting placeholder: at most 96 x 96 pixels with the layer's aspect, four equal 8-bit
// channels (alpha included), a dim grey crossed by a soft diagonal band at `phase` (0..1).
cv::Mat RenderVideoGhost(int32_t width, int32_t height, float phase);
