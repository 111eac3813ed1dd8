/*
 * Test doubles that let a frame loop run against a hand-driven clock. FakeCamera derives every
 * frame's sequence number and capture time from a shared ManualClock. FakeCompositor returns
 * whatever scene, content and composite the test sets, and two reporters count or ignore losses
 * and keying failures. LoopRig owns one of each, points a FrameLoopContext at them and gives
 * TickOutputs callbacks that count composed and idle ticks. Reading frames never moves the clock,
 * but waitForNewFrame advances it to the awaited frame's capture time.
 */
#pragma once
// A scripted camera on the test clock and a frame loop context around it. The camera produces a
// frame every `intervalUs` of host time from `firstUs` on while it runs; the tick sees the newest
// one that exists at the clock's now. Waiting for a frame moves the clock to the frame's arrival.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "camera/ICameraBackend.h"
#include "chroma/ChromaKeyProcessor.h"
#include "pipeline/CameraView.h"
#include "pipeline/FrameLoop.h"
#include "pipeline/FrameTick.h"
#include "pipeline/IFrameCompositor.h"
#include "support/ManualClock.h"
#include "telemetry/CameraKeyingFailureReporter.h"
#include "telemetry/PictureLossReporter.h"

namespace frameloop_test {

class FakeCamera : public ICameraBackend {
 public:
  explicit FakeCamera(pexon::testing::ManualClock& clock) : clock_(clock) {}

  // Frames every `intervalUs` from `firstUs` on; `running` false stops new frames.
  double intervalUs = 33'333.0;
  std::int64_t firstUs = 1'000'000;
  bool running = true;
  std::optional<std::int64_t> stopAtUs;  // no frames captured at or after this host time

  // Each asynchronous reload request appends its trigger here and the clock time to reloadAtUs, so
  // the two lists stay index-aligned.
  std::vector<pexon::camera::CameraSelectionTrigger> reloads;
  std::vector<std::int64_t> reloadAtUs;
  // Each fallback image request appends its reason and switches the camera to handing out the
  // placeholder picture.
  std::vector<pexon::camera::NoCameraReason> fallbackImages;
  // Returned as is by lastSelection; tests fill it to script what the last selection reported.
  pexon::camera::CameraSelectionReport selection;
  int clearErrors = 0;

  bool initialize() override { return true; }
  void start() override {}
  void stop() override {}
  void setDesiredResolution(int, int) override {}
  void setDesiredFps(int) override {}

  // `stamp` is the caller's last seen sequence number. While the placeholder is active and newer
  // than `stamp`, it is handed out once, after which `stamp` equals its sequence and it is not
  // returned again. Otherwise the newest frame captured by now is returned, but only if it is
  // newer than `stamp`; frames in between are skipped. Each success bumps taken_.
  bool tryGetLatestCameraFrame(CameraFrame& frame, std::uint64_t& stamp) override {
    if (placeholder_ && placeholderSeq_ > stamp) {
      frame = Placeholder();
      stamp = placeholderSeq_;
      taken_ += 1;
      handedOut_ = stamp;
      return true;
    }
    const std::uint64_t newest = NewestSeq(clock_.NowUs());
    if (newest == 0 || newest <= stamp) return false;
    frame = Picture(newest);
    stamp = newest;
    handedOut_ = newest;
    taken_ += 1;
    return true;
  }

  // Waits for the frame after the last one handed out, not the newest. It fails in placeholder
  // mode, when that frame will never exist, or when it is captured after now plus the timeout;
  // otherwise the clock jumps to its capture time. Example: with seq 1 handed out, now at
  // 1,010,000 and a 30,000 µs timeout, seq 2 at 1,033,333 is due within the wait, so the clock
  // moves to 1,033,333.
  bool waitForNewFrame(std::int64_t timeoutUs) override {
    if (placeholder_) return false;
    const std::uint64_t next = handedOut_ + 1;
    const std::int64_t at = CaptureUs(next);
    if (!Exists(next) || at > clock_.NowUs() + timeoutUs) return false;
    if (at > clock_.NowUs()) clock_.Advance(std::chrono::microseconds(at - clock_.NowUs()));
    return true;
  }

  // Both counters report the same totals, with arrived equal to taken, so this camera never shows
  // a lost picture.
  pexon::camera::PictureCounts pictureCounts() const override { return Totals(); }
  pexon::camera::PictureCounts pictureTotals() const override { return Totals(); }
  std::vector<CameraInfo> getAvailableCameras() const override { return {}; }
  bool switchCameraByUniqueId(const std::string&) override { return false; }
  CameraResolutionResult switchCameraByHints(const CameraSelectionHints&) override { return {}; }
  bool reloadCameras() override { return false; }
  void requestReloadAsync(pexon::camera::CameraSelectionTrigger trigger) override {
    reloads.push_back(trigger);
    reloadAtUs.push_back(clock_.NowUs());
  }
  pexon::camera::CameraSelectionReport lastSelection() const override { return selection; }
  pexon::camera::CameraSelectionTrigger lastTrigger() const override {
    return pexon::camera::CameraSelectionTrigger::AutoRetry;
  }
  int getCurrentCameraIndex() const override { return 0; }
  std::string getCurrentCameraUniqueId() const override { return "fake-1"; }
  bool isCapturing() const override { return running; }
  int getCameraCount() const override { return 1; }
  std::string captureBackendId() const override { return "fake"; }
  // The placeholder's sequence is one past both the last frame handed out and the newest frame
  // that exists. It is therefore newer than any stamp the loop can hold, and the next
  // tryGetLatestCameraFrame returns it.
  void writeFallbackImage(pexon::camera::NoCameraReason reason) override {
    fallbackImages.push_back(reason);
    placeholder_ = true;
    placeholderSeq_ = std::max<std::uint64_t>(handedOut_, NewestSeq(clock_.NowUs())) + 1;
  }
  void setHotplugCallback(std::function<void()>) override {}
  LastCameraError GetLastCameraError() const override { return {}; }
  void SetError(CameraErrorCode, const std::string&) override {}
  void ClearError() override { clearErrors += 1; }

  // Frames flow again after the no-camera picture.
  void Recover(std::int64_t fromUs) {
    // Real frames resume numbered after the placeholder. With seqBase_ set to its sequence, the
    // next frame is seqBase_ + 1, captured at `fromUs`, and any stop time is cleared. `running` is
    // left as it was.
    placeholder_ = false;
    firstUs = fromUs;
    seqBase_ = placeholderSeq_;
    stopAtUs.reset();
  }

 private:
  // Frame seqBase_ + 1 is captured at firstUs and each later one intervalUs after it, truncated to
  // whole microseconds. Example: with seqBase_ 0, frame 4 is at 1,000,000 + 3 × 33,333 =
  // 1,099,999.
  std::int64_t CaptureUs(std::uint64_t seq) const {
    return firstUs + static_cast<std::int64_t>(static_cast<double>(seq - seqBase_ - 1) * intervalUs);
  }
  // A frame exists only while running, above seqBase_, and when captured before any stopAtUs.
  bool Exists(std::uint64_t seq) const {
    if (!running || seq <= seqBase_) return false;
    const std::int64_t at = CaptureUs(seq);
    return !(stopAtUs && at >= *stopAtUs);
  }
  // The newest frame captured at or before `nowUs`: the largest sequence whose capture time is not
  // later, so that it agrees with CaptureUs exactly.
  std::uint64_t NewestSeq(std::int64_t nowUs) const {
    // 0 means no frame yet, since real sequences start at seqBase_ + 1.
    if (!running || nowUs < firstUs) return 0;
    std::int64_t until = nowUs;
    // Frames at or after stopAtUs never exist, so the search ends one microsecond before it.
    if (stopAtUs) until = std::min(until, *stopAtUs - 1);
    if (until < firstUs) return 0;
    // The division gives an estimate that double rounding can leave slightly off. The two loops
    // then move it to the last sequence whose truncated capture time is within `until`. Example:
    // with `until` at 1,066,666 the estimate is 3; frame 3 is at 1,066,666 and frame 4 at
    // 1,099,999, so 3 is kept.
    std::uint64_t seq = seqBase_ + 1 + static_cast<std::uint64_t>(static_cast<double>(until - firstUs) / intervalUs);
    while (seq > seqBase_ + 1 && CaptureUs(seq) > until) --seq;
    while (CaptureUs(seq + 1) <= until) ++seq;
    return seq;
  }
  // A 64 × 36 four-channel solid green picture stamped with its capture time.
  CameraFrame Picture(std::uint64_t seq) const {
    CameraFrame f;
    f.picture = cv::Mat(36, 64, CV_8UC4, cv::Scalar(10, 200, 10, 255));
    f.timestamp = CaptureUs(seq);
    return f;
  }
  // Dark grey and flagged as a placeholder, with no timestamp set.
  static CameraFrame Placeholder() {
    CameraFrame f;
    f.picture = cv::Mat(36, 64, CV_8UC4, cv::Scalar(40, 40, 40, 255));
    f.isPlaceholder = 1;
    return f;
  }
  pexon::camera::PictureCounts Totals() const {
    pexon::camera::PictureCounts c;
    c.taken = taken_;
    c.arrived = taken_;
    return c;
  }

  // The clock is shared with the rig, so it must outlive this camera.
  pexon::testing::ManualClock& clock_;
  // Sequence of the last picture handed out, real or placeholder; waitForNewFrame waits for the
  // one after it.
  std::uint64_t handedOut_ = 0;
  std::uint64_t taken_ = 0;
  // Sequences at or below this number belong to frames before the last Recover.
  std::uint64_t seqBase_ = 0;
  bool placeholder_ = false;
  std::uint64_t placeholderSeq_ = 0;
};

// Counts loss reports so tests can check how many the loop made.
class CountingPictureLosses : public pexon::telemetry::PictureLosses {
 public:
  void Report(const pexon::telemetry::PictureLoss&) override { reports += 1; }
  int reports = 0;
};

// Accepts every keying failure call and does nothing.
class NoKeyingFailures : public pexon::telemetry::CameraKeyingFailures {
 public:
  void Failed(const pexon::telemetry::CameraKeyingFailure&) override {}
  void KeyedAgain() override {}
  void NotAsked() override {}
};

// A compositor whose shown scene, content and animations the test sets. Its composite is the
// test's `compose`, or else a camera copy; its readbacks are the test's, or none.
class FakeCompositor : public pexon::frame::IFrameCompositor {
 public:
  using Compose_ = std::function<pexon::frame::ComposedFrame(const cv::Mat&, GPUTextureHandle*, bool)>;

  // The compositor applied this scene.
  void Show(const std::string& presentationId, const std::string& sceneId) {
    // Each call counts as a newly applied scene: the revision and epoch advance even when the ids
    // repeat, and the scene is no longer settled.
    scene.presentationId = presentationId;
    scene.sceneId = sceneId;
    scene.renderRevision += 1;
    scene.sceneEpoch += 1;
    settled = false;
  }

  bool ApplyPendingScene() override { return false; }
  std::string TemplateName() const override { return {}; }
  void UpdateInk() override {}
  void UpdateVideos() override {}
  void UpdateCaptureSources() override {}
  bool HasFiniteAnimations() const override { return false; }
  bool HasActiveAnimations() const override { return animating; }
  std::uint64_t ContentGeneration() const override { return content; }
  pexon::frame::ShownScene Shown() const override { return scene; }
  void SetSceneSettled(bool value) override { settled = value; }
  void SetCpuCopy(bool) override {}
  void SetNv12Readback(bool) override {}
  pexon::frame::ComposedFrame Compose(const cv::Mat& camera, GPUTextureHandle* texture, bool keyed) override {
    // Counts every composite, including those produced by the test's `compose`.
    composites += 1;
    if (compose) return compose(camera, texture, keyed);
    return pexon::frame::ComposedFrame{camera, pexon::frame::ComposedKind::CameraCopy};
  }
  void* LastComposedTexture(int& width, int& height) const override {
    // Reports a 64 × 36 size only when the test has set a texture, and 0 × 0 otherwise.
    width = texture != nullptr ? 64 : 0;
    height = texture != nullptr ? 36 : 0;
    return texture;
  }
  pexon::frame::IFrameReadbacks* Readbacks() override { return readbacks; }

  pexon::frame::ShownScene scene;
  bool settled = false;
  // Content generation the loop reads; it starts at 1 and changes only when a test sets it.
  std::uint64_t content = 1;
  bool animating = false;
  Compose_ compose;
  pexon::frame::IFrameReadbacks* readbacks = nullptr;
  void* texture = nullptr;  // the GPU picture of the last composite
  int composites = 0;
};

// The engine's parts around one context; the second half is the test's.
struct LoopRig {
  // The context points into this rig's own members, so the rig must outlive any loop given the
  // context. Its mutex and atomic members already make it non-copyable and non-movable.
  LoopRig() : camera(clock) {
    context.width = 1280;
    context.height = 720;
    context.fps = 30;
    context.clock = &clock;
    context.stopFlag = &stop;
    context.camera = &camera;
    context.chromaKeyer = &keyer;
    context.gpuName = "Test GPU";
    context.compositor = &compositor;
    context.chromaLock = &chromaLock;
    context.chromaSettings = &chroma;
    context.mirrorOff = &mirrorOff;
    context.cameraOff = &cameraOff;
    context.cameraView = &view;
    context.snapshotBridge = &snapshots;
    context.pictureLossReporter = &losses;
    context.keyingFailureReporter = &keyingFailures;
    // The test's second half counts the tick as a composed frame.
    outputs.composeAndHandOut = [this](const pexon::frame::FrameLoopContext&, pexon::frame::TickState& state,
                                       pexon::frame::TickInputs& in) {
      composed += 1;
      lastGotNew = in.gotNew;
      // Each composed tick advances tickNumber by one before the optional afterCompose hook sees
      // the same state and inputs.
      state.tickNumber += 1;
      if (afterCompose) afterCompose(state, in);
    };
    // Idle ticks are only counted.
    outputs.serveIdleOutputs = [this](const pexon::frame::FrameLoopContext&, pexon::frame::TickState&) {
      idle += 1;
    };
  }

  // Declared before camera so it is built first, because FakeCamera keeps a reference to it. Its
  // start value equals FakeCamera's default firstUs.
  pexon::testing::ManualClock clock{1'000'000};
  FakeCamera camera;
  std::atomic<bool> stop{false};
  ChromaKeyProcessor keyer;
  FakeCompositor compositor;
  std::mutex chromaLock;
  ChromaKeyParams chroma;
  std::atomic<bool> mirrorOff{false};
  std::atomic<bool> cameraOff{false};
  pexon::frame::PublishedCameraView view;
  pexon::frame::SnapshotBridge snapshots;
  CountingPictureLosses losses;
  NoKeyingFailures keyingFailures;
  pexon::frame::FrameLoopContext context;
  pexon::frame::TickOutputs outputs;
  std::function<void(pexon::frame::TickState&, pexon::frame::TickInputs&)> afterCompose;
  // composed and idle count the two kinds of tick; lastGotNew holds the last composed tick's
  // gotNew input.
  int composed = 0;
  int idle = 0;
  bool lastGotNew = false;
};

}  // namespace frameloop_test
