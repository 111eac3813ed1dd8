#pragma once
// Lock-free timing instrumentation. The frame thread marks every frame (BeginFrame / EndFrame);
// any thread wraps work in a scoped Span. Spans that close inside the frame they opened in are
// folded into the frame's record, which reaches the sink once at EndFrame; everything else goes
// to the sink at once, on the thread that produced it. Without a sink every call is a cheap
// no-op apart from per-thread bookkeeping. Times are signed nanoseconds of the steady clock.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pexon::perf {

enum class SpanId : std::uint8_t {
  MessagePump = 0,
  SceneApply = 1,
  CameraTake = 2,
  SceneUpdate = 3,
  VideoUpdate = 4,
  CameraPrep = 5,
  Letterbox = 6,
  Zoom = 7,
  Chroma = 8,
  ChromaUpload = 9,
  PersonMatteWait = 10,
  Composite = 11,
  CameraUpload = 12,
  CompositeLayers = 13,
  CompositeDraw = 14,
  PreviewPresent = 15,
  ReadbackDrain = 16,
  ReadbackWait = 17,
  Snapshot = 18,
  RecordEnqueue = 19,
  VcamWrite = 20,
  IdleHandoff = 21,
  Encode = 22,
  EncodeConvert = 23,
  CameraConvert = 24,
  PersonMatte = 25,
  VcamPublish = 26,
  VcamPipeSend = 27,
  GpuCameraPrep = 28,
  GpuPersonMatte = 29,
  GpuChroma = 30,
  GpuComposite = 31,
  GpuVideoConvert = 32,
  GpuPreview = 33,
  GpuNv12 = 34,
  CameraPresentAge = 35,
  VcamFrameAge = 36,
  VcamPickupWait = 37,
  RecordLost = 38,
  VcamLost = 39,
};

inline constexpr std::size_t kSpanCount = 40;
inline constexpr std::size_t kMaxFrameEvents = 48;

// Where a span's time goes: frame-thread work, other threads, GPU execution, measured ages.
enum class SpanTrack : std::uint8_t { Frame = 0, Worker = 1, Gpu = 2, Latency = 3 };

struct SpanInfo {
  std::string_view name;  // report name, used in every report and telemetry metric
  SpanTrack track;
};

inline constexpr std::array<SpanInfo, kSpanCount> kSpans = {{
    {"message_pump", SpanTrack::Frame},
    {"scene_apply", SpanTrack::Frame},
    {"camera_take", SpanTrack::Frame},
    {"scene_update", SpanTrack::Frame},
    {"video_update", SpanTrack::Frame},
    {"camera_prep", SpanTrack::Frame},
    {"letterbox", SpanTrack::Frame},
    {"zoom", SpanTrack::Frame},
    {"chroma", SpanTrack::Frame},
    {"chroma_upload", SpanTrack::Frame},
    {"person_matte_wait", SpanTrack::Frame},
    {"composite", SpanTrack::Frame},
    {"camera_upload", SpanTrack::Frame},
    {"composite_layers", SpanTrack::Frame},
    {"composite_draw", SpanTrack::Frame},
    {"preview_present", SpanTrack::Frame},
    {"readback_drain", SpanTrack::Frame},
    {"readback_wait", SpanTrack::Frame},
    {"snapshot", SpanTrack::Frame},
    {"record_enqueue", SpanTrack::Frame},
    {"vcam_write", SpanTrack::Frame},
    {"idle_handoff", SpanTrack::Worker},
    {"encode", SpanTrack::Worker},
    {"encode_convert", SpanTrack::Worker},
    {"camera_convert", SpanTrack::Worker},
    {"person_matte", SpanTrack::Worker},
    {"vcam_publish", SpanTrack::Worker},
    {"vcam_pipe_send", SpanTrack::Worker},
    {"gpu_camera_prep", SpanTrack::Gpu},
    {"gpu_person_matte", SpanTrack::Gpu},
    {"gpu_chroma", SpanTrack::Gpu},
    {"gpu_composite", SpanTrack::Gpu},
    {"gpu_video_convert", SpanTrack::Gpu},
    {"gpu_preview", SpanTrack::Gpu},
    {"gpu_nv12", SpanTrack::Gpu},
    {"camera_present_age", SpanTrack::Latency},
    {"vcam_frame_age", SpanTrack::Latency},
    {"vcam_pickup_wait", SpanTrack::Latency},
    {"record_lost", SpanTrack::Latency},
    {"vcam_lost", SpanTrack::Latency},
}};

constexpr std::size_t SpanIndex(SpanId id) { return static_cast<std::size_t>(id); }
constexpr std::string_view SpanName(SpanId id) { return kSpans[SpanIndex(id)].name; }
constexpr SpanTrack SpanTrackOf(SpanId id) { return kSpans[SpanIndex(id)].track; }
// "frame", "worker", "gpu" or "latency".
std::string_view TrackName(SpanTrack track);

// What the frame tick produced.
enum class FrameKind : std::uint8_t { New = 0, Held = 1, Skipped = 2 };
// "new", "held" or "skipped"; any other value reads "new".
std::string_view FrameKindName(FrameKind kind);

// The cause charged when a frame turns out late.
enum class LateBy : std::uint8_t { Other = 0, Work = 1, Camera = 2, Wake = 3 };
inline constexpr std::size_t kLateByCount = 4;

// How the frame loop started a frame.
struct FramePacing {
  LateBy late_by = LateBy::Other;
  // How late the loop woke from its pacing sleep; -1 when the frame was not paced by a sleep.
  std::int64_t wake_late_ns = -1;
};

struct SpanEvent {
  SpanId id = SpanId::MessagePump;
  // Spans open on the thread when this one closed, itself included (1 = outermost); 0 for GPU
  // and latency events.
  std::uint8_t depth = 0;
  std::uint32_t thread = 0;
  std::uint64_t frame_id = 0;  // 0 when the event belongs to no frame
  std::int64_t start_ns = 0;
  std::int64_t duration_ns = 0;  // for latency ids: the measured age or loss value
};

// The record of one frame: a plain value with fixed capacity, copied whole.
struct FrameSample {
  std::uint64_t frame_id = 0;
  FrameKind kind = FrameKind::New;
  double target_fps = 0.0;
  std::int64_t begin_ns = 0;
  std::int64_t end_ns = 0;
  std::int64_t interval_ns = 0;   // begin minus the thread's previous begin; 0 for the first
  std::int64_t accounted_ns = 0;  // summed duration of the outermost spans
  std::array<std::int64_t, kSpanCount> span_total_ns{};
  std::array<std::uint16_t, kSpanCount> span_count{};
  std::array<SpanEvent, kMaxFrameEvents> events{};
  std::uint16_t event_count = 0;
  std::uint16_t dropped_events = 0;  // spans closed in the frame after the 48th
  FramePacing pacing{};
};

// The process-wide receiver. Operations run on the recording thread and must not throw.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void OnFrame(const FrameSample& frame) = 0;
  virtual void OnWorkerSpan(const SpanEvent& event) = 0;
  virtual void OnGpuSpan(const SpanEvent& event) = 0;
};

// Steady-clock time in nanoseconds.
std::int64_t NowNs();
// The calling thread's tag, assigned on first use (the first thread gets 1).
std::uint32_t ThreadTag();
// Replaces the sink (null removes it). Returns once no call into any sink is in progress, so the
// previous sink may then be destroyed.
void InstallSink(Sink* sink);

// Opens the calling thread's frame record; an unfinished record is dropped.
void BeginFrame(std::uint64_t frameId, std::int64_t beginNs, FramePacing pacing = {});
// Closes the record and hands it to the sink. Does nothing without an open frame.
void EndFrame(FrameKind kind, double targetFps, std::int64_t endNs);
// The open frame's id on the calling thread; 0 when no frame is open.
std::uint64_t CurrentFrameId();
// GPU execution time of a frame's work, reported from the GPU completion handler.
void RecordGpu(SpanId id, std::uint64_t frameId, std::int64_t startNs, std::int64_t durationNs);
// A measured age or loss value.
void RecordLatency(SpanId id, std::int64_t startNs, std::int64_t value);

// Scoped timing of a piece of work on the calling thread.
class Span {
 public:
  explicit Span(SpanId id);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  SpanId id_;
  std::uint64_t sequence_;  // the thread's frame sequence when opened; 0 outside frames
  std::int64_t start_ns_;
};

}  // namespace pexon::perf
