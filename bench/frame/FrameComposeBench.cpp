// The composing half of one 1920x1080 tick with a new camera picture, beside one memcpy of the
// frame: the camera picture is drawn, composed (a stand-in compositor that copies the camera
// picture, as the compositor's no-scene fast path does), presented as a CPU frame, recorded and
// written to the virtual camera, each of which copies the frame once.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "frame/FrameFakes.h"
#include "frameloop/FrameLoopFakes.h"
#include "pipeline/FrameTick.h"
#include "output/IPreviewSurface.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

class CopyingPreview : public IPreviewSurface {
 public:
  bool attach(bool) override { return true; }
  void setMirror(bool) override {}
  void setVisible(bool) override {}
  void detach() override {}
  bool isPresenting() const override { return true; }
  uint64_t stateGeneration() const override { return 1; }
  bool presentNativeTexture(void*, int, int) override { return false; }
  // Copies stride × height bytes, not width × 4 × height: a packed 1920-wide frame has a stride of
  // 7680, giving 8,294,400 bytes. The buffer is resized only when that size changes, so each later
  // tick only pays for the copy. Returns true for any positive width.
  bool presentCpuFrame(const uint8_t* pixels, int width, int height, size_t stride, bool) override {
    buffer.resize(stride * static_cast<size_t>(height));
    std::memcpy(buffer.data(), pixels, buffer.size());
    return width > 0;
  }
  std::vector<uint8_t> buffer;
};

class CopyingCamera : public frame_test::FakeVCam {
 public:
  // Always copies a fixed 1920 × 1080 × 4 = 8,294,400 bytes, whatever frame it is handed, so
  // `pixels` must hold at least that much. It always answers Queued.
  VCamWrite WriteFrame(const std::uint8_t* pixels, pexon::PixelOrder, std::int64_t) override {
    buffer.resize(static_cast<std::size_t>(kWidth) * kHeight * 4);
    std::memcpy(buffer.data(), pixels, buffer.size());
    return VCamWrite::Queued;
  }
  // Returns an empty list, so no written-frame records build up across iterations.
  std::vector<Written> TakeWritten() override { return {}; }
  std::vector<std::uint8_t> buffer;
};

class CopyingRecorder : public frame_test::FakeRecorder {
 public:
  // copyTo reuses `last`'s storage once its size and type match, so after the first tick this is
  // one plain copy.
  void processVideoFrame(const cv::Mat& frame, pexon::PixelOrder, std::int64_t, std::uint64_t) override {
    frame.copyTo(last);
  }
  cv::Mat last;
};

void BM_MemcpyFrame(benchmark::State& bench) {
  std::vector<std::uint8_t> from(static_cast<std::size_t>(kWidth) * kHeight * 4, 7), to(from.size());
  for (auto _ : bench) {
    std::memcpy(to.data(), from.data(), to.size());
    benchmark::DoNotOptimize(to.data());
  }
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMillisecond);

void BM_ComposeAndHandOut(benchmark::State& bench) {
  frameloop_test::LoopRig rig;
  CopyingPreview preview;
  CopyingCamera camera;
  CopyingRecorder recorder;
  // Set to the same epoch and take flag that every tick's inputs carry below.
  recorder.epoch = 1;
  camera.takes = true;
  rig.context.width = kWidth;
  rig.context.height = kHeight;
  rig.context.previewSurface = &preview;
  rig.context.vcamWriter = &camera;
  rig.context.recorder = &recorder;
  cv::Mat output;
  rig.compositor.compose = [&output](const cv::Mat& picture, GPUTextureHandle*, bool) {
    picture.copyTo(output);
    return pexon::frame::ComposedFrame{output, pexon::frame::ComposedKind::CameraCopy};
  };
  // Built once, outside the loop, so `tickNumber` counts every timed tick for the `frames`
  // counter.
  pexon::frame::TickState state(rig.context, rig.clock.NowUs());
  state.chroma.greenScreen = GreenScreenMode::None;
  CameraFrame frame;
  frame.picture = cv::Mat(kHeight, kWidth, CV_8UC4, cv::Scalar(30, 160, 90, 255));
  frame.timestamp = rig.clock.NowUs();
  // The picture is taken once. Each iteration sets gotNew so that every tick handles it as a new
  // camera picture.
  state.picture.Take(frame);
  for (auto _ : bench) {
    // The inputs are rebuilt every iteration, with a frame mark opened at 30.0 on the steady
    // clock's current time.
    pexon::frame::TickInputs inputs(rig.clock);
    inputs.frameMark.Open(30.0, rig.clock.SteadyNow());
    inputs.gotNew = true;
    inputs.epoch = 1;
    inputs.vcamTakes = true;
    inputs.cpuOut = true;
    pexon::frame::ComposeAndHandOut(rig.context, state, inputs);
  }
  bench.counters["frames"] = static_cast<double>(state.tickNumber);
}
BENCHMARK(BM_ComposeAndHandOut)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
