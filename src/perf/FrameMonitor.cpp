/*
 * Feeds each frame and span, under one mutex, into a 122-slot per-second ring, the active
 * captures, the slow-frame ring and the open report window. GPU spans that arrive before their
 * frame wait in a small buffer until that frame id is seen. A window opens on the first frame
 * after the previous close. It queues a Begin job once it spans 5 s, if a spare record exists. It
 * closes at 60 s, or on SetRecording or Shutdown, handing its record to the job queue and taking a
 * spare as current. The report thread pops jobs, calls the reporter without the lock and returns
 * each closed record to the free list, so the three records cover one filling window and up to two
 * in reporting.
 */
#include "perf/FrameMonitor.h"

#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "logging/Log.h"
#include "platform/SignalStack.h"

namespace pexon::perf {
namespace {

// Marks a slot that has never held a second; it is below every real second, so SlotFor's
// older-second test always claims it.
constexpr std::int64_t kEmptySecond = std::numeric_limits<std::int64_t>::min();
// Start value for the earliest begin, above every real time, so any frame's begin replaces it and
// Recent can tell that no frame landed in a second.
constexpr std::int64_t kNoBegin = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kNsPerSecond = 1'000'000'000;

// Floor division, also for negative times.
std::int64_t SecondOf(std::int64_t t) {
  // Example: t = -1 gives s = 0 with remainder -1, so s becomes -1; t = -1 000 000 000 gives -1
  // with remainder 0 and stays -1.
  std::int64_t s = t / kNsPerSecond;
  if (t % kNsPerSecond < 0) --s;
  return s;
}

// Keeps the index in [0, 122) for negative seconds too: second -1 gives ((-1 % 122) + 122) % 122 =
// 121, and second 123 gives 1.
std::size_t SlotIndexOf(std::int64_t second) {
  const auto n = static_cast<std::int64_t>(Monitor::kSecondSlots);
  return static_cast<std::size_t>(((second % n) + n) % n);
}

}  // namespace

// One second of the per-second ring: which second it holds, the earliest begin of the frames
// ending in it, and their statistics.
struct Monitor::SecondSlot {
  std::int64_t second = kEmptySecond;
  std::int64_t earliest_begin_ns = kNoBegin;
  WindowStats stats;
};

Monitor::Monitor(std::unique_ptr<WindowReporter> reporter, std::filesystem::path folder, Clock clock)
    : reporter_(std::move(reporter)), folder_(std::move(folder)), clock_(std::move(clock)) {
  if (!reporter_) throw std::invalid_argument("perf monitor needs a window reporter");
  if (!clock_) throw std::invalid_argument("perf monitor needs a clock");
  // All-zero bytes are an empty WindowStats; a slot's two markers are set by hand.
  static_assert(std::is_aggregate_v<SecondSlot> && std::is_trivially_destructible_v<SecondSlot>);
  // The slots are released by FreeSlots with std::free and no destructor runs, which the
  // trivial-destructibility check above permits.
  seconds_.reset(static_cast<SecondSlot*>(std::calloc(kSecondSlots, sizeof(SecondSlot))));
  if (!seconds_) throw std::bad_alloc();
  // The markers need their sentinels: left at zero, every slot would claim to hold second 0.
  for (std::size_t i = 0; i < kSecondSlots; ++i) {
    seconds_[i].second = kEmptySecond;
    seconds_[i].earliest_begin_ns = kNoBegin;
  }
  for (auto& capture : captures_) {
    capture.id.reserve(24);
    capture.stats = std::make_unique<WindowStats>();
  }
  slow_frames_ = std::make_unique<SlowFrameRing>();
  for (auto& record : records_) record = std::make_unique<WindowRecord>();
  // records_[0] starts as the filling window's record; the other two go on the free list.
  current_ = records_[0].get();
  free_records_.reserve(kWindowRecords);
  // Pushed from index 2 down to 1, so the first close takes records_[1].
  for (std::size_t i = kWindowRecords; i-- > 1;) free_records_.push_back(records_[i].get());
  // Started last, after every structure the thread reads is built.
  report_thread_ = std::thread([this] {
    pexon::platform::EnsureSignalStack();
    RunReports();
  });
}

// Joins the report thread before members are destroyed, so a queued report never reaches a freed
// reporter or record.
Monitor::~Monitor() { Shutdown(); }

void Monitor::FreeSlots::operator()(SecondSlot* slots) const { std::free(slots); }

Monitor::SecondSlot* Monitor::SlotFor(std::int64_t t) {
  const std::int64_t second = SecondOf(t);
  SecondSlot& slot = seconds_[SlotIndexOf(second)];
  // An older second in the slot means the ring has wrapped past it, so the slot is reset and
  // reused for this second.
  if (slot.second == second) return &slot;
  if (slot.second < second) {
    slot.second = second;
    slot.earliest_begin_ns = kNoBegin;
    slot.stats.Reset();
    return &slot;
  }
  // A time older than its slot's second, e.g. a span ending 125 s ago whose slot now holds a later
  // second, is not counted per second.
  return nullptr;
}

void Monitor::OnFrame(const FrameSample& frame) {
  // Notification and logging wait until the lock is released, so neither runs under mutex_.
  bool wakeReporter = false;
  bool logDropped = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Frames are placed by their end, so a frame crossing a second boundary counts in the later
    // second.
    if (SecondSlot* slot = SlotFor(frame.end_ns)) {
      slot->stats.AddFrame(frame);
      if (frame.begin_ns < slot->earliest_begin_ns) slot->earliest_begin_ns = frame.begin_ns;
    }
    for (auto& capture : captures_) {
      if (capture.active && capture.start_ns <= frame.end_ns) capture.stats->AddFrame(frame);
    }
    // Pushed before the early GPU spans are attached below, so spans for this frame find it in the
    // ring.
    if (IsSlow(frame)) slow_frames_->Push(frame);

    // After Shutdown frames still feed the per-second ring, captures and slow frames, but no
    // window is opened or reported.
    if (shut_down_) {
      last_frame_id_ = frame.frame_id;
      AttachEarlyGpuLocked(frame.frame_id);
      return;
    }

    // The record is reused from earlier windows, so every field is reset when the window opens at
    // this frame's begin.
    if (!window_open_) {
      window_open_ = true;
      window_begun_ = false;
      current_->window_id = ++window_counter_;
      current_->recording = recording_;
      current_->start_ns = frame.begin_ns;
      current_->end_ns = frame.begin_ns;
      current_->stats.Reset();
      current_->worst = WorstFrames{};
    }
    current_->stats.AddFrame(frame);
    current_->worst.Offer(frame);
    current_->end_ns = frame.end_ns;
    last_frame_id_ = frame.frame_id;
    AttachEarlyGpuLocked(frame.frame_id);

    // Measured from the first frame's begin to this frame's end: a window starting at 10 s queues
    // Begin at a frame ending at 15 s and closes at one ending at 70 s.
    const std::int64_t elapsed = frame.end_ns - current_->start_ns;
    if (!window_begun_ && elapsed >= kWindowBeginNs) {
      // Only CloseWindowLocked takes spares, and only for a begun window, so the spare seen here
      // is still there when this window closes.
      if (!free_records_.empty()) {
        window_begun_ = true;
        QueueLocked(Job{Job::kBegin, current_->window_id, nullptr});
        wakeReporter = true;
      } else if (!dropped_logged_) {
        dropped_logged_ = true;
        logDropped = true;
      }
    }
    if (elapsed >= kWindowCloseNs) wakeReporter |= CloseWindowLocked(frame.end_ns);
  }
  if (wakeReporter) wake_.notify_one();
  if (logDropped) PEXON_WARN("perf", "a frame window report was dropped: the reporter is behind");
}

void Monitor::OnWorkerSpan(const SpanEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  AddSpanLocked(event);
}

// A span whose frame has not passed OnFrame yet is held for it; with 8 already held, it still
// counts as a span but is never attached to a frame.
void Monitor::OnGpuSpan(const SpanEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  AddSpanLocked(event);
  if (event.frame_id > last_frame_id_) {
    if (early_gpu_count_ < kEarlyGpuEvents) early_gpu_[early_gpu_count_++] = event;
    return;
  }
  AttachGpuLocked(event);
}

void Monitor::AddSpanLocked(const SpanEvent& event) {
  const std::int64_t t = event.start_ns + event.duration_ns;
  if (SecondSlot* slot = SlotFor(t)) slot->stats.AddSpan(event);
  for (auto& capture : captures_) {
    if (capture.active && capture.start_ns <= t) capture.stats->AddSpan(event);
  }
  // Between a close and the next frame no window is open, so spans then count only per second and
  // in captures.
  if (window_open_) current_->stats.AddSpan(event);
}

void Monitor::AttachGpuLocked(const SpanEvent& event) {
  slow_frames_->AttachGpu(event);
  if (window_open_) current_->worst.AttachGpu(event);
}

void Monitor::AttachEarlyGpuLocked(std::uint64_t frameId) {
  std::size_t kept = 0;
  // Compacts the buffer in place: spans of this frame are attached, spans of later frames kept and
  // those of earlier frames dropped; held ids 7, 9, 5 with frame 7 leave only 9.
  for (std::size_t i = 0; i < early_gpu_count_; ++i) {
    const SpanEvent& event = early_gpu_[i];
    if (event.frame_id == frameId) {
      AttachGpuLocked(event);
    } else if (event.frame_id > frameId) {
      early_gpu_[kept++] = event;
    }
  }
  early_gpu_count_ = kept;
}

bool Monitor::CloseWindowLocked(std::int64_t t) {
  if (!window_open_) return false;
  window_open_ = false;
  if (!window_begun_) return false;  // too short to report; its record stays current
  window_begun_ = false;
  // The closing time lies past the last frame's end when SetRecording or Shutdown closes the
  // window.
  if (t > current_->end_ns) current_->end_ns = t;
  QueueLocked(Job{Job::kClosed, current_->window_id, current_});
  // The spare reserved when the window was begun becomes the next current record; the closed one
  // belongs to the report thread until it is pushed back.
  current_ = free_records_.back();
  free_records_.pop_back();
  return true;
}

void Monitor::QueueLocked(Job job) {
  // Ring of 6 jobs: the next free position is (head + count) % 6.
  jobs_[(jobs_head_ + jobs_count_) % kJobSlots] = job;
  ++jobs_count_;
}

void Monitor::SetRecording(bool recording) {
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An unchanged state leaves the open window running.
    if (recording == recording_) return;
    recording_ = recording;
    queued = CloseWindowLocked(clock_());
  }
  if (queued) wake_.notify_one();
}

StatsReport Monitor::Recent(std::int64_t ms) {
  if (ms < 1 || ms > kMaxRecentMs) throw std::invalid_argument("perf summary window is out of range");
  StatsReport report;
  report.stats = std::make_unique<WindowStats>();
  const std::int64_t now = clock_();
  // Example: now at 10.3 s with ms = 1500 gives first = SecondOf(8.8 s) = 8 and last = 10. At the
  // 120 000 ms limit the range spans at most 121 seconds, fewer than the 122 slots, so no two of
  // its seconds share a slot.
  const std::int64_t first = SecondOf(now - ms * 1'000'000);
  const std::int64_t last = SecondOf(now);
  std::int64_t earliest = kNoBegin;
  for (std::int64_t s = first; s <= last; ++s) {
    // The lock is taken per second, so the frame path waits for one merge at a time rather than
    // the whole loop.
    std::lock_guard<std::mutex> lock(mutex_);
    const SecondSlot& slot = seconds_[SlotIndexOf(s)];
    // A slot holding another second was never filled for s or has since been overwritten.
    if (slot.second != s) continue;
    report.stats->Merge(slot.stats);
    if (slot.earliest_begin_ns < earliest) earliest = slot.earliest_begin_ns;
  }
  // The start is the earliest frame begin, but no earlier than the first second's start; with no
  // frames, 10.3 s now and first = 8 give a duration of 2.3 s.
  const std::int64_t firstStart = first * kNsPerSecond;
  const std::int64_t start = earliest == kNoBegin ? firstStart : std::max(earliest, firstStart);
  report.duration_ns = now - start;
  return report;
}

std::string Monitor::StartCapture() {
  std::lock_guard<std::mutex> lock(mutex_);
  Capture* slot = nullptr;
  // A free slot is preferred; otherwise the capture with the smallest sequence, the one started
  // first, is replaced, and its old id no longer stops anything.
  for (auto& capture : captures_) {
    if (!capture.active) {
      slot = &capture;
      break;
    }
  }
  if (slot == nullptr) {
    slot = &captures_[0];
    for (auto& capture : captures_) {
      if (capture.sequence < slot->sequence) slot = &capture;
    }
  }
  ++capture_counter_;
  slot->id = "cap-" + std::to_string(capture_counter_);
  slot->active = true;
  slot->sequence = capture_counter_;
  slot->start_ns = clock_();
  slot->stats->Reset();
  return slot->id;
}

std::optional<StatsReport> Monitor::StopCapture(const std::string& id) {
  // The result is allocated before the lock is taken.
  StatsReport report;
  report.stats = std::make_unique<WindowStats>();
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& capture : captures_) {
    if (!capture.active || capture.id != id) continue;
    capture.active = false;
    *report.stats = *capture.stats;
    report.duration_ns = clock_() - capture.start_ns;
    return report;
  }
  return std::nullopt;
}

SlowFramesReport Monitor::SlowFrames(std::uint32_t n) {
  SlowFramesReport report;
  std::lock_guard<std::mutex> lock(mutex_);
  // Time and frames are read under one lock, so ages computed from now_ns match the frames
  // returned.
  report.now_ns = clock_();
  report.frames = slow_frames_->Newest(n);
  return report;
}

void Monitor::Flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  // report_busy_ covers a job already taken off the queue, so Flush returns only after that
  // reporter call and the record's return.
  idle_.wait(lock, [this] { return jobs_count_ == 0 && !report_busy_; });
}

void Monitor::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_down_) return;
    shut_down_ = true;
    // Queues the open window's Closed only if it was begun; a window under 5 s is discarded.
    CloseWindowLocked(clock_());
    stop_reports_ = true;
  }
  wake_.notify_one();
  // RunReports returns only once the queue is empty, so join waits for the last reports.
  if (report_thread_.joinable()) report_thread_.join();
  idle_.notify_all();
}

void Monitor::RunReports() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // With stop_reports_ set, the loop keeps taking jobs until none are left.
      wake_.wait(lock, [this] { return jobs_count_ != 0 || stop_reports_; });
      if (jobs_count_ == 0) return;  // stopping, and nothing is left
      job = jobs_[jobs_head_];
      jobs_head_ = (jobs_head_ + 1) % kJobSlots;
      --jobs_count_;
      report_busy_ = true;
    }
    // The reporter runs without mutex_, so frames keep flowing during slow reports.
    try {
      // A window's report is complete when its Closed returns; only that re-arms the failure
      // line, so a reporter whose Closed always fails logs once, however its Begin fares.
      if (job.kind == Job::kBegin) {
        reporter_->Begin(job.window_id);
      } else {
        reporter_->Closed(*job.record);
        report_failure_logged_ = false;
      }
    } catch (const std::exception& e) {
      if (!report_failure_logged_) PEXON_ERROR("perf", "a frame window report failed: {}", e.what());
      report_failure_logged_ = true;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The record goes back even when Closed threw, so a failing reporter never uses up the spare
      // records.
      if (job.kind == Job::kClosed) free_records_.push_back(job.record);
      report_busy_ = false;
    }
    idle_.notify_all();
  }
}

}  // namespace pexon::perf
