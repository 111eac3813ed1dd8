/*
 * Each fake implements one output interface and records every call in public vectors and counters,
 * which tests read back after driving the frame code. Tests steer the fakes through public fields
 * set before the call, such as the recorder's epoch and refuseReserve, or the camera's takes,
 * nv12, writeOutcome and size. FakeVCam also appends each call's name to `calls` in order, so
 * tests can check the order of calls as well as their count. LatencySink becomes the process-wide
 * perf sink for as long as it lives, and locks a mutex around every append and every copy it hands
 * out.
 */
#pragma once
// Recording stand-ins for what the frame tick hands its frames to: the recorder, the virtual
// camera, the picture-loss reporter and the performance sink.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core/mat.hpp>

#include "output/IVirtualCamWriter.h"
#include "spans/Spans.h"
#include "output/IFrameRecorder.h"
#include "telemetry/PictureLossReporter.h"

namespace frame_test {

class FakeRecorder : public IFrameRecorder {
 public:
  // One recorded frame, holding a deep copy of the pixels; epochOrToken holds the epoch for
  // synchronous frames and the reservation token for asynchronous ones.
  struct Frame {
    cv::Mat pixels;
    pexon::PixelOrder order;
    std::int64_t presentUs;
    std::uint64_t epochOrToken;
  };

  // Recording state follows epoch alone, so stopRecording, which zeroes it, makes isRecording
  // false until a test sets a new epoch.
  bool isRecording() const override { return epoch != 0; }
  void stopRecording(StopReason) override { epoch = 0; }
  std::uint64_t videoFrameEpoch() const override { return epoch; }
  void processVideoFrame(const cv::Mat& frame, pexon::PixelOrder order, std::int64_t presentUs,
                         std::uint64_t e) override {
    // clone() keeps the recorded pixels apart from the caller's Mat, so later writes to that Mat
    // do not change what the test checks.
    syncFrames.push_back({frame.clone(), order, presentUs, e});
  }
  // Every reservation's epoch is logged, refused ones too. A refusal returns 0 without using up a
  // token; otherwise tokens go out as 100, 101, and so on.
  std::uint64_t reserveAsyncVideoFrame(std::uint64_t e) override {
    reservedEpochs.push_back(e);
    return refuseReserve ? 0 : nextToken++;
  }
  void cancelAsyncVideoFrame(std::uint64_t token) override { cancelled.push_back(token); }
  void completeAsyncVideoFrame(const cv::Mat& frame, pexon::PixelOrder order, std::int64_t presentUs,
                               std::uint64_t token) override {
    asyncFrames.push_back({frame.clone(), order, presentUs, token});
  }
  // Only counts the call; reservations already logged stay in their lists.
  void abortPendingAsyncVideoFrames() override { ++aborts; }

  std::uint64_t epoch = 0;
  bool refuseReserve = false;
  std::uint64_t nextToken = 100;
  std::vector<std::uint64_t> reservedEpochs;
  std::vector<std::uint64_t> cancelled;
  std::vector<Frame> syncFrames;
  std::vector<Frame> asyncFrames;
  int aborts = 0;
};

class FakeVCam : public IVirtualCamWriter {
 public:
  // Keeps only the first pixel byte, which is enough to tell which picture was written without
  // copying the frame.
  struct Write {
    pexon::PixelOrder order;
    std::int64_t presentUs;
    std::uint8_t firstByte;
  };

  bool Create(std::uint32_t, std::uint32_t, std::int32_t) override { return true; }
  VCamWrite WriteFrame(const std::uint8_t* pixels, pexon::PixelOrder order, std::int64_t presentUs) override {
    calls.push_back("write");
    // A null pixel pointer is recorded with first byte 0 instead of being read.
    writes.push_back({order, presentUs, pixels != nullptr ? pixels[0] : std::uint8_t{0}});
    return writeOutcome;
  }
  bool TakesFrames() const override { return takes; }
  bool AcceptsNv12() const override { return nv12; }
  VCamWrite WriteNv12Frame(const Nv12Fill& fill, std::int64_t presentUs) override {
    calls.push_back("nv12");
    // Sized as a full luma plane plus a half-size chroma plane; the default 1920x1080 gives
    // 3,110,400 bytes. The buffer is re-zeroed on every call, so a fill that fails leaves only
    // zeros.
    nv12Buffer.assign(static_cast<std::size_t>(width) * height * 3 / 2, 0);
    lastFill = fill(nv12Buffer.data(), width, height);
    nv12Times.push_back(presentUs);
    // A fill that returns false is reported as WrongSize whatever writeOutcome says; a fill that
    // succeeds returns the scripted outcome.
    return lastFill ? writeOutcome : VCamWrite::WrongSize;
  }
  std::vector<Written> TakeWritten() override {
    calls.push_back("take");
    std::vector<Written> out;
    // The swap hands out the queued results and leaves `written` empty, so each result is taken
    // only once.
    out.swap(written);
    return out;
  }
  void StopSending() override {
    calls.push_back("stop");
    ++stops;
  }
  bool Resize(std::uint32_t w, std::uint32_t h, std::int32_t fps) override {
    calls.push_back("resize");
    resizes.push_back({static_cast<int>(w), static_cast<int>(h), fps});
    return true;
  }
  void MaybeReconnect() override { calls.push_back("reconnect"); }
  void RefreshConsumersThrottled() override { calls.push_back("refresh"); }
  void Close() override {}
  std::atomic<bool>& active_flag() override { return active; }
  bool VCamInUse() const override { return false; }
  nlohmann::json VCamError() const override { return nullptr; }

  // Counts the recorded calls whose name matches exactly, for example Count("write").
  int Count(const std::string& call) const {
    int n = 0;
    for (const auto& c : calls) n += c == call ? 1 : 0;
    return n;
  }

  bool takes = false;
  bool nv12 = false;
  VCamWrite writeOutcome = VCamWrite::Delivered;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::vector<std::string> calls;
  std::vector<Write> writes;
  std::vector<std::uint8_t> nv12Buffer;
  std::vector<std::int64_t> nv12Times;
  bool lastFill = false;
  std::vector<Written> written;
  // Each resize is kept as {width, height, fps}.
  std::vector<std::vector<int>> resizes;
  int stops = 0;
  std::atomic<bool> active{false};
};

class FakeLosses : public pexon::telemetry::PictureLosses {
 public:
  void Report(const pexon::telemetry::PictureLoss& loss) override {
    // Flattens each report to "output:reason", such as "recording:ring_full", so tests can compare
    // plain strings.
    reports.push_back(std::string(pexon::telemetry::PictureLossOutputText(loss.output)) + ":" + loss.reason);
  }
  std::vector<std::string> reports;
};

// Keeps the latency events (measured ages and losses) that reach the process sink.
class LatencySink : public pexon::perf::Sink {
 public:
  // The sink is installed for the object's lifetime; the destructor clears the global sink, so
  // tests create one sink per scope.
  LatencySink() { pexon::perf::InstallSink(this); }
  ~LatencySink() override { pexon::perf::InstallSink(nullptr); }

  void OnFrame(const pexon::perf::FrameSample& frame) override {
    std::lock_guard lock(mutex_);
    frames.push_back(frame);
  }
  void OnWorkerSpan(const pexon::perf::SpanEvent& event) override {
    // Only spans on the Latency track are kept; other worker spans are dropped before the lock is
    // taken.
    if (pexon::perf::SpanTrackOf(event.id) != pexon::perf::SpanTrack::Latency) return;
    std::lock_guard lock(mutex_);
    latencies.push_back(event);
  }
  void OnGpuSpan(const pexon::perf::SpanEvent&) override {}

  // Returns a copy taken under the lock, so callers can read it while events keep arriving.
  std::vector<pexon::perf::SpanEvent> Latencies() {
    std::lock_guard lock(mutex_);
    return latencies;
  }
  std::vector<pexon::perf::FrameSample> Frames() {
    std::lock_guard lock(mutex_);
    return frames;
  }

 private:
  std::mutex mutex_;
  std::vector<pexon::perf::SpanEvent> latencies;
  std::vector<pexon::perf::FrameSample> frames;
};

}  // namespace frame_test
