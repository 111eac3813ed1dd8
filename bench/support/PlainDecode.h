/*
 * Decodes every video frame of a file with plain libavcodec and reports how many frames came out
 * and how much process CPU time passed, as a floor for other decoders. DecodeWithLibavcodec fills
 * a PlainDecode, and PlainDecode's two helpers turn its frames and seconds into rates.
 * ProcessCpuSeconds brackets the whole call, so opening, probing and closing the file count too.
 */
#pragma once
// The decoding floor of video benchmarks: a plain libavcodec loop over a whole file with two frame
// threads (as the media source's decoder has), and the process CPU time it took.
#include <time.h>

#include <cstdint>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace pexon::bench {

// Counts CPU time of every thread in the process, so the decoder's two frame threads are included;
// only the difference of two reads is meaningful.
inline double ProcessCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

struct PlainDecode {
  bool ok = false;
  std::int64_t frames = 0;
  double cpuSeconds = 0.0;
  // Both ratios give 0 instead of dividing by zero; for example, 240 frames in 0.5 s gives 480
  // frames per CPU second and about 2.083 ms per frame.
  double FramesPerCpuSecond() const { return cpuSeconds > 0 ? double(frames) / cpuSeconds : 0.0; }
  double CpuMsPerFrame() const { return frames > 0 ? cpuSeconds * 1e3 / double(frames) : 0.0; }
};

// Every video frame of the file, decoded and dropped.
inline PlainDecode DecodeWithLibavcodec(const std::string& path) {
  PlainDecode result;
  const double start = ProcessCpuSeconds();
  AVFormatContext* format = nullptr;
  // This early return leaves ok false and cpuSeconds at 0, because the final timing is skipped.
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return result;
  AVCodecContext* ctx = nullptr;
  // Stream info is read before the best stream is chosen; if either step fails, index is -1, codec
  // stays null and control goes straight to cleanup.
  const int index = avformat_find_stream_info(format, nullptr) >= 0
                        ? av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                        : -1;
  const AVCodec* codec = index >= 0 ? avcodec_find_decoder(format->streams[index]->codecpar->codec_id) : nullptr;
  if (codec != nullptr && (ctx = avcodec_alloc_context3(codec)) != nullptr &&
      avcodec_parameters_to_context(ctx, format->streams[index]->codecpar) >= 0) {
    ctx->thread_count = 2;
    ctx->thread_type = FF_THREAD_FRAME;
    if (avcodec_open2(ctx, codec, nullptr) >= 0) {
      AVPacket* packet = av_packet_alloc();
      AVFrame* frame = av_frame_alloc();
      const auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) >= 0) {
          ++result.frames;
          av_frame_unref(frame);
        }
      };
      while (av_read_frame(format, packet) >= 0) {
        // Packets from other streams are dropped, and each accepted packet is followed by reading
        // out every frame it made ready before the next send.
        if (packet->stream_index == index && avcodec_send_packet(ctx, packet) >= 0) drain();
        av_packet_unref(packet);
      }
      // A null packet puts the decoder into draining mode, and the last drain collects the frames
      // its threads still hold.
      avcodec_send_packet(ctx, nullptr);
      drain();
      av_frame_free(&frame);
      av_packet_free(&packet);
      // ok needs at least one frame, so a file with no decodable video reports failure.
      result.ok = result.frames > 0;
    }
  }
  // Both free calls accept a null context, so this one cleanup serves every path after a
  // successful open.
  avcodec_free_context(&ctx);
  avformat_close_input(&format);
  result.cpuSeconds = ProcessCpuSeconds() - start;
  return result;
}

}  // namespace pexon::bench
