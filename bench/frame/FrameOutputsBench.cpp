// Per-frame cost of handing a 1920x1080 frame out, beside one memcpy of the frame: delivering a
// finished readback to the recorder and the virtual camera, and the JPEG of a slide preview.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "output/IVirtualCamWriter.h"
#include "pipeline/FrameOutputs.h"
#include "output/IFrameRecorder.h"
#include "platform/clock/Clock.h"
#include "telemetry/PictureLossReporter.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// A slide-like picture: smooth gradients with a few hard edges.
cv::Mat Frame() {
  // Each pixel's channel 0 is x·255/1920 and channel 1 is y·255/1080, both in integer steps. For
  // example, x = 1919 gives 254. Channel 2 is 230 inside the boxes and 40 elsewhere, and alpha is
  // 255.
  cv::Mat frame(kHeight, kWidth, CV_8UC4);
  for (int y = 0; y < kHeight; ++y) {
    auto* row = frame.ptr<cv::Vec4b>(y);
    for (int x = 0; x < kWidth; ++x) {
      // The box test is (x/240 + y/180) % 5 == 0. For example, (0,0) is inside a box, while
      // (240,0) gives 1 and is outside.
      const bool box = (x / 240 + y / 180) % 5 == 0;
      row[x] = cv::Vec4b(static_cast<uchar>(x * 255 / kWidth), static_cast<uchar>(y * 255 / kHeight),
                         box ? 230 : 40, 255);
    }
  }
  return frame;
}

// Takes each frame the way a recorder queue does: one copy.
class CopyingRecorder : public IFrameRecorder {
 public:
  // Always reports recording at epoch 1.
  bool isRecording() const override { return true; }
  void stopRecording(StopReason) override {}
  std::uint64_t videoFrameEpoch() const override { return 1; }
  void processVideoFrame(const cv::Mat& frame, pexon::PixelOrder, std::int64_t, std::uint64_t) override {
    frame.copyTo(last);
  }
  // Always hands out token 1, the value BM_DeliverReadback puts in `recorderToken`.
  std::uint64_t reserveAsyncVideoFrame(std::uint64_t) override { return 1; }
  void cancelAsyncVideoFrame(std::uint64_t) override {}
  // The sync and async paths both cost one copy into `last`.
  void completeAsyncVideoFrame(const cv::Mat& frame, pexon::PixelOrder, std::int64_t, std::uint64_t) override {
    frame.copyTo(last);
  }
  void abortPendingAsyncVideoFrames() override {}
  cv::Mat last;
};

// Copies each frame into its own buffer, as the write thread's queue does.
class CopyingCamera : public IVirtualCamWriter {
 public:
  // The buffer is sized once here. WriteFrame then always copies exactly buffer.size() bytes
  // (8,294,400) with no resize.
  CopyingCamera() : buffer(static_cast<std::size_t>(kWidth) * kHeight * 4) {}
  bool Create(std::uint32_t, std::uint32_t, std::int32_t) override { return true; }
  VCamWrite WriteFrame(const std::uint8_t* pixels, pexon::PixelOrder, std::int64_t) override {
    std::memcpy(buffer.data(), pixels, buffer.size());
    return VCamWrite::Queued;
  }
  bool TakesFrames() const override { return true; }
  // Reports that it takes no NV12 frames.
  bool AcceptsNv12() const override { return false; }
  std::vector<Written> TakeWritten() override { return {}; }
  void StopSending() override {}
  bool Resize(std::uint32_t, std::uint32_t, std::int32_t) override { return true; }
  void MaybeReconnect() override {}
  void RefreshConsumersThrottled() override {}
  void Close() override {}
  std::atomic<bool>& active_flag() override { return active; }
  bool VCamInUse() const override { return true; }
  nlohmann::json VCamError() const override { return nullptr; }
  std::vector<std::uint8_t> buffer;
  std::atomic<bool> active{true};
};

class NoLosses : public pexon::telemetry::PictureLosses {
 public:
  // Drops every report.
  void Report(const pexon::telemetry::PictureLoss&) override {}
};

void BM_MemcpyFrame(benchmark::State& state) {
  const cv::Mat frame = Frame();
  // Sized from the frame itself: total() × elemSize() is 2,073,600 × 4 bytes.
  std::vector<std::uint8_t> target(frame.total() * frame.elemSize());
  for (auto _ : state) {
    std::memcpy(target.data(), frame.data, target.size());
    benchmark::DoNotOptimize(target.data());
  }
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMillisecond);

void BM_DeliverReadback(benchmark::State& state) {
  CopyingRecorder recorder;
  CopyingCamera camera;
  NoLosses losses;
  // These locals are declared before `outputs`, so they live at least as long as it does.
  std::uint64_t pending = 0;
  bool sending = false;
  bool misfit = false;
  std::int32_t width = kWidth;
  std::int32_t height = kHeight;
  pexon::frame::FrameOutputs outputs({pexon::platform::AppClock(), nullptr, false, &recorder, &camera, &losses},
                                     {pending, sending, misfit, width, height});
  GPUCompletedReadback readback;
  readback.pixels = Frame();
  // The token and both destination flags are set once. Only the frame time changes per iteration.
  readback.meta.recorderToken = 1;
  readback.meta.toRecorder = true;
  readback.meta.toCameraPixels = true;
  for (auto _ : state) {
    readback.meta.frameTimeUs = pexon::platform::AppClock().NowUs();
    outputs.HandleReadback(readback);
    // Keeps the camera copy from being discarded as unused.
    benchmark::DoNotOptimize(camera.buffer.data());
  }
}
BENCHMARK(BM_DeliverReadback)->Unit(benchmark::kMillisecond);

void BM_EncodeSlidePreview(benchmark::State& state) {
  const cv::Mat frame = Frame();
  for (auto _ : state) {
    // This and BM_EncodeFullSnapshot encode the same frame and differ only in the 85/640 and 90/0
    // arguments.
    auto jpeg = pexon::frame::EncodePreview(frame, false, 85, 640, "bench");
    benchmark::DoNotOptimize(jpeg);
  }
}
BENCHMARK(BM_EncodeSlidePreview)->Unit(benchmark::kMillisecond);

void BM_EncodeFullSnapshot(benchmark::State& state) {
  const cv::Mat frame = Frame();
  for (auto _ : state) {
    auto jpeg = pexon::frame::EncodePreview(frame, false, 90, 0, "bench");
    benchmark::DoNotOptimize(jpeg);
  }
}
BENCHMARK(BM_EncodeFullSnapshot)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
