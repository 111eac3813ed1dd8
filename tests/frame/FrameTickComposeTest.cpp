// The second half of the frame tick over stand-ins: the compositor is a fake with a scripted
// composite and readbacks the test hands out, the preview surface,
// recorder and virtual camera record what they were given, and time is a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <opencv2/imgcodecs.hpp>

#include "capture/CaptureStats.h"
#include "chroma/ChromaKeyProcessor.h"
#include "frame/FrameFakes.h"
#include "frameloop/FrameLoopFakes.h"
#include "pipeline/FrameLoop.h"
#include "pipeline/FrameOutputs.h"
#include "pipeline/FrameTick.h"
#include "pipeline/Fakes.h"
#include "pipeline/IFrameCompositor.h"
#include "output/IPreviewSurface.h"
#include "platform/InstrumentedBuild.h"
#include "support/ManualClock.h"
#include "support/LogCapture.h"

using pexon::test::LogCapture;
using namespace pexon::frame;
using frame_test::FakeLosses;
using frame_test::FakeRecorder;
using frame_test::FakeVCam;
using frame_test::LatencySink;

namespace {

// Readbacks of composed frames that complete only when the test says so.
class FakeGpu : public IFrameReadbacks {
 public:
  bool AsyncReadback() const override { return true; }
  bool CanReadBackNv12() const override { return false; }
  bool SetNextReadbackMeta(const GPUReadbackMeta& meta) override {
    metas.push_back(meta);
    return acceptMeta;
  }
  std::optional<GPUCompletedReadback> TakeCompletedReadback() override {
    if (completed.empty()) return std::nullopt;
    GPUCompletedReadback r = std::move(completed.front());
    completed.pop_front();
    return r;
  }
  // In flight: the composed frames whose metas were accepted and not yet completed. A wait
  // completes the oldest when `completeOnWait` is set and it finishes, `completeAfter` later,
  // before the deadline; otherwise time runs to the deadline.
  bool WaitForReadback(std::chrono::steady_clock::time_point deadline) override {
    ++waits;
    if (!completed.empty()) return true;
    const auto now = clock->SteadyNow();
    if (completeOnWait && !inFlight.empty() && deadline - now >= completeAfter) {
      clock->Advance(completeAfter);
      return CompleteOldest();
    }
    if (inFlight.empty()) return false;
    if (deadline > now) clock->Advance(deadline - now);
    return false;
  }
  int ReadbacksInFlight() const override { return int(inFlight.size() + completed.size()); }

  // The composed frame of the last accepted meta enters flight (called by the scripted composite).
  void Composed(const cv::Mat& pixels) {
    if (!metas.empty() && acceptMeta) inFlight.push_back({pixels.clone(), metas.back()});
  }
  bool CompleteOldest(pexon::gpu::ReadbackLoss loss = pexon::gpu::kReadbackDelivered) {
    if (inFlight.empty()) return false;
    GPUCompletedReadback r;
    r.pixels = inFlight.front().first;
    r.meta = inFlight.front().second;
    r.loss = loss;
    if (loss != pexon::gpu::kReadbackDelivered) r.pixels = cv::Mat();
    inFlight.pop_front();
    completed.push_back(std::move(r));
    return true;
  }

  pexon::testing::ManualClock* clock = nullptr;
  bool acceptMeta = true;
  bool completeOnWait = false;
  std::chrono::milliseconds completeAfter{0};  // how long a completing wait takes
  int waits = 0;
  std::vector<GPUReadbackMeta> metas;
  std::deque<std::pair<cv::Mat, GPUReadbackMeta>> inFlight;
  std::deque<GPUCompletedReadback> completed;
};

class FakePreview : public IPreviewSurface {
 public:
  bool attach(bool) override { return true; }
  void setMirror(bool) override {}
  void setVisible(bool) override {}
  void detach() override {}
  bool isPresenting() const override { return presenting; }
  uint64_t stateGeneration() const override { return generation; }
  bool presentNativeTexture(void* texture, int width, int height) override {
    natives.push_back({texture, width, height});
    return true;
  }
  bool presentCpuFrame(const uint8_t*, int width, int height, size_t, bool bgra) override {
    cpuFrames.push_back({width, height, bgra ? 1 : 0});
    return true;
  }
  struct Native {
    void* texture;
    int width, height;
  };
  bool presenting = false;
  uint64_t generation = 1;
  std::vector<Native> natives;
  std::vector<std::array<int, 3>> cpuFrames;
};

// The frame loop's parts around one TickState, with the composite scripted by the test.
class ComposeTest : public ::testing::Test {
 protected:
  ComposeTest() {
    gpu_.clock = &clock_;
    keyer_ = std::make_unique<ChromaKeyProcessor>(
        std::make_unique<FakeKeyer>(std::make_shared<KeyerLog>(), std::make_shared<FakeKeyer::Mode>()));
    context_.width = 64;
    context_.height = 36;
    context_.fps = 30;
    context_.clock = &clock_;
    context_.camera = &camera_;
    context_.chromaKeyer = keyer_.get();
    context_.recorder = &recorder_;
    context_.vcamWriter = &vcam_;
    context_.chromaLock = &chromaLock_;
    context_.chromaSettings = &chromaSettings_;
    context_.mirrorOff = &mirrorOff_;
    context_.cameraView = &view_;
    context_.snapshotBridge = &bridge_;
    context_.chromaPeek = &peek_;
    context_.pictureLossReporter = &losses_;
    context_.keyingFailureReporter = &keyingFailures_;
    context_.compositor = &compositor_;
    compositor_.readbacks = &gpu_;
    compositor_.compose = [this](const cv::Mat&, GPUTextureHandle*, bool) {
      ComposedFrame out{frame_.clone(), kind_};
      if (kind_ == ComposedKind::ReadbackPending) gpu_.Composed(frame_);
      return out;
    };
    state_ = std::make_unique<TickState>(context_, clock_.NowUs());
    state_->asyncReadback = true;
    state_->width = 64;
    state_->height = 36;
  }

  // One second half with these per-tick facts.
  void Tick(std::function<void(TickInputs&)> plan = {}) {
    TickInputs inputs(clock_);
    inputs.frameMark.Open(30.0, clock_.SteadyNow());
    if (plan) plan(inputs);
    ComposeAndHandOut(context_, *state_, inputs);
  }

  pexon::testing::ManualClock clock_{10'000'000};
  frameloop_test::FakeCamera camera_{clock_};
  FakeGpu gpu_;
  frameloop_test::FakeCompositor compositor_;
  FakePreview preview_;
  FakeRecorder recorder_;
  FakeVCam vcam_;
  FakeLosses losses_;
  RecordingKeyingFailures keyingFailures_;
  std::unique_ptr<ChromaKeyProcessor> keyer_;
  std::mutex chromaLock_;
  ChromaKeyParams chromaSettings_;
  std::atomic<bool> mirrorOff_{false};
  std::atomic<bool> peek_{false};
  PublishedCameraView view_;
  SnapshotBridge bridge_;
  FrameLoopContext context_;
  std::unique_ptr<TickState> state_;

  const int& composites_ = compositor_.composites;
  ComposedKind kind_ = ComposedKind::ReadbackPending;
  cv::Mat frame_ = cv::Mat(36, 64, CV_8UC4, cv::Scalar(10, 20, 30, 255));
};

TEST_F(ComposeTest, AnIdleEngineComposesOnceThenOnlyOnChanges) {
  state_->asyncReadback = false;
  kind_ = ComposedKind::CameraCopy;
  Tick();
  EXPECT_EQ(composites_, 1);
  EXPECT_EQ(state_->tickNumber, 1u);

  for (int i = 0; i < 3; ++i) Tick();  // nothing changed
  EXPECT_EQ(composites_, 1);
  EXPECT_EQ(state_->tickNumber, 4u);  // skipped ticks still count
  EXPECT_EQ(GetLastFrameProcessed(), 3u);

  struct Change {
    const char* what;
    std::function<void()> apply;
    std::function<void(TickInputs&)> plan;
  };
  const Change changes[] = {
      {"content", [this] { ++compositor_.content; }, {}},
      {"chroma", [this] { state_->chroma.similarity += 0.1f; }, {}},
      {"view", [this] { view_.view.zoom = 2.0f; }, {}},
      {"peek", [this] { peek_ = true; }, {}},
      {"animation", [this] { compositor_.animating = true; }, {}},
      {"camera frame", [] {}, [](TickInputs& in) { in.gotNew = true; }},
      {"scene", [] {}, [](TickInputs& in) { in.sceneApplied = true; }},
      {"recording", [] {}, [](TickInputs& in) { in.epoch = 3; }},
      {"virtual camera", [] {}, [](TickInputs& in) { in.vcamTakes = true; }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    const int before = composites_;
    change.apply();
    Tick(change.plan);
    EXPECT_EQ(composites_, before + 1);
    compositor_.animating = false;
    Tick();  // and idle again
    EXPECT_EQ(composites_, before + 1);
  }
}

TEST_F(ComposeTest, APresentingPreviewComposesAgainOnlyWhenItsStateChanges) {
  state_->asyncReadback = false;
  kind_ = ComposedKind::CameraCopy;
  context_.previewSurface = &preview_;
  Tick();
  preview_.presenting = true;
  Tick();  // the last frame was not presented
  EXPECT_EQ(composites_, 2);
  ASSERT_EQ(preview_.cpuFrames.size(), 1u);
  EXPECT_EQ(preview_.cpuFrames[0], (std::array<int, 3>{64, 36, 1}));  // a CPU composite is BGRA
  Tick();
  Tick();
  EXPECT_EQ(composites_, 2);
  preview_.generation = 2;
  Tick();
  EXPECT_EQ(composites_, 3);
  Tick();
  EXPECT_EQ(composites_, 3);
}

TEST_F(ComposeTest, AsynchronousReadbacksReachTheRecorderWithTheirToken) {
  auto recording = [](TickInputs& in) {
    in.epoch = 7;
    in.cpuOut = true;
  };
  Tick(recording);
  Tick(recording);
  ASSERT_EQ(gpu_.metas.size(), 2u);
  EXPECT_EQ(recorder_.reservedEpochs, (std::vector<std::uint64_t>{7, 7}));
  EXPECT_EQ(gpu_.metas[0].recorderToken, 100u);
  EXPECT_TRUE(gpu_.metas[0].toRecorder);
  EXPECT_EQ(gpu_.metas[0].pixelOrder, 1);
  EXPECT_EQ(state_->pendingReadbacks, 2u);
  EXPECT_TRUE(recorder_.syncFrames.empty());  // the pixels are not here yet

  // The first completes, the second is lost; both go back through the readback delivery.
  gpu_.CompleteOldest();
  gpu_.CompleteOldest(pexon::gpu::kReadbackRingFull);
  while (auto r = gpu_.TakeCompletedReadback()) DeliverReadback(context_, *state_, *r);
  ASSERT_EQ(recorder_.asyncFrames.size(), 1u);
  EXPECT_EQ(recorder_.asyncFrames[0].epochOrToken, 100u);
  EXPECT_EQ(recorder_.asyncFrames[0].presentUs, gpu_.metas[0].frameTimeUs);
  EXPECT_EQ(recorder_.asyncFrames[0].order, pexon::PixelOrder::Rgba);
  EXPECT_EQ(recorder_.cancelled, std::vector<std::uint64_t>{101});
  EXPECT_EQ(losses_.reports, std::vector<std::string>{"recording:ring_full"});
  EXPECT_EQ(state_->pendingReadbacks, 0u);
}

// Every output takes the tick's frame by the same path: the preview shows its GPU picture or its
// current CPU pixels; the recorder and the virtual camera take its current pixels, or else its
// readback when that arrives, and an NV12 camera takes a composed frame only from its readback.
TEST_F(ComposeTest, EachOutputTakesTheFrameOrItsReadback) {
  struct Case {
    const char* what;
    ComposedKind kind;
    bool cpuOut;
    bool nv12;
    int previewCpu;      // CPU frames presented
    int previewNative;   // GPU pictures presented
    int recordedNow;     // frames the recorder took at once
    int cameraNow;       // frames the camera was written at once
    int recordedLater;   // frames the recorder took from the readback
    int cameraLater;     // frames the camera was written from the readback (pixels or NV12)
  };
  const Case cases[] = {
      {"camera copy", ComposedKind::CameraCopy, true, false, 1, 0, 1, 1, 0, 0},
      {"composed with a CPU copy", ComposedKind::Composed, true, false, 0, 1, 1, 1, 0, 0},
      {"composed for an NV12 camera", ComposedKind::Composed, true, true, 0, 1, 1, 0, 0, 0},
      {"composed without a CPU copy", ComposedKind::Composed, false, false, 0, 1, 0, 0, 0, 0},
      {"read back later", ComposedKind::ReadbackPending, true, false, 0, 1, 0, 0, 1, 1},
      {"read back later as NV12", ComposedKind::ReadbackPending, true, true, 0, 1, 0, 0, 1, 1},
  };
  context_.previewSurface = &preview_;
  preview_.presenting = true;
  int texture = 0;
  compositor_.texture = &texture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kind_ = c.kind;
    preview_.cpuFrames.clear();
    preview_.natives.clear();
    recorder_.syncFrames.clear();
    recorder_.asyncFrames.clear();
    vcam_.writes.clear();
    vcam_.nv12Times.clear();
    vcam_.width = 64;
    vcam_.height = 36;
    Tick([&c](TickInputs& in) {
      in.epoch = 7;
      in.vcamTakes = true;
      in.nv12 = c.nv12;
      in.cpuOut = c.cpuOut;
    });
    EXPECT_EQ(static_cast<int>(preview_.cpuFrames.size()), c.previewCpu);
    EXPECT_EQ(static_cast<int>(preview_.natives.size()), c.previewNative);
    EXPECT_EQ(static_cast<int>(recorder_.syncFrames.size()), c.recordedNow);
    EXPECT_EQ(static_cast<int>(vcam_.writes.size() + vcam_.nv12Times.size()), c.cameraNow);
    if (!preview_.natives.empty()) {
      EXPECT_EQ(preview_.natives[0].texture, &texture);
    }
    if (!preview_.cpuFrames.empty()) {
      EXPECT_EQ(preview_.cpuFrames[0][2], 1);  // a camera copy is BGRA
    }
    if (c.recordedNow != 0) {
      EXPECT_EQ(recorder_.syncFrames[0].epochOrToken, 7u);
      EXPECT_EQ(recorder_.syncFrames[0].order,
                c.kind == ComposedKind::CameraCopy ? pexon::PixelOrder::Bgra : pexon::PixelOrder::Rgba);
    }

    // The readback, when there is one, reaches the recorder and the camera by the same path.
    if (!gpu_.inFlight.empty()) {
      GPUCompletedReadback r;
      r.meta = gpu_.inFlight.back().second;
      r.pixels = frame_.clone();
      r.nv12 = cv::Mat(54, 64, CV_8UC1, cv::Scalar(5));
      gpu_.inFlight.clear();
      DeliverReadback(context_, *state_, r);
    }
    EXPECT_EQ(static_cast<int>(recorder_.asyncFrames.size()), c.recordedLater);
    EXPECT_EQ(static_cast<int>(vcam_.writes.size() + vcam_.nv12Times.size()), c.cameraNow + c.cameraLater);
    EXPECT_EQ(static_cast<int>(vcam_.nv12Times.size()), c.nv12 && c.cameraLater != 0 ? 1 : 0);
    EXPECT_EQ(state_->pendingReadbacks, 0u);
  }
}

TEST_F(ComposeTest, AReservationWithoutAReadbackIsGivenBack) {
  gpu_.acceptMeta = false;  // the GPU compositor refuses the record
  Tick([](TickInputs& in) { in.epoch = 7; });
  EXPECT_EQ(recorder_.cancelled, std::vector<std::uint64_t>{100});
  EXPECT_EQ(state_->pendingReadbacks, 0u);

  gpu_.acceptMeta = true;
  kind_ = ComposedKind::Composed;  // composed with a synchronous copy: the recorder takes it now
  Tick([](TickInputs& in) {
    in.epoch = 7;
    in.cpuOut = true;
  });
  EXPECT_EQ(recorder_.cancelled, (std::vector<std::uint64_t>{100, 101}));
  ASSERT_EQ(recorder_.syncFrames.size(), 1u);
  EXPECT_EQ(recorder_.syncFrames[0].order, pexon::PixelOrder::Rgba);
  EXPECT_EQ(state_->pendingReadbacks, 0u);
}

TEST_F(ComposeTest, AStoppedRecordingWaits250MsForItsLastFramesThenAbortsThem) {
  LogCapture log("frame");
  for (int i = 0; i < 2; ++i) Tick([](TickInputs& in) { in.epoch = 7; });
  ASSERT_EQ(state_->pendingReadbacks, 2u);
  const auto before = clock_.SteadyNow();
  kind_ = ComposedKind::CameraCopy;
  Tick([](TickInputs& in) { in.gotNew = true; });  // the recording stopped; nothing completes
  // Sanitizer builds stretch the wait by their slow-build factor.
  const int waitMs = 250 * pexon::platform::kSlowBuildFactor;
  EXPECT_EQ(clock_.SteadyNow() - before, std::chrono::milliseconds(waitMs));
  EXPECT_EQ(recorder_.aborts, 1);
  EXPECT_EQ(state_->pendingReadbacks, 0u);
  int warnings = 0;
  for (const auto& line : log.Lines()) {
    warnings += line == "warning|The GPU did not finish within " + std::to_string(waitMs) +
                            " ms: the snapshot fails and the recording's last pictures are dropped";
  }
  EXPECT_EQ(warnings, 1);

  // When they do arrive in time, nothing is aborted.
  gpu_.inFlight.clear();
  kind_ = ComposedKind::ReadbackPending;
  for (int i = 0; i < 2; ++i) Tick([](TickInputs& in) { in.epoch = 8; });
  gpu_.completeOnWait = true;
  kind_ = ComposedKind::CameraCopy;
  Tick([](TickInputs& in) { in.gotNew = true; });
  EXPECT_EQ(recorder_.aborts, 1);
  EXPECT_EQ(recorder_.asyncFrames.size(), 2u);
  EXPECT_EQ(state_->pendingReadbacks, 0u);
}

TEST_F(ComposeTest, AFullReadbackRingHandsOutItsOldestBeforeTheNextComposite) {
  // A GPU three frames behind: the oldest finishes only when waited for, and slower than the
  // composite's own 250 ms wait for its slot. It reaches the virtual camera before the fourth
  // composite, which would otherwise reuse its slot and drop it.
  gpu_.completeOnWait = true;
  gpu_.completeAfter = std::chrono::milliseconds(400);
  auto camera = [](TickInputs& in) { in.vcamTakes = true; };
  for (int i = 0; i < 3; ++i) Tick(camera);
  EXPECT_EQ(gpu_.waits, 0);  // room was left: no tick waited
  EXPECT_TRUE(vcam_.writes.empty());
  const std::int64_t first = gpu_.metas[0].frameTimeUs;
  compositor_.compose = [this, first](const cv::Mat&, GPUTextureHandle*, bool) {
    EXPECT_EQ(gpu_.inFlight.size(), 2u);
    EXPECT_EQ(vcam_.writes.size(), 1u);
    if (!vcam_.writes.empty()) EXPECT_EQ(vcam_.writes[0].presentUs, first);
    gpu_.Composed(frame_);
    return ComposedFrame{frame_.clone(), ComposedKind::ReadbackPending};
  };
  Tick(camera);
  EXPECT_EQ(composites_, 4);
  EXPECT_EQ(gpu_.waits, 1);
  ASSERT_EQ(vcam_.writes.size(), 1u);
  EXPECT_EQ(vcam_.writes[0].firstByte, 10);
}

TEST_F(ComposeTest, SnapshotsAreAnsweredFromThisFramesOwnReadback) {
  gpu_.completeOnWait = true;
  frame_ = cv::Mat(1080, 1920, CV_8UC4, cv::Scalar(200, 100, 50, 255));
  SnapshotBridge::Captured answer;
  std::thread asker([&] { answer = bridge_.Capture({80, 640}, 10'000); });
  std::vector<SnapshotBridge::RequestPtr> taken;
  while (taken.empty()) {
    taken = bridge_.TakeRequests();
    std::this_thread::yield();
  }
  Tick([&](TickInputs& in) {
    in.needPixels = true;
    in.cpuOut = true;
    in.snapshotRequests = taken;
  });
  asker.join();
  ASSERT_EQ(answer.outcome, SnapshotBridge::kAnswered);
  EXPECT_EQ(answer.result.width, 640);
  EXPECT_EQ(answer.result.height, 360);
  // Read as RGBA: the first channel (200) is red.
  const cv::Mat decoded = cv::imdecode(answer.result.jpeg, cv::IMREAD_COLOR);
  EXPECT_GT(decoded.at<cv::Vec3b>(10, 10)[2], 180);
}

TEST_F(ComposeTest, ASnapshotWhoseReadbackNeverComesFails) {
  SnapshotBridge::Captured answer;
  std::thread asker([&] { answer = bridge_.Capture({80, 0}, 10'000); });
  std::vector<SnapshotBridge::RequestPtr> taken;
  while (taken.empty()) {
    taken = bridge_.TakeRequests();
    std::this_thread::yield();
  }
  Tick([&](TickInputs& in) {
    in.needPixels = true;
    in.cpuOut = true;
    in.snapshotRequests = taken;
  });
  asker.join();
  EXPECT_EQ(answer.outcome, SnapshotBridge::kFailed);
}

TEST_F(ComposeTest, AnEmptyCompositeIsNotCountedAndBacksOff) {
  LogCapture log("composite");
  state_->asyncReadback = false;
  kind_ = ComposedKind::CameraCopy;
  frame_ = cv::Mat();
  const std::uint64_t tick = state_->tickNumber;
  const int sleeps = clock_.SleepCalls();
  Tick([](TickInputs& in) { in.vcamTakes = true; });
  Tick([](TickInputs& in) { in.vcamTakes = true; });
  EXPECT_EQ(state_->tickNumber, tick);
  EXPECT_EQ(clock_.SleepCalls(), sleeps + 2);
  EXPECT_TRUE(vcam_.writes.empty());
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"warning|composite returned empty frame",
                                                   "warning|composite returned empty frame"}));
}

TEST_F(ComposeTest, AFrameOfAnotherSizeResizesTheVirtualCameraOnce) {
  state_->asyncReadback = false;
  kind_ = ComposedKind::CameraCopy;
  frame_ = cv::Mat(40, 80, CV_8UC4, cv::Scalar::all(1));
  Tick([](TickInputs& in) { in.vcamTakes = true; });
  Tick([](TickInputs& in) { in.vcamTakes = true; });
  EXPECT_EQ(vcam_.resizes, (std::vector<std::vector<int>>{{80, 40, 30}}));
  EXPECT_EQ(state_->width, 80);
  EXPECT_EQ(state_->height, 40);
  ASSERT_EQ(vcam_.writes.size(), 2u);
  EXPECT_EQ(vcam_.writes[0].order, pexon::PixelOrder::Bgra);
  EXPECT_TRUE(state_->vcamSending);

  Tick();  // the camera stopped taking frames: sending stops once
  Tick([](TickInputs& in) { in.gotNew = true; });
  EXPECT_EQ(vcam_.stops, 1);
  EXPECT_FALSE(state_->vcamSending);
}

TEST_F(ComposeTest, TheFirstThreeTicksWriteDiagnostics) {
  LogCapture log("frame");
  state_->asyncReadback = false;
  kind_ = ComposedKind::CameraCopy;
  for (int i = 0; i < 5; ++i) Tick([](TickInputs& in) { in.gotNew = true; });
  int diag = 0;
  for (const auto& line : log.Lines()) {
    if (line.find("[DIAG] Frame ") == std::string::npos) continue;
    ++diag;
    EXPECT_TRUE(line.find("Frame 0 ") != std::string::npos || line.find("Frame 1 ") != std::string::npos ||
                line.find("Frame 2 ") != std::string::npos)
        << line;
  }
  EXPECT_EQ(diag, 12);  // four lines for each of ticks 0, 1 and 2
}

}  // namespace
