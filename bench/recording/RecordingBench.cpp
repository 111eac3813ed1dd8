// The recorder's costs at 1920x1080 beside their floors measured in the same run: queueing a
// frame, the recording manager taking a composed frame (stamp and copy into the queue under the
// gate's mutex), and converting BGRA to YUV420P beside one memcpy of the frame; encoding 120 frames
// through FFmpegRecorder beside the ffmpeg command line encoding the same raw frames with the
// same settings (libx264 veryfast/zerolatency, the same rates, GOP 60, no B-frames).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "platform/clock/HostTime.h"
#include "recording/FFmpegRecorder.h"
#include "recording/RecordingManager.h"
#include "recording/VideoFrameQueue.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kEncodeFrames = 120;

cv::Mat Picture(int seed) {
  cv::Mat picture(kHeight, kWidth, CV_8UC4);
  cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(255));
  cv::Mat band = picture.colRange((seed * 16) % (kWidth - 64), (seed * 16) % (kWidth - 64) + 64);
  band.setTo(cv::Scalar::all(255));
  return picture;
}

std::filesystem::path ScratchDir() {
  auto dir = std::filesystem::temp_directory_path() / ("pexon-recording-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

void BM_MemcpyFrame(benchmark::State& state) {
  std::vector<std::uint8_t> source(static_cast<std::size_t>(kWidth) * kHeight * 4, 1), destination(source.size());
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), source.size());
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMillisecond);

// Push of a frame into a warm pool, with the pop and recycle the encoder thread does.
void BM_QueuePush(benchmark::State& state) {
  pexon::recording::VideoFrameQueue queue(90);
  const cv::Mat picture = Picture(0);
  pexon::recording::VideoFrameQueue::Frame frame;
  for (int i = 0; i < 4; ++i) {
    queue.Push(picture, pexon::PixelOrder::Bgra, i);
    queue.WaitPop(&frame);
    queue.Recycle(std::move(frame.picture));
  }
  const std::uint8_t* warm = nullptr;
  std::int64_t fresh = 0;
  for (auto _ : state) {
    queue.Push(picture, pexon::PixelOrder::Bgra, 0);
    state.PauseTiming();
    queue.WaitPop(&frame);
    if (warm != nullptr && frame.picture.data != warm) ++fresh;
    warm = frame.picture.data;
    queue.Recycle(std::move(frame.picture));
    state.ResumeTiming();
  }
  state.counters["fresh_buffers"] = static_cast<double>(fresh);
}
BENCHMARK(BM_QueuePush)->Unit(benchmark::kMillisecond);

// The encoder thread's conversion: BGRA (BT.601 full range) to YUV420P (BT.709 limited).
void BM_EncodeConvert(benchmark::State& state) {
  const cv::Mat picture = Picture(0);
  SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGRA, kWidth, kHeight, AV_PIX_FMT_YUV420P,
                                   SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
  sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_DEFAULT), 1, sws_getCoefficients(SWS_CS_ITU709), 0, 0,
                           1 << 16, 1 << 16);
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = kWidth;
  frame->height = kHeight;
  av_frame_get_buffer(frame, 0);
  const std::uint8_t* src[4] = {picture.data, nullptr, nullptr, nullptr};
  const int stride[4] = {static_cast<int>(picture.step[0]), 0, 0, 0};
  for (auto _ : state) {
    sws_scale(sws, src, stride, 0, kHeight, frame->data, frame->linesize);
    benchmark::ClobberMemory();
  }
  av_frame_free(&frame);
  sws_freeContext(sws);
}
BENCHMARK(BM_EncodeConvert)->Unit(benchmark::kMillisecond);

// The frame loop's synchronous hand-over to a running part (test microphone: no sound), while
// the encoder thread drains the queue.
void BM_ProcessVideoFrame(benchmark::State& state) {
  const auto dir = ScratchDir() / "manager";
  RecordingManager manager(30, nullptr,
                           RecordingManager::MicrophoneSource{[] { return std::vector<pexon::AudioDeviceInfo>{}; },
                                                              [] { return std::optional<std::string>(); }});
  RecordingManager::Config config;
  config.audioDeviceId = RecordingManager::kNoAudioTestDevice;
  config.outputDir = dir.string();
  manager.setConfig(config);
  const std::string refused = manager.startRecording({});
  if (!refused.empty()) {
    state.SkipWithError(refused.c_str());
    return;
  }
  const cv::Mat picture = Picture(1);
  const std::uint64_t epoch = manager.videoFrameEpoch();
  // Past the queue's first fill, whose buffers are new: from then on each frame reuses one.
  for (std::size_t i = 0; i < 2 * FFmpegRecorder::kQueueCapacity; ++i) {
    manager.processVideoFrame(picture, pexon::PixelOrder::Bgra, pexon::audio::HostTimeNowUs(), epoch);
  }
  for (auto _ : state) {
    manager.processVideoFrame(picture, pexon::PixelOrder::Bgra, pexon::audio::HostTimeNowUs(), epoch);
  }
  manager.stopRecording(IFrameRecorder::StopReason::Requested);
  manager.waitForFinalize();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ProcessVideoFrame)->Unit(benchmark::kMillisecond);

std::vector<cv::Mat>& Frames() {
  static std::vector<cv::Mat> frames = [] {
    std::vector<cv::Mat> out;
    for (int i = 0; i < kEncodeFrames; ++i) out.push_back(Picture(i));
    return out;
  }();
  return frames;
}

// 120 frames through the recorder, paced only by the encoder (no drops), then finalized.
void BM_RecorderEncode120(benchmark::State& state) {
  const auto dir = ScratchDir();
  const auto& frames = Frames();
  for (auto _ : state) {
    FFmpegRecorder recorder;
    FFmpegRecorder::Config config;
    config.fps = 30;
    config.outputPath = (dir / "recorder.mp4").string();
    if (!recorder.initialize(config)) {
      state.SkipWithError(recorder.lastError().c_str());
      break;
    }
    for (int i = 0; i < kEncodeFrames; ++i) {
      while (recorder.queueDepth() >= 60) std::this_thread::sleep_for(std::chrono::microseconds(200));
      recorder.writeVideoFrame(frames[i], pexon::PixelOrder::Bgra, i * 33333LL);
    }
    recorder.finalize();
    if (recorder.droppedFrames() != 0) state.SkipWithError("frames dropped");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RecorderEncode120)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The floor: the ffmpeg command line encoding the same raw frames with the same settings.
void BM_FfmpegCliEncode120(benchmark::State& state) {
  const auto dir = ScratchDir();
  const auto raw = dir / "frames.bgra";
  {
    std::ofstream out(raw, std::ios::binary);
    for (const auto& f : Frames()) out.write(reinterpret_cast<const char*>(f.data), static_cast<std::streamsize>(f.total() * 4));
  }
  const std::string command = "ffmpeg -v error -y -f rawvideo -pix_fmt bgra -s 1920x1080 -r 30 -i '" + raw.string() +
                              "' -c:v libx264 -preset veryfast -tune zerolatency -b:v 6250000 -maxrate 7500000 "
                              "-bufsize 12500000 -g 60 -bf 0 -pix_fmt yuv420p -color_range tv -colorspace bt709 "
                              "-color_primaries bt709 -color_trc bt709 '" +
                              (dir / "cli.mp4").string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("ffmpeg failed");
      break;
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FfmpegCliEncode120)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
