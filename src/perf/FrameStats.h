#pragma once
// Statistics of frames and spans: fixed-size duration histograms with percentiles, the aggregate
// of a window of frames, and the slow frames kept for inspection (a ring of the most recent and
// the worst few of a window). Plain values with fixed capacity: nothing allocates after
// construction (except Newest and Sorted, which return vectors) and nothing locks; the monitor
// serialises access. Durations are signed nanoseconds.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "spans/Spans.h"

namespace pexon::perf {

inline constexpr std::size_t kHistogramBuckets = 432;

// Log-linear buckets: 16 linear buckets of 64 ns below 1024 ns, then 16 sub-buckets per power of
// two up to 2^36 ns; bucket 431 also takes everything above.
struct DurationHistogram {
  std::array<std::uint32_t, kHistogramBuckets> counts{};
  std::uint64_t count = 0;
  std::int64_t sum_ns = 0;  // negatives are counted as 0
  std::int64_t min_ns = 0;  // min_ns and max_ns mean something only while count is not 0
  std::int64_t max_ns = 0;

  static std::size_t BucketOf(std::int64_t ns);
  static std::int64_t BucketLowNs(std::size_t bucket);   // inclusive
  static std::int64_t BucketHighNs(std::size_t bucket);  // exclusive

  void Add(std::int64_t ns);
  void Merge(const DurationHistogram& other);
  void Reset();
  double MeanNs() const;
  // The midpoint of the bucket holding the q-th sample, kept within [min_ns, max_ns]; 0 when empty.
  std::int64_t PercentileNs(double q) const;
};

// The summary of one histogram; every value but count in milliseconds. All 0 when empty.
struct Stat {
  std::uint64_t count = 0;
  double mean_ms = 0.0;
  double p50_ms = 0.0;
  double p95_ms = 0.0;
  double p99_ms = 0.0;
  double max_ms = 0.0;
};

Stat StatOf(const DurationHistogram& histogram);

// 1e9 / fps, truncated; 0 when fps is not above 0.
std::int64_t BudgetNs(double fps);
// The interval since the previous frame exceeds 1.25 budgets.
bool IsLate(const FrameSample& frame);
// Late, or the frame's work exceeds its budget.
bool IsSlow(const FrameSample& frame);

inline constexpr std::size_t kFrameKindCount = 3;

// The aggregate of a window of frames and spans. A zero-filled value is empty.
struct WindowStats {
  std::uint64_t frames = 0;
  std::array<std::uint64_t, kFrameKindCount> frames_by_kind{};  // new, held, skipped
  std::uint64_t late_frames = 0;
  std::array<std::uint64_t, kLateByCount> late_by{};  // other, work, camera, wake
  double target_fps = 0.0;          // of the frame with the latest end
  std::int64_t latest_end_ns = 0;
  DurationHistogram work;           // end minus begin
  DurationHistogram interval;       // intervals above 0
  DurationHistogram unaccounted;    // work outside outermost spans, at least 0
  DurationHistogram wake_late;      // wake lateness of paced frames (0 and above)
  std::array<DurationHistogram, kSpanCount> spans;

  void AddFrame(const FrameSample& frame);
  void AddSpan(const SpanEvent& event);
  void Merge(const WindowStats& other);
  void Reset();
  bool AnyGpuSpan() const;
};

// Most frame time lies in no span: the unaccounted median exceeds both 15 % of the work median
// and 2 ms.
bool UnaccountedHigh(const WindowStats& stats);

inline constexpr std::size_t kMaxSlowFrameGpu = 8;

struct SlowFrameGpu {
  SpanId id = SpanId::MessagePump;
  std::int64_t duration_ns = 0;
};

// A frame kept for inspection, with the GPU spans of its work that came back.
struct SlowFrame : FrameSample {
  std::array<SlowFrameGpu, kMaxSlowFrameGpu> gpu{};
  std::uint8_t gpu_count = 0;

  SlowFrame() = default;
  explicit SlowFrame(const FrameSample& sample) : FrameSample(sample) {}

  // The larger of the frame's work and its interval.
  std::int64_t SeverityNs() const;
  // Attaches a GPU span of this frame (a non-zero matching frame id) while fewer than 8 are held.
  void AttachGpu(const SpanEvent& event);
};

inline constexpr std::size_t kSlowFrameRingSize = 64;

// The 64 most recent slow frames.
struct SlowFrameRing {
  std::array<SlowFrame, kSlowFrameRingSize> slots{};
  std::uint64_t next = 0;
  std::uint64_t count = 0;

  void Push(const FrameSample& frame);
  // Attaches to the newest held frame with the event's frame id.
  void AttachGpu(const SpanEvent& event);
  std::vector<SlowFrame> Newest(std::uint64_t n) const;
};

inline constexpr std::size_t kWorstFrames = 3;

// The three most severe slow frames offered.
struct WorstFrames {
  std::array<SlowFrame, kWorstFrames> slots{};
  std::uint64_t count = 0;

  void Offer(const FrameSample& frame);
  void AttachGpu(const SpanEvent& event);
  // Most severe first.
  std::vector<SlowFrame> Sorted() const;
};

}  // namespace pexon::perf
