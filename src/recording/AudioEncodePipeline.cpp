/*
 * Turns interleaved float capture blocks into AAC packets. WriteBlock applies gain, fills capture
 * gaps with silence, pushes the samples through the resampler into planar float, and encodes every
 * whole encoder frame. Timestamps are counted in output samples from the first block's index. Init
 * must succeed before WriteBlock does anything; Flush then encodes the resampler's remainder and
 * drains the encoder, after which blocks are refused until Init runs again. Every public method
 * holds the one mutex, the *Locked helpers expect it held, and packets leave only through the
 * configured writePacket callback.
 */
#include "recording/AudioEncodePipeline.h"

#include <algorithm>
#include <vector>

#include "audio/AudioTimeline.h"
#include "logging/Log.h"
#include "recording/FfmpegErrors.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

namespace pexon::recording {
namespace {

constexpr const char* kLog = "recording";

// Any channel count other than 1 gets the default stereo layout, so a 6-channel config is encoded
// as 2 channels.
AVChannelLayout DefaultLayout(int channels) {
  AVChannelLayout layout;
  av_channel_layout_default(&layout, channels == 1 ? 1 : 2);
  return layout;
}

}  // namespace

// At gain 1 the caller's buffer is returned untouched; otherwise the returned pointer is into
// scratch, which must outlive its use. count is samples across all channels, so 480 stereo frames
// pass 960.
const float* ApplyGainWithLimit(const float* samples, std::size_t count, float gain, std::vector<float>& scratch) {
  if (gain == 1.0f) return samples;
  scratch.assign(samples, samples + count);
  for (float& s : scratch) s *= gain;
  pexon::audio::SoftLimit(scratch.data(), static_cast<int>(count));
  return scratch.data();
}

AudioEncodePipeline::~AudioEncodePipeline() { Cleanup(); }

bool AudioEncodePipeline::Init(AVFormatContext* container, const Config& config) {
  std::lock_guard lock(mutex_);
  // Re-initialising frees anything a previous Init left and restarts the timing state, so the
  // first WriteBlock after this sets the timestamp base afresh.
  CleanupLocked();
  started_ = false;
  firstPtsUs_ = -1;
  lastPtsUs_ = -1;
  container_ = container;
  config_ = config;

  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (codec == nullptr) {
    lastError_ = "AAC encoder not found";
    return false;
  }
  codec_ = avcodec_alloc_context3(codec);
  if (codec_ == nullptr) {
    lastError_ = "Failed to allocate audio codec context";
    return false;
  }
  // Timestamps count output samples through the 1/outputSampleRate time base, so pts 48000 at 48
  // kHz is one second.
  codec_->sample_rate = config_.outputSampleRate;
  codec_->sample_fmt = AV_SAMPLE_FMT_FLTP;
  codec_->bit_rate = kBitrateKbps * 1000;
  codec_->time_base = AVRational{1, config_.outputSampleRate};
  codec_->ch_layout = DefaultLayout(config_.outputChannels);
  // Containers that want global headers need the encoder to put its setup data in extradata rather
  // than in each packet.
  if (container_->oformat != nullptr && (container_->oformat->flags & AVFMT_GLOBALHEADER)) {
    codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
  int ret = avcodec_open2(codec_, codec, nullptr);
  if (ret < 0) {
    lastError_ = "Failed to open AAC encoder: " + AvErrorText(ret);
    avcodec_free_context(&codec_);
    return false;
  }
  // Every frame sent to the encoder carries exactly this many samples, except the final partial
  // one in Flush.
  frameSize_ = codec_->frame_size;
  PEXON_INFO(kLog,
             "[SYNC:APRIME] AAC encoder opened: frame_size={} samples initial_padding={} samples ({:.1f} ms) "
             "trailing_padding={} sample_rate={}",
             frameSize_, codec_->initial_padding,
             codec_->initial_padding * 1000.0 / codec_->sample_rate, codec_->trailing_padding,
             codec_->sample_rate);

  stream_ = avformat_new_stream(container_, nullptr);
  if (stream_ == nullptr) {
    lastError_ = "Failed to create audio stream";
    avcodec_free_context(&codec_);
    return false;
  }
  stream_->time_base = codec_->time_base;
  avcodec_parameters_from_context(stream_->codecpar, codec_);

  // One frame buffer is reused for every encode; it is made writable again before each fill
  // because the encoder may still reference it.
  frame_ = av_frame_alloc();
  if (frame_ == nullptr) {
    lastError_ = "Failed to allocate audio frame";
    CleanupLocked();
    return false;
  }
  frame_->nb_samples = frameSize_;
  frame_->format = AV_SAMPLE_FMT_FLTP;
  frame_->sample_rate = codec_->sample_rate;
  av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout);
  ret = av_frame_get_buffer(frame_, 0);
  if (ret < 0) {
    lastError_ = "Failed to allocate audio frame buffer: " + AvErrorText(ret);
    CleanupLocked();
    return false;
  }

  AVChannelLayout inLayout = DefaultLayout(config_.inputChannels);
  // The resampler converts interleaved float at the input rate and layout into the encoder's
  // planar float at the output rate and layout.
  ret = swr_alloc_set_opts2(&swr_, &codec_->ch_layout, AV_SAMPLE_FMT_FLTP, config_.outputSampleRate,
                            &inLayout, AV_SAMPLE_FMT_FLT, config_.inputSampleRate, 0, nullptr);
  if (ret < 0 || swr_ == nullptr) {
    lastError_ = "Failed to create audio resampler";
    CleanupLocked();
    return false;
  }
  ret = swr_init(swr_);
  if (ret < 0) {
    lastError_ = "Failed to init audio resampler: " + AvErrorText(ret);
    CleanupLocked();
    return false;
  }
  packet_ = av_packet_alloc();
  if (packet_ == nullptr) {
    lastError_ = "Failed to allocate audio packet";
    CleanupLocked();
    return false;
  }
  PEXON_INFO(kLog, "AAC audio encoder initialized: input {}Hz/{}ch -> output {}Hz/{}ch, {}kbps, gain {}x",
             config_.inputSampleRate, config_.inputChannels, config_.outputSampleRate,
             codec_->ch_layout.nb_channels, kBitrateKbps, config_.gain);
  // Only a fully built pipeline accepts blocks; any failure above leaves both flags false.
  accepting_ = true;
  initialized_ = true;
  return true;
}

bool AudioEncodePipeline::IsInitialized() const {
  std::lock_guard lock(mutex_);
  return initialized_;
}

int AudioEncodePipeline::stream_index() const {
  std::lock_guard lock(mutex_);
  return stream_ != nullptr ? stream_->index : -1;
}

bool AudioEncodePipeline::WriteBlock(const float* samples, int frames, std::int64_t index) {
  std::lock_guard lock(mutex_);
  if (!accepting_) return false;
  if (codec_ == nullptr || stream_ == nullptr || swr_ == nullptr || frame_ == nullptr) return false;
  if (samples == nullptr || frames < 0) return false;
  const int inRate = config_.inputSampleRate;
  const int outRate = config_.outputSampleRate;
  // The first block fixes the pts base as its index rescaled to the output rate: index 44100 at
  // 44.1 kHz in and 48 kHz out gives pts 48000.
  if (!started_) {
    nextPtsSamples_ = av_rescale_rnd(index, outRate, inRate, AV_ROUND_NEAR_INF);
    expectedInputIndex_ = index;
    started_ = true;
  }
  // Gap between where this block starts and where the last one ended, in input samples. Gaps from
  // 9 up to kMaxGapCompensateSeconds times the input rate are filled with silence; larger forward
  // gaps and overlaps are only logged, and the samples carry on at the next pts, so pts never goes
  // backwards. Gaps from -8 to 8 pass without a log.
  const std::int64_t gap = index - expectedInputIndex_;
  const std::int64_t maxGap = static_cast<std::int64_t>(kMaxGapCompensateSeconds) * inRate;
  std::int64_t silence = 0;
  if (gap >= 9 && gap <= maxGap) {
    PEXON_WARN(kLog,
               "[SYNC:AGAP] capture gap detected: block first_sample_index={} expected={} gap={} samples "
               "({:.1f} ms) -- inserting compensating silence so audio PTS stays aligned",
               index, expectedInputIndex_, gap, gap * 1000.0 / inRate);
    silence = gap;
  } else if (gap > maxGap) {
    PEXON_ERROR(kLog,
                "[SYNC:AGAP] capture gap {} samples ({:.1f} ms) exceeds the {} s compensation bound -- NOT "
                "compensating; audio PTS will drift by this gap (bogus first_sample_index={} expected={})",
                gap, gap * 1000.0 / inRate, kMaxGapCompensateSeconds, index, expectedInputIndex_);
  } else if (gap < -8) {
    PEXON_ERROR(kLog,
                "[SYNC:AGAP] backward/overlapping capture index: first_sample_index={} expected={} (delta={} "
                "samples) -- absorbing, PTS kept monotonic",
                index, expectedInputIndex_, gap);
  }
  // lastPtsUs_ is the pts, in microseconds, that the next whole frame will get: nextPtsSamples_
  // 96000 at 48 kHz gives 2,000,000.
  expectedInputIndex_ = index + frames;
  lastPtsUs_ = nextPtsSamples_ * 1000000 / outRate;
  if (firstPtsUs_ == -1) firstPtsUs_ = lastPtsUs_;

  std::vector<float> scratch;
  const float* input = ApplyGainWithLimit(
      samples, static_cast<std::size_t>(frames) * static_cast<std::size_t>(config_.inputChannels), config_.gain, scratch);
  // Silence is fed before the block's own samples so that it fills the gap ahead of them.
  if (silence > 0 && !FeedSilenceLocked(silence)) return false;

  const std::uint8_t* in[1] = {reinterpret_cast<const std::uint8_t*>(input)};
  // The samples are only queued in the resampler here; frames are pulled out below.
  int ret = swr_convert(swr_, nullptr, 0, in, frames);
  if (ret < 0) {
    PEXON_ERROR(kLog, "[AUDIO_ENC] swr_convert buffer failed: {} ({})", ret, AvErrorText(ret));
    return false;
  }
  // Only whole encoder frames are taken out; a remainder stays in the resampler until later blocks
  // or Flush. A short read ends the loop without advancing pts.
  while (swr_get_out_samples(swr_, 0) >= frameSize_) {
    ret = av_frame_make_writable(frame_);
    if (ret < 0) return false;
    const int got = swr_convert(swr_, frame_->data, frameSize_, nullptr, 0);
    if (got < frameSize_) break;
    frame_->nb_samples = frameSize_;
    frame_->pts = nextPtsSamples_;
    if (!EncodeFrameLocked(frame_)) return false;
    nextPtsSamples_ += frameSize_;
  }
  return true;
}

// Feeds the resampler zero samples in chunks of at most kSilenceChunkFrames from one reused
// buffer: 10000 frames go in as 4096, 4096 and 1808.
bool AudioEncodePipeline::FeedSilenceLocked(std::int64_t frames) {
  const std::int64_t chunk = std::min<std::int64_t>(frames, kSilenceChunkFrames);
  std::vector<float> zeros(static_cast<std::size_t>(chunk) * static_cast<std::size_t>(config_.inputChannels), 0.0f);
  const std::uint8_t* in[1] = {reinterpret_cast<const std::uint8_t*>(zeros.data())};
  std::int64_t left = frames;
  while (left > 0) {
    const int n = static_cast<int>(std::min<std::int64_t>(left, kSilenceChunkFrames));
    const int ret = swr_convert(swr_, nullptr, 0, in, n);
    if (ret < 0) {
      PEXON_ERROR(kLog, "[SYNC:AGAP] swr_convert(silence) failed: {} ({})", ret, AvErrorText(ret));
      return false;
    }
    left -= n;
  }
  return true;
}

bool AudioEncodePipeline::EncodeFrameLocked(AVFrame* frame) {
  int ret = avcodec_send_frame(codec_, frame);
  if (ret < 0) {
    PEXON_ERROR(kLog, "Error sending audio frame: {}", AvErrorText(ret));
    return false;
  }
  return DrainEncoderLocked();
}

// Takes every packet the encoder has ready; EAGAIN (needs more input) and EOF (fully drained) both
// end the loop successfully. Each packet is moved to the stream's time base, given the stream
// index and handed to writePacket, then released whether or not the write failed. Without a
// callback, packets are discarded.
bool AudioEncodePipeline::DrainEncoderLocked() {
  for (;;) {
    int ret = avcodec_receive_packet(codec_, packet_);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return true;
    if (ret < 0) {
      PEXON_ERROR(kLog, "Error receiving audio packet: {}", AvErrorText(ret));
      return false;
    }
    av_packet_rescale_ts(packet_, codec_->time_base, stream_->time_base);
    packet_->stream_index = stream_->index;
    ret = config_.writePacket ? config_.writePacket(packet_) : 0;
    av_packet_unref(packet_);
    if (ret < 0) {
      PEXON_ERROR(kLog, "Error writing audio packet: {}", AvErrorText(ret));
      return false;
    }
  }
}

// Runs once per Init: clearing accepting_ first makes later WriteBlock calls and a second Flush
// return at once.
void AudioEncodePipeline::Flush() {
  std::lock_guard lock(mutex_);
  if (!accepting_) return;
  accepting_ = false;
  if (codec_ == nullptr || swr_ == nullptr || frame_ == nullptr) return;
  if (started_) {
    // Pulls out whatever the resampler still holds, including a final partial frame whose
    // nb_samples is the count actually got; the full frame size is restored afterwards.
    for (;;) {
      if (av_frame_make_writable(frame_) < 0) break;
      frame_->nb_samples = frameSize_;
      const int got = swr_convert(swr_, frame_->data, frameSize_, nullptr, 0);
      if (got <= 0) break;
      frame_->nb_samples = got;
      frame_->pts = nextPtsSamples_;
      if (!EncodeFrameLocked(frame_)) break;
      nextPtsSamples_ += got;
    }
    frame_->nb_samples = frameSize_;
  }
  // A null frame tells the encoder to emit its delayed packets, which are then drained.
  if (avcodec_send_frame(codec_, nullptr) >= 0) DrainEncoderLocked();
}

std::int64_t AudioEncodePipeline::end_pts_samples() const {
  std::lock_guard lock(mutex_);
  // 0 until the first block; after it, the pts the next frame would have, in output samples.
  return started_ ? nextPtsSamples_ : 0;
}

void AudioEncodePipeline::Cleanup() {
  std::lock_guard lock(mutex_);
  CleanupLocked();
}

// The av free helpers null the pointers they free, so a second run finds nothing to free; clearing
// writePacket drops whatever the callback holds.
void AudioEncodePipeline::CleanupLocked() {
  accepting_ = false;
  initialized_ = false;
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  swr_free(&swr_);
  avcodec_free_context(&codec_);
  stream_ = nullptr;
  container_ = nullptr;
  config_.writePacket = nullptr;
}

std::int64_t AudioEncodePipeline::firstPtsUs() const {
  std::lock_guard lock(mutex_);
  return firstPtsUs_;
}
std::int64_t AudioEncodePipeline::lastPtsUs() const {
  std::lock_guard lock(mutex_);
  return lastPtsUs_;
}
int AudioEncodePipeline::outputSampleRate() const {
  std::lock_guard lock(mutex_);
  return config_.outputSampleRate;
}
float AudioEncodePipeline::gain() const {
  std::lock_guard lock(mutex_);
  return config_.gain;
}
std::string AudioEncodePipeline::lastError() const {
  std::lock_guard lock(mutex_);
  return lastError_;
}

}  // namespace pexon::recording
