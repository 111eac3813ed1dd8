// Histograms and percentiles, the late and slow rules, window aggregates and the slow frames kept.
#include <gtest/gtest.h>

#include <cstdint>

#include "perf/FrameStats.h"

using namespace pexon::perf;

namespace {

// All times in these tests are nanoseconds.
constexpr std::int64_t kMs = 1'000'000;

// Work is end minus begin; interval is the separate spacing value that the late rule reads, and
// fps is the target rate the budget comes from.
FrameSample Frame(std::uint64_t id, std::int64_t begin, std::int64_t work, std::int64_t interval, double fps = 30.0) {
  FrameSample f;
  f.frame_id = id;
  f.begin_ns = begin;
  f.end_ns = begin + work;
  f.interval_ns = interval;
  f.target_fps = fps;
  return f;
}

// Only the id, frame and duration are set, which is all that span counting and GPU attachment read
// here.
SpanEvent Gpu(std::uint64_t frameId, std::int64_t duration, SpanId id = SpanId::GpuComposite) {
  SpanEvent e;
  e.id = id;
  e.frame_id = frameId;
  e.duration_ns = duration;
  return e;
}

}  // namespace

// The cases imply one bucket below 64 ns, 64-ns steps up to 1024, then 16 sub-buckets per
// doubling: 1024 to 1087 is bucket 16, 2048 opens bucket 32 with 128-ns width, and everything from
// 2^36 - 1 up lands in the last bucket 431.
TEST(DurationHistogram, BucketBoundaries) {
  const std::pair<std::int64_t, std::size_t> cases[] = {
      {0, 0},     {-5, 0},    {63, 0},    {64, 1},    {1023, 15},
      {1024, 16}, {1087, 16}, {1088, 17}, {2047, 31}, {2048, 32},
      {(std::int64_t{1} << 36) - 1, 431}, {std::int64_t{1} << 36, 431}, {INT64_MAX, 431}};
  for (const auto& [ns, bucket] : cases) EXPECT_EQ(DurationHistogram::BucketOf(ns), bucket) << ns;

  // Every bucket must map its own low bound to itself and be half-open, its high bound equal to
  // the next low, so no value falls between buckets.
  for (std::size_t i = 0; i < kHistogramBuckets; ++i) {
    ASSERT_EQ(DurationHistogram::BucketOf(DurationHistogram::BucketLowNs(i)), i) << i;
    if (i + 1 < kHistogramBuckets) {
      ASSERT_EQ(DurationHistogram::BucketHighNs(i), DurationHistogram::BucketLowNs(i + 1)) << i;
      ASSERT_EQ(DurationHistogram::BucketOf(DurationHistogram::BucketHighNs(i) - 1), i) << i;
    }
  }
}

// A percentile is the midpoint of the bucket holding the ranked sample, clamped to the recorded
// min and max, so a single sample returns itself for every quantile.
TEST(DurationHistogram, PercentilesAreClampedBucketMidpoints) {
  DurationHistogram one;
  one.Add(1000);
  for (double q : {0.0, 0.5, 0.99, 1.0}) EXPECT_EQ(one.PercentileNs(q), 1000) << q;

  DurationHistogram two;
  two.Add(1 * kMs);
  two.Add(3 * kMs);
  // 1 ms lies in the 983 040 to 1 015 808 bucket whose midpoint 999 424 is below the minimum, so
  // the clamp returns exactly 1 ms.
  EXPECT_EQ(two.PercentileNs(0.5), 1'000'000);
  // 3 ms lies in the 2 883 584 to 3 014 656 bucket; its midpoint 2 949 120 is inside the min and
  // max, so it is returned unclamped.
  EXPECT_EQ(two.PercentileNs(0.95), 2'949'120);
  // The mean comes from the exact sum, not from the buckets.
  EXPECT_DOUBLE_EQ(two.MeanNs(), 2'000'000.0);

  DurationHistogram tail;
  for (int i = 0; i < 99; ++i) tail.Add(16 * kMs);
  tail.Add(50 * kMs);
  // The 99th of 100 samples is still a 16 ms one; that bucket's midpoint 15 990 784 is clamped up
  // to the 16 ms minimum, while max_ms keeps the exact 50.
  EXPECT_EQ(tail.PercentileNs(0.99), 16'000'000);
  const Stat stat = StatOf(tail);
  EXPECT_EQ(stat.count, 100u);
  EXPECT_DOUBLE_EQ(stat.max_ms, 50.0);
  EXPECT_DOUBLE_EQ(stat.p99_ms, 16.0);

  // An empty histogram reports zeros rather than dividing by a zero count.
  const Stat empty = StatOf(DurationHistogram{});
  EXPECT_EQ(empty.count, 0u);
  EXPECT_EQ(empty.p50_ms, 0.0);
  EXPECT_EQ(DurationHistogram{}.PercentileNs(0.5), 0);
}

// A negative sample is stored as 0 in min and sum; merging an empty histogram adds nothing and
// must not disturb the min and max of later merges.
TEST(DurationHistogram, NegativesCountAsZeroAndMergeKeepsExtremes) {
  DurationHistogram a;
  a.Add(-7);
  EXPECT_EQ(a.min_ns, 0);
  EXPECT_EQ(a.sum_ns, 0);
  DurationHistogram b;
  b.Add(5 * kMs);
  DurationHistogram merged;
  merged.Merge(DurationHistogram{});
  EXPECT_EQ(merged.count, 0u);
  merged.Merge(b);
  merged.Merge(a);
  EXPECT_EQ(merged.count, 2u);
  EXPECT_EQ(merged.min_ns, 0);
  EXPECT_EQ(merged.max_ns, 5 * kMs);
  // The top quantile is clamped to the exact max.
  EXPECT_EQ(merged.PercentileNs(1.0), 5 * kMs);
}

// The budget is one second over the rate, truncated: 33 333 333 ns at 30 fps, and 0 for no rate.
TEST(FrameRules, LateAndSlowAtThirtyFramesPerSecond) {
  EXPECT_EQ(BudgetNs(30.0), 33'333'333);
  EXPECT_EQ(BudgetNs(0.0), 0);
  struct Case {
    std::int64_t work;
    std::int64_t interval;
    double fps;
    bool late;
    bool slow;
  };
  // A frame is late when its interval exceeds 1.25 budgets, and slow when it is late or its work
  // exceeds one budget; work equal to the budget is not slow.
  const Case cases[] = {
      {10 * kMs, 41'666'666, 30.0, false, false},  // 1.25 budgets is 41 666 666.25
      {10 * kMs, 41'666'667, 30.0, true, true},
      {33'333'334, 33 * kMs, 30.0, false, true},   // work over budget: slow, not late
      {33'333'333, 0, 30.0, false, false},
      {500 * kMs, 500 * kMs, 0.0, false, false},   // no target rate: never late or slow
      {500 * kMs, 500 * kMs, -1.0, false, false},
  };
  for (const auto& c : cases) {
    const FrameSample f = Frame(1, 0, c.work, c.interval, c.fps);
    EXPECT_EQ(IsLate(f), c.late) << c.work << " " << c.interval << " " << c.fps;
    EXPECT_EQ(IsSlow(f), c.slow) << c.work << " " << c.interval << " " << c.fps;
  }
}

// One Held frame, one with an out-of-range kind, spans summed per frame, then a merge and a reset.
TEST(WindowStats, CountsFramesKindsCausesAndSpans) {
  auto stats = std::make_unique<WindowStats>();
  FrameSample late = Frame(1, 100 * kMs, 5 * kMs, 50 * kMs);
  late.kind = FrameKind::Held;
  late.pacing.late_by = LateBy::Camera;
  late.pacing.wake_late_ns = 2 * kMs;
  late.accounted_ns = 1 * kMs;
  late.span_count[SpanIndex(SpanId::Composite)] = 3;
  late.span_total_ns[SpanIndex(SpanId::Composite)] = 3 * kMs;
  stats->AddFrame(late);

  FrameSample odd = Frame(2, 0, 1 * kMs, 0, 60.0);  // ends earlier: target rate stays 30
  odd.kind = static_cast<FrameKind>(7);
  stats->AddFrame(odd);

  EXPECT_EQ(stats->frames, 2u);
  // The out-of-range kind 7 lands in none of the first three kind counters.
  EXPECT_EQ(stats->frames_by_kind[0] + stats->frames_by_kind[1] + stats->frames_by_kind[2], 1u);
  EXPECT_EQ(stats->frames_by_kind[1], 1u);
  EXPECT_EQ(stats->late_frames, 1u);
  // Camera is the third late cause, index 2.
  EXPECT_EQ(stats->late_by[2], 1u);
  // The target rate follows the frame that ends last, not the one added last: the 60 fps frame
  // ends at 1 ms, before the 105 ms end of the first.
  EXPECT_EQ(stats->target_fps, 30.0);
  EXPECT_EQ(stats->interval.count, 1u);  // the zero interval is left out
  EXPECT_EQ(stats->wake_late.count, 1u);  // -1: not paced by a sleep
  // Unaccounted time is work minus accounted time: 5 ms - 1 ms = 4 ms.
  EXPECT_EQ(stats->unaccounted.max_ns, 4 * kMs);
  // A frame-track span gives one sample per frame: the sum of its occurrences.
  EXPECT_EQ(stats->spans[SpanIndex(SpanId::Composite)].count, 1u);
  EXPECT_EQ(stats->spans[SpanIndex(SpanId::Composite)].max_ns, 3 * kMs);
  EXPECT_FALSE(stats->AnyGpuSpan());
  stats->AddSpan(Gpu(1, 2 * kMs));
  EXPECT_TRUE(stats->AnyGpuSpan());

  auto other = std::make_unique<WindowStats>();
  other->AddFrame(Frame(3, 200 * kMs, 1 * kMs, 0, 60.0));
  // The merged frame ends at 201 ms, after every frame of stats, so its 60 fps becomes the target.
  stats->Merge(*other);
  EXPECT_EQ(stats->frames, 3u);
  EXPECT_EQ(stats->target_fps, 60.0);
  stats->Reset();
  EXPECT_EQ(stats->frames, 0u);
  EXPECT_EQ(stats->work.count, 0u);
  EXPECT_FALSE(stats->AnyGpuSpan());
}

// Each pair sits just below and just above a limit: at 10 ms of work the absolute limit decides
// between 2 and 2.2 ms, at 20 ms the share of work decides between 3 and 3.3 ms, though both
// exceed 2.2 ms.
TEST(WindowStats, UnaccountedHighNeedsBothLimits) {
  struct Case {
    std::int64_t work;
    std::int64_t unaccounted;
    bool high;
  };
  const Case cases[] = {
      {10 * kMs, 2 * kMs, false},        {10 * kMs, 2'200'000, true},
      {20 * kMs, 3 * kMs, false},        {20 * kMs, 3'300'000, true},
  };
  for (const auto& c : cases) {
    auto stats = std::make_unique<WindowStats>();
    // With a zero interval and work under budget these frames are neither late nor slow, so only
    // the unaccounted rule is tested.
    FrameSample f = Frame(1, 0, c.work, 0);
    f.accounted_ns = c.work - c.unaccounted;
    stats->AddFrame(f);
    EXPECT_EQ(UnaccountedHigh(*stats), c.high) << c.work << " " << c.unaccounted;
  }
  EXPECT_FALSE(UnaccountedHigh(WindowStats{}));
}

// Only slow frames are offered places, at most three are kept, and Sorted returns the most severe
// first.
TEST(SlowFrames, WorstFramesKeepTheThreeMostSevere) {
  WorstFrames worst;
  worst.Offer(Frame(1, 0, 1 * kMs, 0));  // not slow: ignored
  EXPECT_EQ(worst.count, 0u);
  worst.Offer(Frame(2, 0, 40 * kMs, 0));
  worst.Offer(Frame(3, 0, 60 * kMs, 0));
  worst.Offer(Frame(4, 0, 50 * kMs, 0));
  // Frame 5's 40 ms interval ties frame 2's 40 ms of work; a tie does not displace the kept frame.
  worst.Offer(Frame(5, 0, 10 * kMs, 40 * kMs));  // as severe as the least: dropped
  std::vector<std::uint64_t> ids;
  for (const auto& f : worst.Sorted()) ids.push_back(f.frame_id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{3, 4, 2}));

  worst.Offer(Frame(6, 0, 10 * kMs, 45 * kMs));  // more severe than frame 2: replaces it
  ids.clear();
  for (const auto& f : worst.Sorted()) ids.push_back(f.frame_id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{3, 4, 6}));

  // GPU spans attach by frame id and each kept frame holds at most eight; id 0 matches none.
  for (int i = 0; i < 9; ++i) worst.AttachGpu(Gpu(4, i));
  worst.AttachGpu(Gpu(0, 1));
  for (const auto& f : worst.Sorted()) EXPECT_EQ(f.gpu_count, f.frame_id == 4 ? 8 : 0) << f.frame_id;
}

// The ring overwrites its oldest entry: 71 pushes keep the last 64, so the oldest left is frame 8,
// and Newest returns newest first up to its limit.
TEST(SlowFrames, RingKeepsTheNewestSixtyFour) {
  auto ring = std::make_unique<SlowFrameRing>();
  for (std::uint64_t id = 1; id <= 70; ++id) ring->Push(Frame(id, 0, 50 * kMs, 0));
  ring->Push(Frame(70, 0, 50 * kMs, 0));  // the same frame id twice: only the newest gets GPU spans
  // With duplicate frame ids, the span attaches to the newest entry only; frame 1 was overwritten,
  // so its span finds nothing.
  ring->AttachGpu(Gpu(70, 3 * kMs));
  ring->AttachGpu(Gpu(1, 3 * kMs));  // overwritten long ago

  const auto newest = ring->Newest(100);
  ASSERT_EQ(newest.size(), 64u);
  EXPECT_EQ(newest[0].frame_id, 70u);
  EXPECT_EQ(newest[0].gpu_count, 1);
  EXPECT_EQ(newest[0].gpu[0].duration_ns, 3 * kMs);
  EXPECT_EQ(newest[1].frame_id, 70u);
  EXPECT_EQ(newest[1].gpu_count, 0);
  EXPECT_EQ(newest[2].frame_id, 69u);
  EXPECT_EQ(newest.back().frame_id, 8u);
  EXPECT_EQ(ring->Newest(2).size(), 2u);
}
