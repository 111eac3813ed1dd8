// The recording manager as the frame loop's recorder: every composed frame carries the epoch of
// the part it was made for, is stamped with a strictly increasing time since the part started and
// is queued to the encoder.
#include "logging/Log.h"
#include "recording/FFmpegRecorder.h"
#include "recording/RecordingManager.h"

using pexon::recording::VideoFrameGate;

namespace {
constexpr const char* kLog = "recording";
constexpr std::int64_t kSyncEveryFrames = 30;
}  // namespace

std::uint64_t RecordingManager::videoFrameEpoch() const {
  std::lock_guard<std::mutex> lock(gate_.mutex);
  return gate_.state.load() == VideoFrameGate::kRecording ? gate_.epoch : 0;
}

void RecordingManager::processVideoFrame(const cv::Mat& frame, pexon::PixelOrder order, std::int64_t hostPresentUs,
                                         std::uint64_t epoch) {
  if (frame.empty() || epoch == 0) return;
  std::lock_guard<std::mutex> lock(gate_.mutex);
  if (gate_.state.load() == VideoFrameGate::kRecording && gate_.epoch == epoch) {
    stampAndWriteVideoFrame(frame, order, hostPresentUs);
  }
}

std::uint64_t RecordingManager::reserveAsyncVideoFrame(std::uint64_t epoch) {
  if (epoch == 0) return 0;
  std::lock_guard<std::mutex> lock(gate_.mutex);
  if (gate_.state.load() != VideoFrameGate::kRecording || gate_.epoch != epoch) return 0;
  ++gate_.inFlight;
  return epoch;
}

void RecordingManager::cancelAsyncVideoFrame(std::uint64_t epoch) {
  if (epoch == 0) return;
  std::lock_guard<std::mutex> lock(gate_.mutex);
  if (gate_.epoch != epoch) return;
  if (gate_.inFlight > 0) --gate_.inFlight;
  if (gate_.inFlight == 0) gate_.cv.notify_all();
}

void RecordingManager::completeAsyncVideoFrame(const cv::Mat& frame, pexon::PixelOrder order,
                                               std::int64_t hostPresentUs, std::uint64_t epoch) {
  std::uint64_t current = 0;
  bool stale = false;
  {
    std::lock_guard<std::mutex> lock(gate_.mutex);
    current = gate_.epoch;
    stale = epoch == 0 || epoch != current;
    if (!stale) {
      // The state plays no part: tail frames arriving while a stop waits for them are written.
      if (gate_.accepting && gate_.inFlight > 0 && !frame.empty()) {
        stampAndWriteVideoFrame(frame, order, hostPresentUs);
      }
      if (gate_.inFlight > 0) {
        --gate_.inFlight;
        if (gate_.inFlight == 0) gate_.cv.notify_all();
      }
    }
  }
  if (stale) {
    PEXON_WARN(kLog, "async video tail: dropped readback with invalid session token (frame epoch {} != current {})",
               epoch, current);
  }
}

void RecordingManager::abortPendingAsyncVideoFrames() {
  {
    std::lock_guard<std::mutex> lock(gate_.mutex);
    if (gate_.inFlight <= 0) return;
    gate_.inFlight = 0;
    gate_.cv.notify_all();
  }
  PEXON_WARN(kLog, "async video tail: pending readback slot(s) were dropped before delivery -- releasing the finalize gate");
}

void RecordingManager::stampAndWriteVideoFrame(const cv::Mat& frame, pexon::PixelOrder order,
                                               std::int64_t hostPresentUs) {
  if (hostPresentUs <= 0) {
    // A frame without a usable present time (the host clock could not be read) is dropped; the
    // part goes on rather than losing its unfinished file.
    invalidPresentFrames_.fetch_add(1);
    if (!invalidPresentLogged_.exchange(true)) {
      PEXON_ERROR(kLog, "stampAndWriteVideoFrame: invalid host-present timestamp {}", hostPresentUs);
    }
    return;
  }
  const std::int64_t start = recordStartHostUs_.load();
  std::int64_t pts = start > 0 && hostPresentUs - start > 0 ? hostPresentUs - start : 0;
  std::int64_t last = lastVideoPtsUs_.load();
  std::int64_t next = std::max(pts, last + 1);
  while (!lastVideoPtsUs_.compare_exchange_weak(last, next)) next = std::max(pts, last + 1);
  pts = next;

  if (!firstVideoLogged_.exchange(true)) {
    PEXON_INFO(kLog,
               "[SYNC:VEPOCH] video recorder epoch: frame_pts_us={} rec_start_host_us={} first_capture_host_us={} "
               "capture_lead_ms={:+.1f}",
               pts, start, hostPresentUs, static_cast<double>(pts) / 1000.0);
  }
  if (!recorder_->writeVideoFrame(frame, order, pts)) PEXON_ERROR(kLog, "Failed to write video frame");

  const std::int64_t n = recorder_->framesWritten();
  if (n % kSyncEveryFrames == 0) {
    const std::int64_t expected = n * 1000000 / fps_;
    PEXON_INFO(kLog, "[SYNC:VIDEO] frame={} ptsUs={} expectedUs={} driftUs={}", n, pts, expected, pts - expected);
  }
}
