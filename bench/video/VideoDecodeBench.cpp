// Decoding a 10 s 1920x1080 H.264 file through the media source into NV12 pixel buffers, beside a
// plain libavcodec decode loop of the same file (the floor). Both count frames per CPU second of
// the whole process; the ratio shows what the layer adds (one NV12 copy per frame and the
// worker's bookkeeping).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/clock/HostTime.h"
#include "video/MediaSource.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

std::string MediaPath() {
  const char* env = std::getenv("PEXON_BENCH_MEDIA");
  return env ? env : PEXON_BENCH_MEDIA;
}

void BM_PlainLibavcodecDecode(benchmark::State& state) {
  int64_t frames = 0;
  for (auto _ : state) {
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, MediaPath().c_str(), nullptr, nullptr) < 0) {
      state.SkipWithError("media file missing: run ctest -R video_media_files first");
      return;
    }
    avformat_find_stream_info(format, nullptr);
    const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodec* codec = avcodec_find_decoder(format->streams[index]->codecpar->codec_id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, format->streams[index]->codecpar);
    ctx->thread_count = 2;  // as the media source's decoder
    ctx->thread_type = FF_THREAD_FRAME;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto drain = [&] {
      while (avcodec_receive_frame(ctx, frame) >= 0) {
        ++frames;
        benchmark::DoNotOptimize(frame->data[0]);
        av_frame_unref(frame);
      }
    };
    while (av_read_frame(format, packet) >= 0) {
      if (packet->stream_index == index && avcodec_send_packet(ctx, packet) >= 0) drain();
      av_packet_unref(packet);
    }
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    avformat_close_input(&format);
  }
  state.SetItemsProcessed(frames);
}
BENCHMARK(BM_PlainLibavcodecDecode)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The media source paces decoding to the host clock; a clock running 64 times fast lets it decode
// as fast as it can while its pacing logic runs as usual.
int64_t FastClock() { return pexon::audio::HostTimeNowUs() * 64; }

void BM_MediaSourceDecodeToNv12(benchmark::State& state) {
  pexon::video::SetMediaHostClock(&FastClock);
  int64_t total = 0;
  for (auto _ : state) {
    std::atomic<int64_t> frames{0};
    pexon::video::MediaSource source(MediaPath());
    source.setDeferStart(true);
    source.setLoopEnabled(false);
    source.setVideoFrameCallback([&](pexon::video::TimedVideoFrame f) {
      benchmark::DoNotOptimize(f.hw->pixelBuffer.get());
      frames++;
    });
    if (!source.open(0, 0)) {
      state.SkipWithError("media file missing: run ctest -R video_media_files first");
      break;
    }
    source.start(false);
    while (!source.isPaused() && source.state() != pexon::video::MediaSource::kStopped)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    source.stop();
    total += frames.load();
  }
  pexon::video::SetMediaHostClock(nullptr);
  state.SetItemsProcessed(total);
}
BENCHMARK(BM_MediaSourceDecodeToNv12)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
