/*
 * Keeps timing state per thread and delivers finished frames and other events to one process-wide
 * sink without locks. Each thread owns a State: BeginFrame resets its frame record, and a Span's
 * destructor folds the span into that record when it closes in the frame it opened in. EndFrame
 * then hands the record over, while every other event goes straight to the sink. CallSink counts
 * calls in flight so that InstallSink can wait for them to finish.
 */
#include "spans/Spans.h"

#include <sched.h>

#include <atomic>
#include <cassert>
#include <chrono>

namespace pexon::perf {
namespace {

std::atomic<Sink*> g_sink{nullptr};
std::atomic<std::uint32_t> g_sink_calls{0};
// Starts at 1, so a tag of 0 marks a thread that has none yet.
std::atomic<std::uint32_t> g_next_thread_tag{1};

struct State {
  std::uint32_t thread_tag = 0;
  std::uint8_t open_spans = 0;
  bool frame_open = false;
  std::uint64_t frame_sequence = 0;  // counts BeginFrame calls on the thread
  std::int64_t previous_begin_ns = 0;
  FrameSample frame{};
};

// Constant-initialised, so reaching it costs no guard check.
thread_local State t_state;

std::uint32_t TagOf(State& s) {
  if (s.thread_tag == 0) s.thread_tag = g_next_thread_tag.fetch_add(1);
  return s.thread_tag;
}

// Counts the call in progress so InstallSink can wait until nobody is inside an old sink.
template <typename Deliver>
inline void CallSink(Deliver&& deliver) {
  // The count is raised before the sink is loaded, so a caller that can still see the old sink is
  // already counted when InstallSink waits.
  g_sink_calls.fetch_add(1);
  if (Sink* sink = g_sink.load()) deliver(*sink);
  g_sink_calls.fetch_sub(1);
}

}  // namespace

std::string_view TrackName(SpanTrack track) {
  switch (track) {
    case SpanTrack::Frame:
      return "frame";
    case SpanTrack::Worker:
      return "worker";
    case SpanTrack::Gpu:
      return "gpu";
    case SpanTrack::Latency:
      return "latency";
  }
  return "frame";
}

std::string_view FrameKindName(FrameKind kind) {
  switch (kind) {
    case FrameKind::Held:
      return "held";
    case FrameKind::Skipped:
      return "skipped";
    default:
      return "new";
  }
}

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::uint32_t ThreadTag() { return TagOf(t_state); }

void InstallSink(Sink* sink) {
  g_sink.exchange(sink);
  while (g_sink_calls.load() != 0) sched_yield();
}

void BeginFrame(std::uint64_t frameId, std::int64_t beginNs, FramePacing pacing) {
  assert(static_cast<std::size_t>(pacing.late_by) < kLateByCount);
  State& s = t_state;
  FrameSample& f = s.frame;
  f.frame_id = frameId;
  f.begin_ns = beginNs;
  f.end_ns = beginNs;
  // Zero for the thread's first frame; otherwise, for example, begins at 1,000,000 and then
  // 17,666,667 give an interval of 16,666,667.
  f.interval_ns = s.previous_begin_ns > 0 ? beginNs - s.previous_begin_ns : 0;
  f.accounted_ns = 0;
  f.span_total_ns.fill(0);
  f.span_count.fill(0);
  f.event_count = 0;
  f.dropped_events = 0;
  f.pacing = pacing;
  s.previous_begin_ns = beginNs;
  s.frame_open = true;
  // A new sequence number keeps spans opened in an earlier frame from folding into this one.
  ++s.frame_sequence;
}

void EndFrame(FrameKind kind, double targetFps, std::int64_t endNs) {
  State& s = t_state;
  if (!s.frame_open) return;
  s.frame_open = false;
  s.frame.kind = kind;
  s.frame.target_fps = targetFps;
  s.frame.end_ns = endNs;
  CallSink([&s](Sink& sink) { sink.OnFrame(s.frame); });
}

std::uint64_t CurrentFrameId() {
  const State& s = t_state;
  return s.frame_open ? s.frame.frame_id : 0;
}

void RecordGpu(SpanId id, std::uint64_t frameId, std::int64_t startNs, std::int64_t durationNs) {
  assert(SpanIndex(id) < kSpanCount);
  const SpanEvent event{id, 0, TagOf(t_state), frameId, startNs, durationNs};
  CallSink([&event](Sink& sink) { sink.OnGpuSpan(event); });
}

void RecordLatency(SpanId id, std::int64_t startNs, std::int64_t value) {
  assert(SpanIndex(id) < kSpanCount);
  const SpanEvent event{id, 0, TagOf(t_state), 0, startNs, value};
  CallSink([&event](Sink& sink) { sink.OnWorkerSpan(event); });
}

Span::Span(SpanId id) : id_(id) {
  assert(SpanIndex(id) < kSpanCount);
  State& s = t_state;
  ++s.open_spans;
  // The sequence is at least 1 once BeginFrame has run, so 0 never matches an open frame.
  sequence_ = s.frame_open ? s.frame_sequence : 0;
  start_ns_ = NowNs();
}

Span::~Span() {
  const std::int64_t now = NowNs();
  State& s = t_state;
  const std::uint8_t depth = s.open_spans;
  --s.open_spans;

  SpanEvent event{id_, depth, TagOf(s), 0, start_ns_, now - start_ns_};
  // Only a span opened and closed within the same frame is folded in; others go to the sink at
  // once with a frame id of 0.
  if (s.frame_open && sequence_ == s.frame_sequence) {
    FrameSample& f = s.frame;
    const std::size_t index = SpanIndex(id_);
    event.frame_id = f.frame_id;
    f.span_total_ns[index] += event.duration_ns;
    ++f.span_count[index];
    // Only outermost spans add to accounted_ns, so nested time is not counted twice.
    if (depth == 1) f.accounted_ns += event.duration_ns;
    if (f.event_count < kMaxFrameEvents) {
      f.events[f.event_count++] = event;
    } else {
      // Beyond 48 events the totals still grow; only the event itself is lost, and it is counted.
      ++f.dropped_events;
    }
    return;
  }
  CallSink([&event](Sink& sink) { sink.OnWorkerSpan(event); });
}

}  // namespace pexon::perf
