/*
 * Keeps process-wide picture-pipeline figures in file-scope globals. Frame-loop progress and the
 * camera frame and drop totals are relaxed atomics. The camera format and route are guarded by one
 * shared mutex. Sample gathers the three counters, and ComputeRates turns two samples plus an
 * elapsed time into frames-per-second figures and a drop count.
 */
#include "capture/CaptureStats.h"

#include <mutex>

namespace {
// Relaxed ordering: each value is read and written on its own, with no ordering against the
// others.
std::atomic<std::uint64_t> g_last_frame_processed{0};
std::atomic<std::int64_t> g_lastPresentPtsUs{0};
std::atomic<std::uint64_t> g_camera_frames{0};
std::atomic<std::uint64_t> g_camera_dropped{0};
std::mutex g_camera_mutex;
std::string g_camera_format;
pexon::capture::CameraRoute g_camera_route;
}  // namespace

namespace pexon::frame {
std::uint64_t GetLastFrameProcessed() { return g_last_frame_processed.load(std::memory_order_relaxed); }
void SetLastFrameProcessed(std::uint64_t frame) { g_last_frame_processed.store(frame, std::memory_order_relaxed); }
std::int64_t GetLastPresentPtsUs() { return g_lastPresentPtsUs.load(std::memory_order_relaxed); }
void SetLastPresentPtsUs(std::int64_t ptsUs) { g_lastPresentPtsUs.store(ptsUs, std::memory_order_relaxed); }
// Forwards to the capture namespace, so both names read the same counters.
std::uint64_t GetCameraFrameCount() { return pexon::capture::CameraFrameCount(); }
std::uint64_t GetCameraDropCount() { return pexon::capture::CameraDropCount(); }
}  // namespace pexon::frame

namespace pexon::capture {

// Stores totals, not increments. The two stores are separate, so a reader can see one updated
// before the other.
void NoteCameraPictures(std::uint64_t frames, std::uint64_t dropped) {
  g_camera_frames.store(frames, std::memory_order_relaxed);
  g_camera_dropped.store(dropped, std::memory_order_relaxed);
}
std::uint64_t CameraFrameCount() { return g_camera_frames.load(std::memory_order_relaxed); }
std::uint64_t CameraDropCount() { return g_camera_dropped.load(std::memory_order_relaxed); }

void SetCameraFormat(const std::string& format) {
  std::lock_guard<std::mutex> lock(g_camera_mutex);
  g_camera_format = format;
}
std::string CameraFormat() {
  std::lock_guard<std::mutex> lock(g_camera_mutex);
  return g_camera_format;
}

void SetCameraRoute(const CameraRoute& route) {
  std::lock_guard<std::mutex> lock(g_camera_mutex);
  g_camera_route = route;
}
CameraRoute CurrentCameraRoute() {
  std::lock_guard<std::mutex> lock(g_camera_mutex);
  return g_camera_route;
}

Counters Sample() {
  // The three counters are loaded one after another, not as one snapshot.
  return Counters{CameraFrameCount(), CameraDropCount(), frame::GetLastFrameProcessed()};
}

double FpsOver(std::int64_t count, std::int64_t durationMs) {
  // A zero or negative count or duration gives 0. Otherwise the result is count per second: 300
  // frames over 10000 ms is 30.0.
  if (count <= 0 || durationMs <= 0) return 0.0;
  return static_cast<double>(count) * 1000.0 / static_cast<double>(durationMs);
}

Rates ComputeRates(const Counters& start, const Counters& now, std::int64_t elapsedMs,
                   std::int64_t recordedFrames) {
  // A counter lower than at the start yields 0 instead of wrapping.
  auto diff = [](std::uint64_t a, std::uint64_t b) -> std::uint64_t { return b >= a ? b - a : 0; };
  const std::uint64_t frames = diff(start.cameraFrames, now.cameraFrames);
  const std::uint64_t loop = diff(start.lastFrameProcessed, now.lastFrameProcessed);
  const std::uint64_t dropped = diff(start.cameraDropped, now.cameraDropped);
  Rates r;
  r.cameraFps = FpsOver(static_cast<std::int64_t>(frames), elapsedMs);
  r.loopFps = FpsOver(static_cast<std::int64_t>(loop), elapsedMs);
  r.measuredFps = FpsOver(recordedFrames, elapsedMs);
  r.dropped = dropped;
  return r;
}

}  // namespace pexon::capture
