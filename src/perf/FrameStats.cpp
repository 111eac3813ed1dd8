/*
 * Implements the histogram arithmetic, the judging of frames against their target rate, window
 * aggregation and the choice of slow frames. Every duration goes into a DurationHistogram, whose
 * bucket comes from the value's highest set bit; percentiles are read back as bucket midpoints.
 * WindowStats holds several histograms and merges them field by field. A frame's work and interval
 * are compared with BudgetNs(target_fps), and the slow frames this finds are what SlowFrameRing
 * and WorstFrames keep. GPU spans reach the kept frames later, matched by frame id.
 */
#include "perf/FrameStats.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace pexon::perf {
namespace {

// Below 1024 ns buckets are 64 ns wide; from 2^36 ns on, every value goes to the last bucket.
constexpr std::int64_t kLinearLimitNs = 1024;
constexpr std::int64_t kOverflowNs = std::int64_t{1} << 36;
constexpr std::size_t kLastBucket = kHistogramBuckets - 1;

// Not clamped here; a negative work becomes 0 once added to a histogram.
std::int64_t WorkNs(const FrameSample& frame) { return frame.end_ns - frame.begin_ns; }

}  // namespace

std::size_t DurationHistogram::BucketOf(std::int64_t ns) {
  const std::int64_t v = std::max<std::int64_t>(ns, 0);
  // Linear part, e.g. 700 ns lands in bucket 10.
  if (v < kLinearLimitNs) return static_cast<std::size_t>(v / 64);
  if (v >= kOverflowNs) return kLastBucket;
  // b is the highest set bit, 10 to 35 here, and the four bits below it pick one of 16
  // sub-buckets: 1500 ns has b = 10 and (1500 >> 6) & 15 = 7, so bucket 23, covering [1472, 1536).
  const int b = 63 - std::countl_zero(static_cast<std::uint64_t>(v));
  return static_cast<std::size_t>(16 * (b - 9)) + static_cast<std::size_t>((v >> (b - 4)) & 15);
}

std::int64_t DurationHistogram::BucketLowNs(std::size_t bucket) {
  // Inverse of BucketOf: bucket 23 has power 10 and starts at 1024 + 7 × 64 = 1472; each
  // sub-bucket is 2^(power − 4) wide.
  if (bucket <= 15) return static_cast<std::int64_t>(64 * bucket);
  const int power = static_cast<int>(bucket / 16) + 9;
  return (std::int64_t{1} << power) + static_cast<std::int64_t>(bucket % 16) * (std::int64_t{1} << (power - 4));
}

std::int64_t DurationHistogram::BucketHighNs(std::size_t bucket) {
  // Bucket 431's bound works out to exactly 2^36, though the bucket also holds larger values.
  if (bucket <= 15) return static_cast<std::int64_t>(64 * bucket + 64);
  const int power = static_cast<int>(bucket / 16) + 9;
  return (std::int64_t{1} << power) +
         static_cast<std::int64_t>(bucket % 16 + 1) * (std::int64_t{1} << (power - 4));
}

void DurationHistogram::Add(std::int64_t ns) {
  // Clamped before counts, sum and extremes, so min_ns never drops below 0.
  const std::int64_t v = std::max<std::int64_t>(ns, 0);
  ++counts[BucketOf(v)];
  // The first sample sets both extremes, whose initial 0 means nothing while empty.
  if (count == 0) {
    min_ns = v;
    max_ns = v;
  } else {
    min_ns = std::min(min_ns, v);
    max_ns = std::max(max_ns, v);
  }
  ++count;
  sum_ns += v;
}

void DurationHistogram::Merge(const DurationHistogram& other) {
  // An empty other is skipped so its meaningless 0 extremes cannot lower min_ns.
  if (other.count == 0) return;
  for (std::size_t i = 0; i < kHistogramBuckets; ++i) counts[i] += other.counts[i];
  if (count == 0) {
    min_ns = other.min_ns;
    max_ns = other.max_ns;
  } else {
    min_ns = std::min(min_ns, other.min_ns);
    max_ns = std::max(max_ns, other.max_ns);
  }
  count += other.count;
  sum_ns += other.sum_ns;
}

void DurationHistogram::Reset() { *this = DurationHistogram{}; }

double DurationHistogram::MeanNs() const {
  return count == 0 ? 0.0 : static_cast<double>(sum_ns) / static_cast<double>(count);
}

std::int64_t DurationHistogram::PercentileNs(double q) const {
  if (count == 0) return 0;
  q = std::clamp(q, 0.0, 1.0);
  // The 1-based position of the q-th sample, at least 1: with 10 samples, q = 0.95 gives ceil(9.5)
  // = 10, the largest, and q = 0 gives 1.
  const std::uint64_t rank =
      std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count))));
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < kHistogramBuckets; ++i) {
    running += counts[i];
    if (running >= rank) {
      const std::int64_t low = BucketLowNs(i);
      const std::int64_t mid = low + (BucketHighNs(i) - low) / 2;
      // The midpoint is kept within the observed extremes: bucket 23's midpoint 1504 becomes 1490
      // if the largest sample was 1490.
      return std::clamp(mid, min_ns, max_ns);
    }
  }
  return max_ns;
}

Stat StatOf(const DurationHistogram& h) {
  Stat stat;
  if (h.count == 0) return stat;
  stat.count = h.count;
  stat.mean_ms = static_cast<double>(h.sum_ns) / static_cast<double>(h.count) / 1e6;
  stat.p50_ms = static_cast<double>(h.PercentileNs(0.5)) / 1e6;
  stat.p95_ms = static_cast<double>(h.PercentileNs(0.95)) / 1e6;
  stat.p99_ms = static_cast<double>(h.PercentileNs(0.99)) / 1e6;
  stat.max_ms = static_cast<double>(h.max_ns) / 1e6;
  return stat;
}

// 60 fps gives 16 666 666 ns; a budget of 0 turns off the late and slow checks.
std::int64_t BudgetNs(double fps) { return fps > 0.0 ? static_cast<std::int64_t>(1e9 / fps) : 0; }

bool IsLate(const FrameSample& frame) {
  const std::int64_t budget = BudgetNs(frame.target_fps);
  // At 60 fps an interval above 1.25 × 16 666 666 ns, about 20.8 ms, is late; an interval of 0 or
  // below never is.
  return budget > 0 && frame.interval_ns > 0 &&
         static_cast<double>(frame.interval_ns) > 1.25 * static_cast<double>(budget);
}

bool IsSlow(const FrameSample& frame) {
  const std::int64_t budget = BudgetNs(frame.target_fps);
  // At 60 fps, 17 ms of work is slow even with an on-time interval.
  return budget > 0 && (IsLate(frame) || WorkNs(frame) > budget);
}

void WindowStats::AddFrame(const FrameSample& frame) {
  ++frames;
  const auto kind = static_cast<std::size_t>(frame.kind);
  // A kind beyond the three known ones counts in frames but in no per-kind total.
  if (kind < kFrameKindCount) ++frames_by_kind[kind];
  if (IsLate(frame)) {
    ++late_frames;
    ++late_by[static_cast<std::size_t>(frame.pacing.late_by)];
  }
  // With >=, a frame added later with an equal end supplies target_fps.
  if (frame.end_ns >= latest_end_ns) {
    latest_end_ns = frame.end_ns;
    target_fps = frame.target_fps;
  }
  const std::int64_t work_ns = WorkNs(frame);
  work.Add(work_ns);
  if (frame.interval_ns > 0) interval.Add(frame.interval_ns);
  // Floored at 0: 12 ms of work with 9 ms in spans adds 3 ms.
  unaccounted.Add(std::max<std::int64_t>(0, work_ns - frame.accounted_ns));
  // Negative values are skipped, so only lateness of 0 or more is recorded.
  if (frame.pacing.wake_late_ns >= 0) wake_late.Add(frame.pacing.wake_late_ns);
  for (std::size_t id = 0; id < kSpanCount; ++id) {
    // Each span id present in the frame adds the frame's total for that id as one sample.
    if (frame.span_count[id] != 0) spans[id].Add(frame.span_total_ns[id]);
  }
}

// One sample per event, in the slot SpanIndex gives for its id.
void WindowStats::AddSpan(const SpanEvent& event) { spans[SpanIndex(event.id)].Add(event.duration_ns); }

void WindowStats::Merge(const WindowStats& other) {
  frames += other.frames;
  for (std::size_t i = 0; i < kFrameKindCount; ++i) frames_by_kind[i] += other.frames_by_kind[i];
  late_frames += other.late_frames;
  for (std::size_t i = 0; i < kLateByCount; ++i) late_by[i] += other.late_by[i];
  // Only a side with frames can supply target_fps; on equal ends the merged-in side wins.
  if (other.frames != 0 && other.latest_end_ns >= latest_end_ns) {
    latest_end_ns = other.latest_end_ns;
    target_fps = other.target_fps;
  }
  work.Merge(other.work);
  interval.Merge(other.interval);
  unaccounted.Merge(other.unaccounted);
  wake_late.Merge(other.wake_late);
  for (std::size_t id = 0; id < kSpanCount; ++id) spans[id].Merge(other.spans[id]);
}

void WindowStats::Reset() {
  frames = 0;
  frames_by_kind.fill(0);
  late_frames = 0;
  late_by.fill(0);
  target_fps = 0.0;
  latest_end_ns = 0;
  work.Reset();
  interval.Reset();
  unaccounted.Reset();
  wake_late.Reset();
  for (auto& h : spans) h.Reset();
}

bool WindowStats::AnyGpuSpan() const {
  for (std::size_t id = 0; id < kSpanCount; ++id) {
    if (kSpans[id].track == SpanTrack::Gpu && spans[id].count > 0) return true;
  }
  return false;
}

bool UnaccountedHigh(const WindowStats& stats) {
  if (stats.work.count == 0) return false;
  const double workMedian = static_cast<double>(stats.work.PercentileNs(0.5));
  // A 20 ms work median gives a limit of max(3 ms, 2 ms) = 3 ms, so an unaccounted median of 4 ms
  // is high; with an 8 ms work median the 2 ms floor applies.
  const double limit = std::max(0.15 * workMedian, 2'000'000.0);
  return static_cast<double>(stats.unaccounted.PercentileNs(0.5)) > limit;
}

std::int64_t SlowFrame::SeverityNs() const { return std::max(end_ns - begin_ns, interval_ns); }

void SlowFrame::AttachGpu(const SpanEvent& event) {
  if (event.frame_id == 0 || event.frame_id != frame_id || gpu_count >= kMaxSlowFrameGpu) return;
  gpu[gpu_count++] = SlowFrameGpu{event.id, event.duration_ns};
}

void SlowFrameRing::Push(const FrameSample& frame) {
  SlowFrame& slot = slots[next];
  // Assigns only the FrameSample part, then clears gpu_count so the previous occupant's GPU spans
  // no longer show.
  static_cast<FrameSample&>(slot) = frame;
  slot.gpu_count = 0;
  // next wraps at 64 and count stops at 64, so once the ring is full each push overwrites the
  // oldest.
  next = (next + 1) % kSlowFrameRingSize;
  count = std::min<std::uint64_t>(count + 1, kSlowFrameRingSize);
}

void SlowFrameRing::AttachGpu(const SpanEvent& event) {
  if (event.frame_id == 0) return;
  for (std::uint64_t age = 0; age < count; ++age) {
    // Newest first: with next = 0, age 0 reads slot 63.
    SlowFrame& slot = slots[(next + kSlowFrameRingSize - 1 - age) % kSlowFrameRingSize];
    if (slot.frame_id == event.frame_id) {
      slot.AttachGpu(event);
      return;
    }
  }
}

std::vector<SlowFrame> SlowFrameRing::Newest(std::uint64_t n) const {
  // An n above the held count returns only what is held.
  const std::uint64_t take = std::min(n, count);
  std::vector<SlowFrame> out;
  out.reserve(take);
  for (std::uint64_t age = 0; age < take; ++age) {
    out.push_back(slots[(next + kSlowFrameRingSize - 1 - age) % kSlowFrameRingSize]);
  }
  return out;
}

void WorstFrames::Offer(const FrameSample& frame) {
  if (!IsSlow(frame)) return;
  // The first three slow frames fill the slots; after that a frame replaces the least severe only
  // when strictly more severe, so ties keep the earlier frame.
  if (count < kWorstFrames) {
    SlowFrame& slot = slots[count++];
    static_cast<FrameSample&>(slot) = frame;
    slot.gpu_count = 0;
    return;
  }
  std::size_t least = 0;
  for (std::size_t i = 1; i < kWorstFrames; ++i) {
    if (slots[i].SeverityNs() < slots[least].SeverityNs()) least = i;
  }
  const std::int64_t severity = std::max(frame.end_ns - frame.begin_ns, frame.interval_ns);
  if (slots[least].SeverityNs() < severity) {
    static_cast<FrameSample&>(slots[least]) = frame;
    slots[least].gpu_count = 0;
  }
}

void WorstFrames::AttachGpu(const SpanEvent& event) {
  // Each slot checks the frame id itself, so only a matching frame takes the span.
  for (std::uint64_t i = 0; i < count; ++i) slots[i].AttachGpu(event);
}

std::vector<SlowFrame> WorstFrames::Sorted() const {
  std::vector<SlowFrame> out(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(count));
  // Stable, so equal severities keep their slot order.
  std::stable_sort(out.begin(), out.end(),
                   [](const SlowFrame& a, const SlowFrame& b) { return a.SeverityNs() > b.SeverityNs(); });
  return out;
}

}  // namespace pexon::perf
