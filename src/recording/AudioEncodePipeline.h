#pragma once
// Encodes a recording's sound to AAC inside its MP4 container: optional gain with soft limiting,
// interleaved float to the encoder's planar float through libswresample, silence for capture gaps
// of up to 5 s so timestamps follow sample positions, and every packet handed to a writer.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

namespace pexon::recording {

// The samples to encode: `samples` itself at gain 1, else a copy in `scratch` scaled by `gain`
// and soft-limited so it stays below full scale.
const float* ApplyGainWithLimit(const float* samples, std::size_t count, float gain, std::vector<float>& scratch);

class AudioEncodePipeline {
 public:
  struct Config {
    int outputSampleRate = 48000;
    int outputChannels = 2;
    int inputSampleRate = 48000;
    int inputChannels = 2;
    float gain = 1.0f;
    std::function<int(AVPacket*)> writePacket;
  };

  static constexpr int kBitrateKbps = 256;
  static constexpr int kMaxGapCompensateSeconds = 5;
  static constexpr int kSilenceChunkFrames = 4096;

  AudioEncodePipeline() = default;
  ~AudioEncodePipeline();
  AudioEncodePipeline(const AudioEncodePipeline&) = delete;
  AudioEncodePipeline& operator=(const AudioEncodePipeline&) = delete;

  bool Init(AVFormatContext* container, const Config& config);
  bool IsInitialized() const;
  int stream_index() const;
  // `samples` interleaved with inputChannels; `firstSampleIndex` at the input rate.
  bool WriteBlock(const float* samples, int frames, std::int64_t firstSampleIndex);
  void Flush();
  std::int64_t end_pts_samples() const;
  void Cleanup();

  std::int64_t firstPtsUs() const;
  std::int64_t lastPtsUs() const;
  int outputSampleRate() const;
  float gain() const;
  std::string lastError() const;

 private:
  void CleanupLocked();
  bool FeedSilenceLocked(std::int64_t frames);
  bool EncodeFrameLocked(AVFrame* frame);
  bool DrainEncoderLocked();

  mutable std::mutex mutex_;
  AVFormatContext* container_ = nullptr;
  Config config_;
  AVCodecContext* codec_ = nullptr;
  AVStream* stream_ = nullptr;
  SwrContext* swr_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int frameSize_ = 0;
  bool accepting_ = false;
  bool initialized_ = false;
  bool started_ = false;
  std::int64_t expectedInputIndex_ = 0;
  std::int64_t nextPtsSamples_ = 0;
  std::int64_t firstPtsUs_ = -1;
  std::int64_t lastPtsUs_ = -1;
  std::string lastError_;
};

}  // namespace pexon::recording
