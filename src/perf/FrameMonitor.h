#pragma once
// The engine's performance sink. It receives every finished frame record and every span event
// that left its frame, and keeps four views of them: per-second statistics of the last two
// minutes (merged on demand into a summary), up to four named captures, a ring of the 64 most
// recent slow frames, and consecutive report windows of 5 to 60 seconds that a background report
// thread hands to a window reporter.
//
// Everything is allocated in the constructor. The frame path never allocates, never waits for
// reporting and never writes files: window records are preallocated and passed by pointer through
// a small job queue, and a window is dropped rather than queued when the reporter is behind.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "perf/FrameStats.h"
#include "spans/Spans.h"

namespace pexon::perf {

// One report window.
struct WindowRecord {
  std::uint64_t window_id = 0;
  bool recording = false;    // the recording state when the window opened
  std::int64_t start_ns = 0;  // begin of its first frame
  std::int64_t end_ns = 0;    // end of its latest frame, or the closing time
  WindowStats stats;
  WorstFrames worst;
};

// Receives report windows, one call at a time on the monitor's report thread. Both calls may
// throw a std::exception, which the monitor logs and absorbs.
class WindowReporter {
 public:
  virtual ~WindowReporter() = default;
  // The window has run 5 seconds.
  virtual void Begin(std::uint64_t windowId) = 0;
  // A begun window closed.
  virtual void Closed(const WindowRecord& record) = 0;
};

// Statistics over a stretch of time.
struct StatsReport {
  std::unique_ptr<WindowStats> stats;
  std::int64_t duration_ns = 0;
};

struct SlowFramesReport {
  std::int64_t now_ns = 0;         // the monitor clock's time, the base the frames are measured from
  std::vector<SlowFrame> frames;   // newest first
};

class Monitor final : public Sink {
 public:
  using Clock = std::function<std::int64_t()>;

  // Starts the report thread. Throws std::invalid_argument "perf monitor needs a window reporter"
  // or "perf monitor needs a clock".
  Monitor(std::unique_ptr<WindowReporter> reporter, std::filesystem::path folder, Clock clock);
  // Shuts down (reporting the open window), then frees everything.
  ~Monitor() override;
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  void OnFrame(const FrameSample& frame) override;
  void OnWorkerSpan(const SpanEvent& event) override;
  void OnGpuSpan(const SpanEvent& event) override;

  // A change closes the current window; the next frame opens one marked with the new state.
  void SetRecording(bool recording);

  // The whole seconds covering the last `ms` milliseconds. Throws std::invalid_argument
  // "perf summary window is out of range" unless 1 <= ms <= 120 000.
  StatsReport Recent(std::int64_t ms);
  // Starts a named capture ("cap-<n>"); with four running, the oldest is replaced.
  std::string StartCapture();
  // Ends an active capture; nothing when no active capture has that id.
  std::optional<StatsReport> StopCapture(const std::string& id);
  // Up to `n` of the newest slow frames.
  SlowFramesReport SlowFrames(std::uint32_t n);

  // Waits until every queued report has been made.
  void Flush();
  // Closes the open window, lets the report thread drain its queue and joins it. Later calls do
  // nothing. Frames and spans still count per second, in captures and in the slow-frame ring.
  void Shutdown();

  static constexpr std::size_t kSecondSlots = 122;
  static constexpr std::size_t kCaptureSlots = 4;
  static constexpr std::size_t kWindowRecords = 3;
  static constexpr std::size_t kJobSlots = 6;
  static constexpr std::size_t kEarlyGpuEvents = 8;
  static constexpr std::int64_t kWindowBeginNs = 5'000'000'000;
  static constexpr std::int64_t kWindowCloseNs = 60'000'000'000;
  static constexpr std::int64_t kMaxRecentMs = 120'000;

 private:
  struct SecondSlot;
  struct Capture {
    std::string id;
    bool active = false;
    std::uint64_t sequence = 0;
    std::int64_t start_ns = 0;
    std::unique_ptr<WindowStats> stats;
  };
  struct Job {
    enum Kind : std::uint8_t { kBegin = 0, kClosed = 1 } kind = kBegin;
    std::uint64_t window_id = 0;
    WindowRecord* record = nullptr;
  };

  // Under mutex_: the slot that counts time t, or null when its slot holds a newer second.
  SecondSlot* SlotFor(std::int64_t t);
  void AddSpanLocked(const SpanEvent& event);
  void AttachGpuLocked(const SpanEvent& event);
  void AttachEarlyGpuLocked(std::uint64_t frameId);
  // Returns true when a job was queued.
  bool CloseWindowLocked(std::int64_t t);
  void QueueLocked(Job job);
  void RunReports();

  std::unique_ptr<WindowReporter> reporter_;
  std::filesystem::path folder_;
  Clock clock_;

  std::mutex mutex_;
  std::unique_ptr<SecondSlot[]> seconds_;
  std::array<Capture, kCaptureSlots> captures_;
  std::uint64_t capture_counter_ = 0;
  std::unique_ptr<SlowFrameRing> slow_frames_;
  bool recording_ = false;
  bool shut_down_ = false;
  WindowRecord* current_ = nullptr;
  bool window_open_ = false;
  bool window_begun_ = false;
  std::uint64_t window_counter_ = 0;
  bool dropped_logged_ = false;
  std::uint64_t last_frame_id_ = 0;
  std::array<SpanEvent, kEarlyGpuEvents> early_gpu_{};
  std::size_t early_gpu_count_ = 0;
  std::array<std::unique_ptr<WindowRecord>, kWindowRecords> records_;
  std::vector<WindowRecord*> free_records_;
  std::array<Job, kJobSlots> jobs_{};
  std::size_t jobs_head_ = 0;
  std::size_t jobs_count_ = 0;
  bool report_busy_ = false;
  bool stop_reports_ = false;
  bool report_failure_logged_ = false;
  std::condition_variable wake_;
  std::condition_variable idle_;

  std::thread report_thread_;
};

}  // namespace pexon::perf
