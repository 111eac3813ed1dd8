/*
 * Opens a local media file through FFmpeg and runs one decode worker that demuxes packets into
 * per-stream queues, decodes video on a hardware decoder and audio through a resampler to
 * interleaved float at the playback rate, and passes frames and blocks to registered callbacks. A
 * transport anchor maps media time to host time as host = media + anchor.host - anchor.media.
 * After each seek, resume or loop failure reset, the first video frame and, when required, the
 * first audio block wait at a prepare gate, which then latches the anchor to the current host
 * time. Control calls take controlMutex_ and hand seeks to the worker through atomics and
 * controlCv_.
 */
#include "video/MediaSource.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "error/CrashHandler.h"
#include "logging/Log.h"
#include "platform/Threads.h"
#include "platform/clock/HostTime.h"
#include "platform/video/HardwareDecode.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

namespace pexon::video {
namespace {

// Clock override set by SetMediaHostClock; while it is null, MediaHostNowUs reads the audio
// engine's host clock.
std::atomic<HostClockFn> gHostClock{nullptr};

// Containers of the accepted video extensions; no demuxer that follows references elsewhere.
constexpr const char* kFormatWhitelist = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi";
// After the prepare gate latches, video decoding runs only while the newest emitted frame is due
// less than 300 ms ahead of now.
constexpr int64_t kVideoLeadUs = 300'000;
// Audio decoding runs while the timeline source holds less than 500 ms of buffered audio.
constexpr int64_t kAudioLeadUs = 500'000;
// Per-queue packet cap: demuxing stops when the audio queue reaches it, and demand for audio alone
// stops pulling once the video queue does.
constexpr std::size_t kMaxQueuedPackets = 600;
// Bounds one demux pass so the worker loop gets back to its seek, pause and stop checks.
constexpr int kMaxReadsPerDemux = 512;
// At end of input, audio with at most 20 ms still buffered counts as played out.
constexpr int64_t kPlayedOutUs = 20'000;
// Threshold handed to ClassifyClockJump when checking host-clock gaps at seeks, resumes and
// between delivered frames.
constexpr int64_t kClockJumpThresholdUs = 2'000'000;
constexpr auto kIdleSleep = std::chrono::milliseconds(4);

std::string ErrorText(int code) {
  char buf[64] = {0};
  // av_strerror writes a terminated message into the zeroed buffer, cut to its 64 bytes.
  av_strerror(code, buf, sizeof(buf));
  return buf;
}

int64_t FramePtsUs(const AVFrame* frame, AVRational timeBase) {
  int64_t pts = frame->pts;
  // Falls back to the best-effort timestamp, then to 0; the result is in microseconds rounded
  // toward zero, e.g. pts 3003 in a 1/90000 time base gives 33366.
  if (pts == AV_NOPTS_VALUE) pts = frame->best_effort_timestamp;
  if (pts == AV_NOPTS_VALUE) return 0;
  return av_rescale_q_rnd(pts, timeBase, AVRational{1, 1000000}, AV_ROUND_ZERO);
}

const char* JumpName(pexon::audio::ClockJumpKind kind) {
  return kind == pexon::audio::ClockJumpKind::Backward ? "backward" : "gap";
}

// Reads `count` bits from a big-endian bit string at `offset`.
uint32_t Bits(const uint8_t* data, int offset, int count) {
  uint32_t value = 0;
  for (int i = 0; i < count; ++i) {
    const int bit = offset + i;
    // Bits are counted from the high bit of each byte: with bytes 0x12 0x10, Bits(data, 0, 5) is 2
    // and Bits(data, 5, 4) is 4.
    value = (value << 1) | ((data[bit / 8] >> (7 - bit % 8)) & 1u);
  }
  return value;
}

int InterruptCallback(void* opaque) {
  auto* flags = static_cast<std::pair<std::atomic<bool>*, std::atomic<bool>*>*>(opaque);
  // A nonzero result tells FFmpeg to abort its blocking call; the first flag is set by stop(), the
  // second is the optional cancel flag and may be null.
  return (flags->first->load() || (flags->second != nullptr && flags->second->load())) ? 1 : 0;
}

}  // namespace

void SetMediaHostClock(HostClockFn clock) { gHostClock.store(clock); }

int64_t MediaHostNowUs() {
  const HostClockFn clock = gHostClock.load();
  // Anchors, emitted tails and positions all read this one clock, so an injected clock governs
  // them alike.
  return clock != nullptr ? clock() : pexon::audio::HostTimeNowUs();
}

// ---------------------------------------------------------------------------------------------

void PacketQueue::push(AVPacket* packet) {
  // The caller's packet always ends empty: its data moves into a newly allocated packet, or is
  // released when allocation fails or the queue cannot grow, dropping that packet.
  AVPacket* owned = av_packet_alloc();
  if (owned == nullptr) {
    av_packet_unref(packet);
    return;
  }
  av_packet_move_ref(owned, packet);
  try {
    packets_.emplace_back(owned);
  } catch (...) {
    av_packet_free(&owned);
  }
}

std::unique_ptr<AVPacket, PacketDeleter> PacketQueue::pop() {
  // Returns null on an empty queue; otherwise the caller owns the oldest packet.
  if (packets_.empty()) return nullptr;
  auto packet = std::move(packets_.front());
  packets_.pop_front();
  return packet;
}

// Decides whether the header alone describes the streams well enough to skip
// avformat_find_stream_info: only for demuxers whose name contains mp4, with the first video
// stream H.264, extradata starting with byte 1, and known size, frame rate, frame count and
// duration. A file without audio passes on that alone.
bool HeaderDescribesStreams(const AVFormatContext* format) {
  if (format == nullptr || format->iformat == nullptr || format->iformat->name == nullptr) return false;
  if (std::strstr(format->iformat->name, "mp4") == nullptr || format->nb_streams == 0) return false;
  const AVStream* video = nullptr;
  const AVStream* audio = nullptr;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* s = format->streams[i];
    if (!video && s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) video = s;
    if (!audio && s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) audio = s;
  }
  if (video == nullptr) return false;
  const AVCodecParameters* v = video->codecpar;
  if (v->codec_id != AV_CODEC_ID_H264 || v->extradata_size < 1 || v->extradata == nullptr || v->extradata[0] != 1)
    return false;
  if (v->width <= 0 || v->height <= 0) return false;
  if (video->avg_frame_rate.num <= 0 || video->avg_frame_rate.den <= 0) return false;
  if (video->nb_frames <= 0 || video->duration <= 0 || video->duration == AV_NOPTS_VALUE) return false;
  if (audio == nullptr) return true;
  // The first audio stream must be AAC with channels, a sample rate and at least 2 bytes of config
  // whose first two bit fields pass; a config of 5 or more bytes holding 0x2B7 at bit 16 is judged
  // on the two fields after it, otherwise only a bare 2-byte config above 24000 Hz passes.
  const AVCodecParameters* a = audio->codecpar;
  if (a->codec_id != AV_CODEC_ID_AAC || a->ch_layout.nb_channels <= 0 || a->sample_rate <= 0) return false;
  if (a->extradata == nullptr || a->extradata_size < 2) return false;
  const uint8_t* ex = a->extradata;
  if (Bits(ex, 0, 5) != 2 || Bits(ex, 5, 4) == 15) return false;
  if (a->extradata_size >= 5 && Bits(ex, 16, 11) == 0x2B7) return Bits(ex, 27, 5) == 5 && Bits(ex, 32, 1) == 0;
  return a->extradata_size == 2 && a->sample_rate >= 24001;
}

// ---------------------------------------------------------------------------------------------

MediaSource::MediaSource(std::string path)
    : path_(std::move(path)), resourceId_(extractResourceId(path_)), audio_(CurrentAudioLink()) {}

MediaSource::~MediaSource() {
  // Joining the worker first keeps it from touching the codecs, frames and resampler freed below.
  stop();
  av_frame_free(&videoFrame_);
  av_frame_free(&audioFrame_);
  swr_free(&resampler_);
  FreeHardwareDecoder(&videoCodec_);
  avcodec_free_context(&audioCodec_);
  if (format_ != nullptr) {
    // The interrupt flag pair lives in opaque and is freed before the context that points to it is
    // closed.
    delete static_cast<std::pair<std::atomic<bool>*, std::atomic<bool>*>*>(format_->interrupt_callback.opaque);
    avformat_close_input(&format_);
  }
}

// Returns the name of the directory holding the file, e.g. "/media/clips/a.mp4" gives "clips"; a
// path with no separator, or only a leading one, comes back whole.
std::string MediaSource::extractResourceId(const std::string& path) {
  std::size_t last = path.rfind('/');
  if (last == std::string::npos) last = path.rfind('\\');
  if (last == std::string::npos || last == 0) return path;
  std::size_t before = path.rfind('/', last - 1);
  if (before == std::string::npos) before = path.rfind('\\', last - 1);
  if (before == std::string::npos) return path;
  return path.substr(before + 1, last - before - 1);
}

void MediaSource::setLabel(std::string label) { label_ = std::move(label); }

void MediaSource::setLoopEnabled(bool enabled) {
  // Read by the worker each time it reaches end of input.
  loopEnabled_.store(enabled);
  PEXON_INFO("video", "[{}] Loop {}", logId(), enabled ? "enabled" : "disabled");
}

void MediaSource::setVideoFrameCallback(VideoFrameCallback cb) {
  // callbackMutex_ is also held while callbacks run, so replacing a callback waits for any call in
  // progress.
  std::lock_guard lock(callbackMutex_);
  videoCallback_ = std::move(cb);
}
void MediaSource::setAudioBufferCallback(AudioBufferCallback cb) {
  std::lock_guard lock(callbackMutex_);
  audioCallback_ = std::move(cb);
}
void MediaSource::setTransportSegmentCallback(TransportSegmentCallback cb) {
  std::lock_guard lock(callbackMutex_);
  segmentCallback_ = std::move(cb);
}

// ---------------------------------------------------------------------------------------------
// Opening

bool MediaSource::open(int32_t requestedWidth, int32_t requestedHeight) {
  // A second call after success does nothing; after a failure, a format context kept from the
  // earlier attempt is reused instead of reopening the file.
  if (open_.load()) return true;
  const std::string& id = logId();
  PEXON_INFO("video", "[{}] Opening: {}", id, path_);
  // Failures caused by cancellation are not logged as errors.
  const auto cancelled = [this] { return cancel_ && cancel_->load(); };

  if (format_ == nullptr) {
    format_ = avformat_alloc_context();
    if (format_ == nullptr) {
      PEXON_ERROR("video", "[{}] Could not allocate format context", id);
      return false;
    }
    // The stop request and the cancel flag reach FFmpeg's blocking calls through atomics only.
    auto* flags = new std::pair<std::atomic<bool>*, std::atomic<bool>*>(&stopRequested_, cancel_.get());
    format_->interrupt_callback.callback = InterruptCallback;
    format_->interrupt_callback.opaque = flags;
    AVDictionary* options = nullptr;
    // Only local files, and only the whitelisted demuxers, may be opened.
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", kFormatWhitelist, 0);
    const int rc = avformat_open_input(&format_, path_.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) {
      // FFmpeg frees the context on failure.
      delete flags;
      format_ = nullptr;
      if (!cancelled()) PEXON_ERROR("video", "[{}] Could not open file '{}': {}", id, path_, ErrorText(rc));
      return false;
    }
  }

  // probed_ records that the header was not enough and the slower stream probe, which reads
  // packets, had to run; a failed probe closes the input so the next open starts over.
  probed_ = !HeaderDescribesStreams(format_);
  if (probed_ && avformat_find_stream_info(format_, nullptr) < 0) {
    if (!cancelled()) PEXON_ERROR("video", "[{}] Could not find stream info", id);
    delete static_cast<std::pair<std::atomic<bool>*, std::atomic<bool>*>*>(format_->interrupt_callback.opaque);
    avformat_close_input(&format_);
    return false;
  }
  // A cancel here returns false but keeps the opened input, which a later open reuses or the
  // destructor closes.
  if (cancelled()) return false;

  videoStreamIndex_ = -1;
  audioStreamIndex_ = -1;
  // The first stream of each type is used; a file needs video, audio is optional.
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    const AVMediaType type = format_->streams[i]->codecpar->codec_type;
    if (videoStreamIndex_ < 0 && type == AVMEDIA_TYPE_VIDEO) videoStreamIndex_ = int32_t(i);
    if (audioStreamIndex_ < 0 && type == AVMEDIA_TYPE_AUDIO) audioStreamIndex_ = int32_t(i);
  }
  if (videoStreamIndex_ < 0) {
    PEXON_ERROR("video", "[{}] No video stream found", id);
    return false;
  }
  AVStream* stream = format_->streams[videoStreamIndex_];
  const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  if (decoder == nullptr) {
    PEXON_ERROR("video", "[{}] Video codec not found", id);
    return false;
  }
  codecName_ = avcodec_get_name(stream->codecpar->codec_id);
  formatName_ = format_->iformat && format_->iformat->name ? format_->iformat->name : "unknown";
  if (videoCodec_ == nullptr) {
    videoCodec_ = avcodec_alloc_context3(decoder);
    if (videoCodec_ == nullptr || avcodec_parameters_to_context(videoCodec_, stream->codecpar) < 0) {
      PEXON_ERROR("video", "[{}] Failed to init video codec context", id);
      avcodec_free_context(&videoCodec_);
      return false;
    }
  }
  sourceWidth_ = videoCodec_->width;
  sourceHeight_ = videoCodec_->height;
  // A requested size below 1 falls back to the source size.
  outputWidth_ = requestedWidth >= 1 ? requestedWidth : sourceWidth_;
  outputHeight_ = requestedHeight >= 1 ? requestedHeight : sourceHeight_;
  if (stream->avg_frame_rate.den > 0 && stream->avg_frame_rate.num > 0) fps_ = av_q2d(stream->avg_frame_rate);
  videoTimeBase_ = stream->time_base;

  // Decoding requires the hardware decoder; any software frames that still come out are dropped
  // later.
  if (!AttachHardwareDecoder(videoCodec_, sharedGpuDevice_, id)) {
    PEXON_ERROR("video", "[{}] HW accel init failed -- cannot open video without hardware decoder", id);
    avcodec_free_context(&videoCodec_);
    return false;
  }
  if (const int rc = avcodec_open2(videoCodec_, decoder, nullptr); rc < 0) {
    PEXON_ERROR("video", "[{}] avcodec_open2 (video) failed: {}", id, ErrorText(rc));
    FreeHardwareDecoder(&videoCodec_);
    return false;
  }
  if (videoFrame_ == nullptr) videoFrame_ = av_frame_alloc();
  if (videoFrame_ == nullptr) return false;

  // A failed audio decoder only sets audioStreamIndex_ to -1, so the file plays as video alone.
  if (audioStreamIndex_ >= 0) openAudioDecoder();

  // Duration comes from the container, then the stream, then frames over fps, e.g. 300 frames at
  // 29.97 fps give 10,010,010 us; 0 means unknown and turns off clamping in positionUs and seek.
  if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0) {
    durationUs_ = format_->duration;
  } else if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
    durationUs_ = av_rescale_q_rnd(stream->duration, stream->time_base, AVRational{1, 1000000}, AV_ROUND_NEAR_INF);
  } else if (fps_ > 0 && stream->nb_frames > 0) {
    durationUs_ = int64_t(double(stream->nb_frames) / fps_ * 1'000'000.0);
  } else {
    durationUs_ = 0;
  }

  open_.store(true);
  PEXON_INFO("video", "[{}] Opened: {}x{} @ {:.1f} FPS, duration={:.3f}s, audio={}, probed={}", id, sourceWidth_,
             sourceHeight_, fps_, durationUs_ / 1e6, audioStreamIndex_ >= 0 ? "yes" : "no", probed_ ? "yes" : "no");
  // Unless start was deferred, a successful open starts playback at once.
  if (!deferStart_) start(false);
  return true;
}

bool MediaSource::openAudioDecoder() {
  const std::string& id = logId();
  AVStream* stream = format_->streams[audioStreamIndex_];
  const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  if (decoder == nullptr) {
    PEXON_WARN("video", "[{}] Audio codec not found", id);
    audioStreamIndex_ = -1;
    return false;
  }
  audioCodec_ = avcodec_alloc_context3(decoder);
  if (audioCodec_ == nullptr || avcodec_parameters_to_context(audioCodec_, stream->codecpar) < 0 ||
      avcodec_open2(audioCodec_, decoder, nullptr) < 0) {
    PEXON_WARN("video", "[{}] Failed to open audio codec", id);
    avcodec_free_context(&audioCodec_);
    audioStreamIndex_ = -1;
    return false;
  }
  audioTimeBase_ = stream->time_base;
  // The playback format follows the audio engine's output; with no output (rate below 1) the
  // source's own rate and channel count are used.
  playbackRate_ = audio_ ? audio_->sampleRate() : 0;
  playbackChannels_ = audio_ ? audio_->channels() : 0;
  if (playbackRate_ < 1 || playbackChannels_ < 1) {
    playbackRate_ = audioCodec_->sample_rate;
    playbackChannels_ = audioCodec_->ch_layout.nb_channels;
  }
  const char* formatName = av_get_sample_fmt_name(audioCodec_->sample_fmt);
  PEXON_INFO("audio", "[{}] Audio source: {} Hz, {} ch, fmt={} -> playback: {} Hz, {} ch, fmt=FLT", id,
             audioCodec_->sample_rate, audioCodec_->ch_layout.nb_channels, formatName ? formatName : "unknown",
             playbackRate_, playbackChannels_);
  if (audioCodec_->sample_rate != playbackRate_) {
    PEXON_WARN("audio", "[SCRATCH:RESAMPLE] [{}] Source {} Hz != playback {} Hz -- swr_convert will resample", id,
               audioCodec_->sample_rate, playbackRate_);
  }
  // A resampler failure keeps the decoder open, but processDecodedAudioFrame then drops every
  // audio frame because resampler_ is null.
  if (!setUpResampler()) PEXON_ERROR("audio", "[{}] Failed to init playback resampler", id);
  audioFrame_ = av_frame_alloc();
  return true;
}

bool MediaSource::setUpResampler() {
  // Building afresh discards any samples the previous resampler still delayed; flushDecoders
  // relies on this after seeks and loops.
  swr_free(&resampler_);
  AVChannelLayout out{};
  // Output is interleaved float at the playback rate, with the default layout for one, two or any
  // other channel count.
  if (playbackChannels_ == 2) {
    out = AV_CHANNEL_LAYOUT_STEREO;
  } else if (playbackChannels_ == 1) {
    out = AV_CHANNEL_LAYOUT_MONO;
  } else {
    av_channel_layout_default(&out, playbackChannels_);
  }
  SwrContext* swr = nullptr;
  int rc = swr_alloc_set_opts2(&swr, &out, AV_SAMPLE_FMT_FLT, playbackRate_, &audioCodec_->ch_layout,
                               audioCodec_->sample_fmt, audioCodec_->sample_rate, 0, nullptr);
  av_channel_layout_uninit(&out);
  if (rc < 0 || swr == nullptr || swr_init(swr) < 0) {
    swr_free(&swr);
    return false;
  }
  resampler_ = swr;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Start and stop

void MediaSource::start(bool paused) {
  std::unique_lock lock(controlMutex_);
  // Starting is refused while a worker runs or before a successful open.
  if (running_ || !open_.load()) return;
  stopRequested_.store(false);
  state_.store(paused ? kPaused : kPlaying);
  {
    std::lock_guard anchorLock(anchorMutex_);
    // The clock starts at media 0 now; pausedPosition_ picks up a seek requested before start, so
    // a deferred start still reports that target.
    anchor_ = TransportAnchor{TimeUs<MediaClockTag>(0), TimeUs<HostClockTag>(MediaHostNowUs())};
    lastDelivery_.reset();
    pausedPosition_ = TimeUs<MediaClockTag>(seekRequested_.load() ? seekTarget_.load() : 0);
  }
  running_ = true;
  worker_ = std::thread([this] { workerLoop(); });
  PEXON_INFO("video", "[{}] Started", logId());
}

void MediaSource::stop() {
  {
    std::unique_lock lock(controlMutex_);
    // Setting stopRequested_ also makes the interrupt callback abort any FFmpeg call the worker is
    // blocked in.
    stopRequested_.store(true);
    state_.store(kStopped);
  }
  controlCv_.notify_all();
  // Joining happens after releasing controlMutex_, because the worker's pause wait must reacquire
  // it to see kStopped and return.
  if (worker_.joinable()) worker_.join();
  std::unique_lock lock(controlMutex_);
  if (running_) {
    running_ = false;
    PEXON_INFO("video", "[{}] Stopped", logId());
  }
}

// ---------------------------------------------------------------------------------------------
// The worker

bool MediaSource::audioWantedAtAll() const {
  // Audio is decoded only with an open decoder, a frame buffer, a registered timeline source and a
  // state other than paused.
  return audioStreamIndex_ >= 0 && audioCodec_ != nullptr && audioFrame_ != nullptr && audioSourceId_.load() != 0 &&
         state_.load() != kPaused;
}

bool MediaSource::feedsAudioRing() const { return audioWantedAtAll(); }

int64_t MediaSource::bufferedAudioUs() const {
  const uint32_t id = audioSourceId_.load();
  // 0 when there is no audio link or no registered source.
  return (audio_ && id != 0) ? audio_->sourceBufferedUs(id) : 0;
}

void MediaSource::workerLoop() {
  pexon::platform::NameCurrentThread("video-decode");
  pexon::platform::RaiseToAudioPriority();
  InstallThreadErrorHandlers();
  const std::string id = logId();

  // One packet is reused for every read; the queues take its data when they keep it.
  AVPacket* packet = av_packet_alloc();
  if (packet == nullptr) {
    PEXON_ERROR("video", "[{}] Failed to allocate AVPacket", id);
    state_.store(kStopped);
    return;
  }
  bool endOfInput = false, drained = false;
  while (state_.load() != kStopped) {
    try {
      // A seek outranks everything: queued packets belong to the old position, so both queues are
      // emptied and end of input is forgotten.
      if (seekRequested_.exchange(false)) {
        handleSeek();
        videoQueue_.clear();
        audioQueue_.clear();
        endOfInput = drained = false;
        continue;
      }
      // While paused before the gate latches, the prepare can finish with video alone, because
      // finishPrepareIfReady does not require audio when paused; a seek while paused thus still
      // yields its frame.
      if (state_.load() == kPaused && !gate_.latched) finishPrepareIfReady();
      if (state_.load() == kPaused && gate_.latched) {
        std::unique_lock lock(controlMutex_);
        // Paused and latched: sleep until resumed, stopped or asked to seek.
        controlCv_.wait(lock, [this] { return state_.load() != kPaused || seekRequested_.load(); });
        continue;
      }
      const bool audioAtAll = audioWantedAtAll();
      bool wantVideo, wantAudio;
      // Before the gate latches each stream decodes only until its first item waits there;
      // afterwards video keeps a 300 ms lead, e.g. a tail due 250 ms ahead still wants video and
      // one due 350 ms ahead does not, and audio keeps 500 ms buffered.
      if (!gate_.latched) {
        wantVideo = !gate_.pending.video.has_value();
        wantAudio = audioAtAll && !gate_.pending.audio.has_value();
      } else {
        wantVideo = !emittedTailKnown_.load() || emittedTail_.load() - MediaHostNowUs() < kVideoLeadUs;
        wantAudio = audioAtAll && bufferedAudioUs() < kAudioLeadUs;
      }
      // End of input stays set until a seek or loop resets it.
      if (!endOfInput) endOfInput = demuxUntilQueued(packet, wantVideo, wantAudio, audioAtAll);

      bool worked = false;
      // At most one packet per stream is decoded per pass, so the streams interleave and control
      // checks come often.
      if (wantVideo && !videoQueue_.empty()) {
        auto p = videoQueue_.pop();
        decodeVideoPacket(p.get());
        worked = true;
      }
      if (wantAudio && !audioQueue_.empty()) {
        auto p = audioQueue_.pop();
        decodeAudioPacket(p.get());
        worked = true;
      }
      // A pause that latched the gate during this pass goes straight back to the wait.
      if (state_.load() == kPaused && gate_.latched) continue;
      // More input or queued packets remain: keep going, idling 4 ms only when this pass decoded
      // nothing.
      if (!endOfInput || !videoQueue_.empty() || !audioQueue_.empty()) {
        if (!worked) std::this_thread::sleep_for(kIdleSleep);
        continue;
      }
      // Once input and queues are exhausted, each decoder is drained once for the frames it still
      // holds.
      if (!drained) {
        drainVideoCodec();
        drainAudioCodec();
        drained = true;
        continue;
      }
      // A file that never produced a displayable frame stops instead of looping or pausing at end.
      if (!videoEverEmitted_) {
        PEXON_WARN("video", "[{}] Video reached EOF without a displayable frame", id);
        state_.store(kStopped);
        break;
      }
      if (loopEnabled_.load()) {
        PEXON_INFO("video", "[{}] EOF, looping (seamless continuation)", id);
        endOfInput = drained = false;
        // A failed rewind turns looping off and treats input as finished, so the next pass takes
        // the end path.
        if (!rewindForSeamlessLoop()) {
          loopEnabled_.store(false);
          endOfInput = drained = true;
        }
        continue;
      }
      const uint32_t sourceId = audioSourceId_.load();
      // Repeated on every pass until the tail plays out, telling the timeline that no more audio
      // will come.
      if (sourceId != 0 && audio_) audio_->markSourceEnded(sourceId);
      // Pausing waits until the last emitted frame is due and, when audio is fed, buffered audio
      // has fallen to 20 ms.
      if (bufferedTailPlayedOut(audioAtAll)) {
        pauseAtEnd();
      } else {
        std::this_thread::sleep_for(kIdleSleep);
      }
    } catch (const std::exception& e) {
      // Any exception thrown in a pass stops the worker.
      PEXON_ERROR("video", "[{}] Fatal exception in decode thread: {}", id, e.what());
      state_.store(kStopped);
      break;
    }
  }
  videoQueue_.clear();
  audioQueue_.clear();
  av_packet_free(&packet);
}

// Returns true only at end of input; a read error returns false so the next pass reads again.
// Reading continues while wanted video has no packet, or wanted audio has none and the video queue
// is under its cap, and stops when the audio queue hits the cap or after 512 reads.
bool MediaSource::demuxUntilQueued(AVPacket* packet, bool wantVideo, bool wantAudio, bool acceptAudio) {
  int reads = 0;
  while (((wantVideo && videoQueue_.empty()) ||
          (wantAudio && audioQueue_.empty() && videoQueue_.size() < kMaxQueuedPackets)) &&
         audioQueue_.size() < kMaxQueuedPackets && reads < kMaxReadsPerDemux) {
    const int rc = av_read_frame(format_, packet);
    ++reads;
    if (rc < 0) {
      if (rc == AVERROR_EOF || (format_->pb != nullptr && avio_feof(format_->pb))) return true;
      PEXON_WARN("video", "[{}] av_read_frame error: {}", logId(), ErrorText(rc));
      return false;
    }
    if (packet->stream_index == videoStreamIndex_) {
      // Audio packets are kept only when audio is accepted; those and packets of other streams are
      // released below.
      videoQueue_.push(packet);
    } else if (packet->stream_index == audioStreamIndex_ && acceptAudio) {
      audioQueue_.push(packet);
    }
    // After a push the packet is already empty, so this unref matters only for packets not queued.
    av_packet_unref(packet);
  }
  return false;
}

namespace {
// Sends a packet, flushing and retrying once when the decoder refuses it as invalid or ended.
bool SendPacket(AVCodecContext* codec, const AVPacket* packet) {
  // The flush drops the decoder's buffered state, such as the ended state draining leaves, before
  // the one retry.
  int rc = avcodec_send_packet(codec, packet);
  if (rc == AVERROR(EINVAL) || rc == AVERROR_EOF) {
    avcodec_flush_buffers(codec);
    rc = avcodec_send_packet(codec, packet);
  }
  return rc >= 0;
}
}  // namespace

void MediaSource::decodeVideoPacket(AVPacket* packet) {
  if (!SendPacket(videoCodec_, packet)) return;
  // Every frame this packet completes is handled before the next packet is sent.
  while (avcodec_receive_frame(videoCodec_, videoFrame_) >= 0) {
    processDecodedVideoFrame();
    av_frame_unref(videoFrame_);
  }
}

void MediaSource::decodeAudioPacket(AVPacket* packet) {
  if (audioCodec_ == nullptr || audioFrame_ == nullptr) return;
  if (!SendPacket(audioCodec_, packet)) return;
  while (avcodec_receive_frame(audioCodec_, audioFrame_) >= 0) {
    processDecodedAudioFrame(audioFrame_->nb_samples);
    av_frame_unref(audioFrame_);
  }
}

void MediaSource::drainVideoCodec() {
  // A null packet puts the decoder into draining; it takes packets again only after a flush, which
  // seeks and loops perform.
  if (avcodec_send_packet(videoCodec_, nullptr) < 0) return;
  while (avcodec_receive_frame(videoCodec_, videoFrame_) >= 0) {
    processDecodedVideoFrame();
    av_frame_unref(videoFrame_);
  }
}

void MediaSource::drainAudioCodec() {
  if (audioCodec_ == nullptr || audioFrame_ == nullptr) return;
  if (avcodec_send_packet(audioCodec_, nullptr) < 0) return;
  while (avcodec_receive_frame(audioCodec_, audioFrame_) >= 0) {
    processDecodedAudioFrame(audioFrame_->nb_samples);
    av_frame_unref(audioFrame_);
  }
}

void MediaSource::flushDecoders() {
  if (videoCodec_) avcodec_flush_buffers(videoCodec_);
  if (audioCodec_) {
    avcodec_flush_buffers(audioCodec_);
    // The resampler is rebuilt too, so samples delayed from the old position are not emitted after
    // the new one.
    if (resampler_ != nullptr) setUpResampler();
  }
}

void MediaSource::processDecodedVideoFrame() {
  // Frames are discarded while paused after the gate latched, and while a first frame already
  // waits at the gate.
  if ((state_.load() == kPaused && gate_.latched) || gate_.pending.video.has_value()) return;
  if (!IsHardwareFrame(videoFrame_)) {
    PEXON_WARN("video", "[{}] Unexpected SW frame (format={}), dropping", logId(), videoFrame_->format);
    return;
  }
  processHardwareVideoFrame();
}

void MediaSource::processHardwareVideoFrame() {
  const std::string& id = logId();
  const TimeUs<MediaClockTag> media(FramePtsUs(videoFrame_, videoTimeBase_));
  TransportAnchor anchor;
  {
    std::lock_guard lock(anchorMutex_);
    anchor = anchor_;
  }
  // Frames earlier than the anchor are dropped; after a seek the anchor sits at the target, so
  // frames decoded from the keyframe before it end here.
  if (media < anchor.media) return;
  // Maps media to host time through the anchor, e.g. anchor media 10.0 s at host 500.0 s puts a
  // 10.5 s frame at host 500.5 s.
  const TimeUs<HostClockTag> host(media.count() + anchor.host.count() - anchor.media.count());
  // Only logged: a frame due no later than the previous one may be skipped by the frame cache.
  if (emittedTailKnown_.load() && emittedTail_.load() >= host.count()) {
    const int64_t tail = emittedTail_.load();
    PEXON_WARN("video",
               "[{}] [SEAM] non-monotonic emit pts: {}us <= buffered tail {}us (delta={}us) -- seam frame may be "
               "dropped by FrameCache::advanceTo",
               id, host.count(), tail, host.count() - tail);
  }
  // Before the latch the host time is provisional; finishPrepareIfReady recomputes it and sets the
  // tail then.
  if (gate_.latched) {
    emittedTail_.store(host.count());
    emittedTailKnown_.store(true);
  }
  int64_t duration = 0;
  // Packet duration when known, otherwise one frame period from fps.
  if (videoFrame_->pkt_duration >= 1) {
    duration = av_rescale_q_rnd(videoFrame_->pkt_duration, videoTimeBase_, AVRational{1, 1000000}, AV_ROUND_ZERO);
  }
  if (duration < 1) duration = frameDurationUs();
  std::optional<HWFrameHandle> handle = WrapHardwareFrame(videoFrame_, id);
  if (!handle) return;
  TimedVideoFrame frame;
  frame.hostPtsUs = host;
  frame.mediaPtsUs = media;
  frame.durationUs = duration;
  // The sequence restarts at 0 after each seek or loop; the generation tags the frame with its
  // transport segment.
  frame.sequence = frameSequence_++;
  frame.generation = frameGeneration_;
  frame.hw = std::move(handle);
  videoEverEmitted_ = true;
  if (gate_.latched) {
    {
      std::lock_guard lock(callbackMutex_);
      // A latched frame is delivered only while playing.
      if (videoCallback_ && state_.load() == kPlaying) videoCallback_(std::move(frame));
    }
    producerTelemetry_.recordVideoFrame(id, duration, fps_, MediaHostNowUs());
    // Each delivered frame checks whether the host clock jumped since the previous delivery.
    reanchorAfterWakeOrStall(media, duration);
    return;
  }
  MediaSourcePrepareTelemetry::logFirstVideo(id, media.count(), segmentCounter_.load(), MediaHostNowUs());
  // Not latched yet: the frame waits at the gate, which may latch right away.
  gate_.pending.video = std::move(frame);
  finishPrepareIfReady();
}

void MediaSource::processDecodedAudioFrame(int64_t inputSamples) {
  // Audio is produced only while playing, and only one block waits at the gate.
  if (state_.load() != kPlaying || gate_.pending.audio.has_value()) return;
  if (audioFrame_->ch_layout.nb_channels <= 0) return;
  const std::string& id = logId();
  AudioFrameTiming timing;
  timing.start = std::chrono::steady_clock::now();
  const TimeUs<MediaClockTag> media(FramePtsUs(audioFrame_, audioTimeBase_));
  // After a seek, blocks starting before the target are dropped; the first one at or after it ends
  // skipping.
  if (audioSkip_) {
    if (media < *audioSkip_) return;
    audioSkip_.reset();
  }
  if (resampler_ == nullptr) return;
  // Capacity covers the resampler's delay plus this frame, rescaled and rounded up, e.g. 1024
  // samples at 44100 Hz into 48000 Hz with no delay gives 1115 frames.
  const int64_t delay = swr_get_delay(resampler_, audioCodec_->sample_rate);
  const int64_t capacity = av_rescale_rnd(delay + inputSamples, playbackRate_, audioCodec_->sample_rate, AV_ROUND_UP);
  std::vector<float> samples(std::size_t(std::max<int64_t>(capacity, 0)) * std::size_t(playbackChannels_), 0.0f);
  timing.afterAlloc = std::chrono::steady_clock::now();
  uint8_t* out = reinterpret_cast<uint8_t*>(samples.data());
  const int converted = swr_convert(resampler_, &out, int(capacity),
                                    const_cast<const uint8_t**>(audioFrame_->extended_data), int(inputSamples));
  timing.afterResample = std::chrono::steady_clock::now();
  // Duration of what came out, e.g. 1114 frames at 48000 Hz is 23208 us.
  const int64_t deliveredUs =
      (converted > 0 && playbackRate_ >= 1) ? int64_t(converted) * 1'000'000 / playbackRate_ : 0;
  producerTelemetry_.recordAudioResample(id, capacity, converted, deliveredUs, playbackRate_, delay, MediaHostNowUs());
  // The resampler may hold all input back; no block is produced then.
  if (converted < 1) return;
  // Trimmed to the frames actually converted times the channel count.
  samples.resize(std::size_t(converted) * std::size_t(playbackChannels_));
  producerTelemetry_.recordDecodedSamples(id, samples.data(), samples.size(), converted, delay);
  TimedAudioBuffer block;
  block.samples = std::move(samples);
  block.mediaPtsUs = media;
  block.durationUs = deliveredUs;
  block.sampleRate = playbackRate_;
  block.channels = playbackChannels_;
  block.generation = frameGeneration_;
  // Latched blocks go straight to the callback while playing; otherwise the block waits at the
  // gate.
  if (gate_.latched) {
    timing.beforeLock = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(callbackMutex_);
      timing.afterLock = std::chrono::steady_clock::now();
      if (audioCallback_ && state_.load() == kPlaying) audioCallback_(std::move(block));
      timing.afterCallback = std::chrono::steady_clock::now();
    }
    producerTelemetry_.recordAudioFrameTiming(id, timing, delay, inputSamples, converted);
    return;
  }
  MediaSourcePrepareTelemetry::logFirstAudio(id, media.count(), segmentCounter_.load(), MediaHostNowUs());
  gate_.pending.audio = std::move(block);
  finishPrepareIfReady();
}

// ---------------------------------------------------------------------------------------------
// Transport

int64_t MediaSource::frameDurationUs() const { return fps_ > 0 ? int64_t(1'000'000 / fps_) : 33'333; }

// Playing: the anchor applied to now, capped at a known duration; paused: the stored position;
// stopped: 0. The state is read before anchorMutex_ is taken.
int64_t MediaSource::positionUs() const {
  const int32_t state = state_.load();
  std::lock_guard lock(anchorMutex_);
  if (state == kPlaying) {
    const int64_t position = anchor_.media.count() + MediaHostNowUs() - anchor_.host.count();
    return (durationUs_ > 0 && position >= durationUs_) ? durationUs_ : position;
  }
  if (state == kPaused) return pausedPosition_.count();
  return 0;
}

std::optional<TimeUs<HostClockTag>> MediaSource::presentHostTime() const {
  const int32_t state = state_.load();
  if (state == kPlaying) return TimeUs<HostClockTag>(MediaHostNowUs());
  if (state == kPaused) {
    std::lock_guard lock(anchorMutex_);
    // Paused: the host time the paused position maps to under the current anchor.
    return TimeUs<HostClockTag>(anchor_.host.count() + pausedPosition_.count() - anchor_.media.count());
  }
  return std::nullopt;
}

void MediaSource::reanchorAudio(TimeUs<MediaClockTag> media) {
  const uint32_t id = audioSourceId_.load();
  // Moves the audio timeline's source anchor to the same media time, so audio and video share one
  // mapping.
  if (id != 0 && audio_) audio_->anchorSourceFull(id, media);
}

bool MediaSource::bufferedTailPlayedOut(bool checkAudio) const {
  // No frame emitted since the last seek means nothing has played out yet.
  if (!emittedTailKnown_.load()) return false;
  if (checkAudio && bufferedAudioUs() > kPlayedOutUs) return false;
  return MediaHostNowUs() >= emittedTail_.load();
}

uint32_t MediaSource::announceTransportSegment(const std::unique_lock<std::mutex>& /*controlGuard*/,
                                               bool preserveTail) {
  // The lock reference shows the caller holds controlMutex_; generations start at 1 and each
  // announcement adds one.
  const uint32_t generation = segmentCounter_.fetch_add(1) + 1;
  const uint32_t id = audioSourceId_.load();
  // The audio timeline hears of the segment before the segment callback runs.
  if (id != 0 && audio_) audio_->beginTransportSegment(id, generation, preserveTail);
  std::lock_guard lock(callbackMutex_);
  if (segmentCallback_) segmentCallback_(generation, preserveTail);
  return generation;
}

void MediaSource::finishPrepareIfReady() {
  // Audio is required only with a registered source and while not paused, so a paused prepare
  // latches on video alone.
  const bool audioRequired = audioSourceId_.load() != 0 && state_.load() != kPaused;
  if (gate_.latched || !gate_.pending.video || (audioRequired && !gate_.pending.audio)) return;
  TimeUs<MediaClockTag> anchorMedia = gate_.pending.video->mediaPtsUs;
  // The anchor uses the earlier first timestamp, e.g. video at 2.002 s and audio at 1.990 s anchor
  // 1.990 s to now, putting the frame 12 ms ahead.
  if (gate_.pending.audio) anchorMedia = std::min(anchorMedia, gate_.pending.audio->mediaPtsUs);
  const TimeUs<HostClockTag> now(MediaHostNowUs());
  gate_.latched = true;
  std::optional<TimedVideoFrame> video = std::move(gate_.pending.video);
  std::optional<TimedAudioBuffer> audio = std::move(gate_.pending.audio);
  gate_.pending = {};
  {
    std::lock_guard lock(anchorMutex_);
    anchor_ = TransportAnchor{anchorMedia, now};
    lastDelivery_.reset();
    // While paused, the position reads as the frame about to be shown.
    if (state_.load() == kPaused && video) pausedPosition_ = video->mediaPtsUs;
  }
  MediaSourcePrepareTelemetry::logAnchorLatched(logId(), segmentCounter_.load(), anchorMedia.count(), now.count(),
                                                now.count() - anchorMedia.count(), video.has_value(),
                                                audio.has_value());
  // Audio is re-anchored before either item is delivered.
  reanchorAudio(anchorMedia);
  if (video) {
    // The held frame gets its final host time under the new anchor and becomes the emitted tail.
    video->hostPtsUs = TimeUs<HostClockTag>(now.count() + video->mediaPtsUs.count() - anchorMedia.count());
    emittedTail_.store(video->hostPtsUs.count());
    emittedTailKnown_.store(true);
    std::lock_guard lock(callbackMutex_);
    // The first video frame is delivered in any state, so a seek while paused still updates the
    // picture; the audio block only while playing.
    if (videoCallback_) videoCallback_(std::move(*video));
  }
  if (audio) {
    std::lock_guard lock(callbackMutex_);
    if (audioCallback_ && state_.load() == kPlaying) audioCallback_(std::move(*audio));
  }
}

void MediaSource::reanchorAt(TimeUs<MediaClockTag> media, const TransportAnchor& previous, int64_t playedUs,
                             const char* reason) {
  const int64_t now = MediaHostNowUs();
  const int64_t played = std::max<int64_t>(playedUs, 0);
  // The jump check compares host time since the previous anchor with the media time expected to
  // have played; it only decides the warning, and the anchor is reset either way.
  const auto [kind, delta] =
      pexon::audio::ClassifyClockJump(previous.host.count(), now, played, kClockJumpThresholdUs);
  if (kind != pexon::audio::ClockJumpKind::Normal) {
    PEXON_WARN("video", "[{}] [DISCONTINUITY] {} clock {} delta={}us (played={}us) -> clean re-anchor at {:.3f}s",
               logId(), reason, JumpName(kind), delta, played, media.count() / 1e6);
  }
  {
    std::lock_guard lock(anchorMutex_);
    anchor_ = TransportAnchor{media, TimeUs<HostClockTag>(now)};
    lastDelivery_.reset();
  }
  reanchorAudio(media);
}

void MediaSource::reanchorAfterWakeOrStall(TimeUs<MediaClockTag> media, int64_t durationUs) {
  const int64_t now = MediaHostNowUs();
  bool jumped = false;
  {
    std::lock_guard lock(anchorMutex_);
    // The first delivery after a reset only records its time.
    if (!lastDelivery_) {
      lastDelivery_ = TimeUs<HostClockTag>(now);
      return;
    }
    const auto [kind, delta] =
        pexon::audio::ClassifyClockJump(lastDelivery_->count(), now, durationUs, kClockJumpThresholdUs);
    lastDelivery_ = TimeUs<HostClockTag>(now);
    if (kind != pexon::audio::ClockJumpKind::Normal) {
      PEXON_WARN("video", "[{}] [DISCONTINUITY] wake/stall clock {} delta={}us (frame={}us) -> clean re-anchor at {:.3f}s",
                 logId(), JumpName(kind), delta, durationUs, media.count() / 1e6);
      anchor_ = TransportAnchor{media, TimeUs<HostClockTag>(now)};
      jumped = true;
    }
  }
  // Audio is re-anchored after anchorMutex_ is released.
  if (jumped) reanchorAudio(media);
}

void MediaSource::pause() {
  std::unique_lock lock(controlMutex_);
  int32_t expected = kPlaying;
  // Only a playing source can pause; other states return unchanged.
  if (!state_.compare_exchange_strong(expected, kPaused)) return;
  int64_t position;
  {
    std::lock_guard anchorLock(anchorMutex_);
    // The paused position is the anchor applied to now.
    position = MediaHostNowUs() + anchor_.media.count() - anchor_.host.count();
    pausedPosition_ = TimeUs<MediaClockTag>(position);
  }
  const uint32_t id = audioSourceId_.load();
  if (id != 0 && audio_) {
    // Flushing under callbackMutex_ keeps it from overlapping an audio callback.
    std::lock_guard callbackLock(callbackMutex_);
    audio_->flushSource(id);
  }
  PEXON_INFO("video", "[{}] Paused at {:.3f}s", logId(), position / 1e6);
}

void MediaSource::resume() {
  std::unique_lock lock(controlMutex_);
  int32_t expected = kPaused;
  // Only a paused source resumes.
  if (!state_.compare_exchange_strong(expected, kPlaying)) return;
  announceTransportSegment(lock, false);
  TransportAnchor anchor;
  TimeUs<MediaClockTag> paused;
  {
    std::lock_guard anchorLock(anchorMutex_);
    anchor = anchor_;
    paused = pausedPosition_;
  }
  // Expected playback since the old anchor is the paused position minus the anchor's media time.
  reanchorAt(paused, anchor, paused.count() - anchor.media.count(), "resume");
  // Resuming at or past a known end starts from 0; decoding restarts there through a seek and the
  // prepare gate.
  const int64_t target = (durationUs_ > 0 && paused.count() >= durationUs_) ? 0 : paused.count();
  seekTarget_.store(target);
  seekRequested_.store(true);
  controlCv_.notify_all();
  PEXON_INFO("video", "[{}] Resumed from {:.3f}s", logId(), paused.count() / 1e6);
}

int64_t MediaSource::seek(int64_t requestedUs) {
  std::unique_lock lock(controlMutex_);
  // Seeks stop short of the end by one frame plus 200 ms when there is audio, e.g. a 10 s file
  // with audio at 30 fps caps targets at 9,766,667 us; if the padding covers the whole file the
  // target is 0.
  const int64_t endPadding = (hasAudio() ? 200'000 : 0) + frameDurationUs();
  int64_t target = requestedUs < 1 ? 0 : requestedUs;
  if (durationUs_ > 0) target = endPadding >= durationUs_ ? 0 : std::min(target, durationUs_ - endPadding);
  if (target != requestedUs) {
    PEXON_WARN("video",
               "[{}] operation=seek target clamped requested_us={} effective_us={} duration_us={} end_padding_us={}",
               logId(), requestedUs, target, durationUs_, durationUs_ < 1 ? 0 : endPadding);
  }
  // The target is stored before the flag is raised; the worker clears the flag and then reads the
  // target.
  announceTransportSegment(lock, false);
  seekTarget_.store(target);
  seekRequested_.store(true);
  {
    std::lock_guard anchorLock(anchorMutex_);
    // While paused, positionUs reports the target at once.
    pausedPosition_ = TimeUs<MediaClockTag>(target);
  }
  controlCv_.notify_all();
  return target;
}

void MediaSource::handleSeek() {
  // Frames decoded from here carry the generation most recently announced by seek or resume.
  frameGeneration_ = segmentCounter_.load();
  const int64_t target = seekTarget_.load();
  const std::string& id = logId();
  MediaSourcePrepareTelemetry::logSeekRequested(id, target, MediaHostNowUs());
  // Stream -1 takes the target in microseconds, and the backward flag lands on a keyframe at or
  // before it; a failure is only logged and decoding goes on from wherever input stands.
  if (const int rc = av_seek_frame(format_, -1, target, AVSEEK_FLAG_BACKWARD); rc < 0) {
    PEXON_WARN("video", "[{}] av_seek_frame failed: {}", id, ErrorText(rc));
  }
  if (resampler_ != nullptr && audioCodec_ != nullptr) {
    const int64_t stale = swr_get_delay(resampler_, audioCodec_->sample_rate);
    if (stale > 0) PEXON_WARN("audio", "[SCRATCH:SEEK] resampler had {} stale samples on seek/loop", stale);
  }
  flushDecoders();
  TransportAnchor anchor;
  {
    std::lock_guard lock(anchorMutex_);
    anchor = anchor_;
  }
  // Host time since the old anchor serves as the played duration for the jump check.
  reanchorAt(TimeUs<MediaClockTag>(target), anchor, MediaHostNowUs() - anchor.host.count(), "seek/loop");
  {
    std::lock_guard lock(anchorMutex_);
    pausedPosition_ = TimeUs<MediaClockTag>(target);
  }
  // Audio before the target is dropped and the gate reopens, so the next first frame and block set
  // the anchor.
  audioSkip_ = TimeUs<MediaClockTag>(target);
  frameSequence_ = 0;
  // bufferedTailPlayedOut stays false until a new frame is emitted.
  emittedTailKnown_.store(false);
  gate_.latched = false;
  gate_.pending = {};
  PEXON_INFO("video", "[{}] Seeked to {:.3f}s (gen={})", id, target / 1e6, frameGeneration_);
}

bool MediaSource::rewindForSeamlessLoop() {
  const std::string& id = logId();
  // Rewinds to the start without reopening the gate or clearing the emitted tail, so the next pass
  // follows on directly.
  if (const int rc = av_seek_frame(format_, -1, 0, AVSEEK_FLAG_BACKWARD); rc < 0) {
    PEXON_WARN("video", "[{}] loop av_seek_frame failed: {}", id, ErrorText(rc));
    return false;
  }
  const int64_t frameDuration = frameDurationUs();
  const int64_t tail = emittedTail_.load();
  // The last picture ends one frame after its host time; output continues there, or at the end of
  // buffered audio if later, e.g. a tail at 100.000 s with 33,333 us frames and audio ending at
  // 100.020 s gets 13,333 us of silence.
  const TimeUs<HostClockTag> pictureEnd(tail + frameDuration);
  TimeUs<HostClockTag> continueAt = pictureEnd;
  if (audioWantedAtAll()) {
    const TimeUs<HostClockTag> audioEnd(MediaHostNowUs() + bufferedAudioUs());
    if (audioEnd < pictureEnd) {
      padAudioWithSilence(audioEnd, pictureEnd);
    } else {
      continueAt = audioEnd;
    }
  }
  bool preserveTail;
  uint32_t generation;
  {
    std::unique_lock lock(controlMutex_);
    // The tail is kept only when no seek or resume announced a segment since the generation this
    // worker decodes.
    preserveTail = segmentCounter_.load() == frameGeneration_;
    generation = announceTransportSegment(lock, preserveTail);
    frameGeneration_ = generation;
  }
  flushDecoders();
  {
    std::lock_guard lock(anchorMutex_);
    // Media 0 of the new pass maps to continueAt, right after the old output.
    anchor_ = TransportAnchor{TimeUs<MediaClockTag>(0), continueAt};
    lastDelivery_.reset();
    pausedPosition_ = TimeUs<MediaClockTag>(0);
  }
  frameSequence_ = 0;
  PEXON_INFO("video",
             "[{}] Loop continuation: output continues at {:.3f}s, {}us after the picture ends (frame_dur={}us, "
             "preserve_tail={}, gen={})",
             id, continueAt.count() / 1e6, continueAt.count() - frameDuration - tail, frameDuration, preserveTail,
             generation);
  return true;
}

void MediaSource::padAudioWithSilence(TimeUs<HostClockTag> from, TimeUs<HostClockTag> to) {
  const int64_t span = to - from;
  // Spans shorter than one sample frame are skipped; e.g. 13,333 us at 48000 Hz gives 639 frames
  // lasting 13,312 us.
  if (span * playbackRate_ < 1'000'000 || playbackChannels_ <= 0) return;
  const int64_t frames = span * playbackRate_ / 1'000'000;
  TimeUs<MediaClockTag> media;
  {
    std::lock_guard lock(anchorMutex_);
    // The media time comes from the anchor still in place, before the loop resets it.
    media = TimeUs<MediaClockTag>(from.count() + anchor_.media.count() - anchor_.host.count());
  }
  TimedAudioBuffer block;
  block.samples.assign(std::size_t(frames) * std::size_t(playbackChannels_), 0.0f);
  block.mediaPtsUs = media;
  block.durationUs = frames * 1'000'000 / playbackRate_;
  block.sampleRate = playbackRate_;
  block.channels = playbackChannels_;
  block.generation = frameGeneration_;
  std::lock_guard lock(callbackMutex_);
  if (audioCallback_ && state_.load() == kPlaying) audioCallback_(std::move(block));
}

void MediaSource::pauseAtEnd() {
  std::unique_lock lock(controlMutex_);
  // A seek requested meanwhile wins over pausing at end.
  if (state_.load() != kPlaying || seekRequested_.load()) return;
  PEXON_INFO("video", "[{}] EOF, pausing at end", logId());
  {
    std::lock_guard anchorLock(anchorMutex_);
    // While paused at end, the position reads as the full duration.
    pausedPosition_ = TimeUs<MediaClockTag>(durationUs_);
  }
  state_.store(kPaused);
}

}  // namespace pexon::video
