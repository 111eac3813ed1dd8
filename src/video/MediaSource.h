/*
 * Declares one playing media source: its FFmpeg demuxing and decoding state, the transport that
 * maps media time to host time, and the queues and callbacks that carry decoded output to its
 * owner. Packets taken from the container wait per stream in two PacketQueue instances, and each
 * element owns its AVPacket through PacketDeleter. A TransportAnchor ties one media time to one
 * host time, and a FirstFramesGate holds the first decoded frames of a start or seek until that
 * anchor is set. Control calls and the worker thread share state through atomics, the control
 * mutex and condition variable, a callback mutex and the anchor mutex.
 */
#pragma once
// One playing media file: opened with FFmpeg, decoded on its own "video-decode" thread into
// pixel-buffer frames and float sound, stamped with media and host times and handed to the
// callbacks its owner installs.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/video/MediaFrameTypes.h"
#include "util/TimeUs.h"
#include "video/AudioLink.h"
#include "video/MediaSourceTelemetry.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

namespace pexon::video {

// The host clock media playback reads (microseconds). Tests may drive it; null restores the
// default (pexon::audio::HostTimeNowUs).
using HostClockFn = std::int64_t (*)();
void SetMediaHostClock(HostClockFn clock);
std::int64_t MediaHostNowUs();

// av_packet_free unreferences the packet's data and frees the packet itself, so a unique_ptr with
// this deleter releases both when it is destroyed or reset.
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

// Owned packets in arrival order. Bounds are applied by the demuxer loop.
class PacketQueue {
 public:
  // Moves the packet's reference into a new packet at the back (dropped when it cannot be had).
  void push(AVPacket* packet);
  // The returned unique_ptr gives the caller ownership of the packet it holds.
  std::unique_ptr<AVPacket, PacketDeleter> pop();
  void clear() { packets_.clear(); }
  bool empty() const { return packets_.empty(); }
  std::size_t size() const { return packets_.size(); }

 private:
  // Clearing or destroying this deque frees every packet through PacketDeleter.
  std::deque<std::unique_ptr<AVPacket, PacketDeleter>> packets_;
};

// Media time m is shown at host time m + host - media.
struct TransportAnchor {
  // Example: with media 2'000'000 and host 10'000'000, media time 2'500'000 is shown at host time
  // 2'500'000 + 10'000'000 - 2'000'000 = 10'500'000.
  TimeUs<MediaClockTag> media;
  TimeUs<HostClockTag> host;
};

// Holds the first frames of a start or seek until the anchor can be latched on them.
struct FirstFramesGate {
  // Each optional holds at most one item, so the gate keeps a single pending video frame and a
  // single pending audio buffer.
  struct FirstFrames {
    std::optional<TimedVideoFrame> video;
    std::optional<TimedAudioBuffer> audio;
  };
  bool latched = false;
  FirstFrames pending;
};

// True when the container header tells enough that the slow stream probe can be skipped.
bool HeaderDescribesStreams(const AVFormatContext* format);

class MediaSource {
 public:
  // These are the values state_ takes; isPlaying and isPaused compare state_ against them, and
  // state() returns the raw value.
  static constexpr int32_t kStopped = 0, kPlaying = 1, kPaused = 2;

  using VideoFrameCallback = std::function<void(TimedVideoFrame)>;
  using AudioBufferCallback = std::function<void(TimedAudioBuffer)>;
  using TransportSegmentCallback = std::function<void(uint32_t generation, bool preserveTail)>;

  explicit MediaSource(std::string path);
  ~MediaSource();
  MediaSource(const MediaSource&) = delete;
  MediaSource& operator=(const MediaSource&) = delete;

  static std::string extractResourceId(const std::string& path);

  void setLabel(std::string label);
  const std::string& label() const { return label_; }
  // Falls back to the resource id when the label is empty; either way the result is a reference
  // into this object.
  const std::string& logId() const { return label_.empty() ? resourceId_ : label_; }
  const std::string& resourceId() const { return resourceId_; }
  void setSharedGPUDevice(void* device) { sharedGpuDevice_ = device; }
  void setCancelFlag(std::shared_ptr<std::atomic<bool>> cancel) { cancel_ = std::move(cancel); }
  void setDeferStart(bool defer) { deferStart_ = defer; }
  void setAudioSourceId(uint32_t id) { audioSourceId_.store(id); }
  uint32_t audioSourceId() const { return audioSourceId_.load(); }
  // The audio engine this source talks to (the process-wide link unless set).
  void setAudioLink(std::shared_ptr<AudioLink> link) { audio_ = std::move(link); }
  const std::shared_ptr<AudioLink>& audioLink() const { return audio_; }
  void setLoopEnabled(bool enabled);
  bool isLoopEnabled() const { return loopEnabled_.load(); }

  void setVideoFrameCallback(VideoFrameCallback cb);
  void setAudioBufferCallback(AudioBufferCallback cb);
  void setTransportSegmentCallback(TransportSegmentCallback cb);

  bool open(int32_t requestedWidth, int32_t requestedHeight);
  void start(bool paused);
  void stop();
  void pause();
  void resume();
  int64_t seek(int64_t requestedUs);

  // Needs both a found audio stream index and a non-null decoder context; either one alone reports
  // no audio.
  bool hasAudio() const { return audioStreamIndex_ >= 0 && audioCodec_ != nullptr; }
  bool isOpen() const { return open_.load(); }
  bool isPlaying() const { return state_.load() == kPlaying; }
  bool isPaused() const { return state_.load() == kPaused; }
  int32_t state() const { return state_.load(); }
  // Reported in microseconds, like positionUs and the seek request.
  int64_t durationUs() const { return durationUs_; }
  int32_t outputWidth() const { return outputWidth_; }
  int32_t outputHeight() const { return outputHeight_; }
  int32_t sourceWidth() const { return sourceWidth_; }
  int32_t sourceHeight() const { return sourceHeight_; }
  double fps() const { return fps_; }
  bool probed() const { return probed_; }
  int32_t playbackSampleRate() const { return playbackRate_; }
  int32_t playbackChannels() const { return playbackChannels_; }
  const std::string& codecName() const { return codecName_; }
  const std::string& formatName() const { return formatName_; }
  int64_t positionUs() const;
  std::optional<TimeUs<HostClockTag>> presentHostTime() const;
  bool feedsAudioRing() const;
  void reanchorAudio(TimeUs<MediaClockTag> media);
  bool bufferedTailPlayedOut(bool checkAudio) const;
  uint32_t transportSegmentCounter() const { return segmentCounter_.load(); }

 private:
  bool openAudioDecoder();
  bool setUpResampler();
  void workerLoop();
  bool demuxUntilQueued(AVPacket* packet, bool wantVideo, bool wantAudio, bool acceptAudio);
  void decodeVideoPacket(AVPacket* packet);
  void decodeAudioPacket(AVPacket* packet);
  void drainVideoCodec();
  void drainAudioCodec();
  void flushDecoders();
  void processDecodedVideoFrame();
  void processHardwareVideoFrame();
  void processDecodedAudioFrame(int64_t inputSamples);
  bool audioWantedAtAll() const;

  // Transport (worker side unless noted).
  uint32_t announceTransportSegment(const std::unique_lock<std::mutex>& controlGuard, bool preserveTail);
  void finishPrepareIfReady();
  void reanchorAt(TimeUs<MediaClockTag> media, const TransportAnchor& previous, int64_t playedUs,
                  const char* reason);
  void reanchorAfterWakeOrStall(TimeUs<MediaClockTag> media, int64_t durationUs);
  void handleSeek();
  bool rewindForSeamlessLoop();
  void padAudioWithSilence(TimeUs<HostClockTag> from, TimeUs<HostClockTag> to);
  void pauseAtEnd();
  int64_t frameDurationUs() const;
  int64_t bufferedAudioUs() const;

  // 1-3
  std::string path_;
  std::string resourceId_;
  std::string label_;
  // 4-6
  void* sharedGpuDevice_ = nullptr;
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::atomic<bool> stopRequested_{false};
  // 7-10
  AVFormatContext* format_ = nullptr;
  AVCodecContext* videoCodec_ = nullptr;
  AVCodecContext* audioCodec_ = nullptr;
  int32_t videoStreamIndex_ = -1;
  int32_t audioStreamIndex_ = -1;
  AVFrame* videoFrame_ = nullptr;
  // Defaults to one tick per microsecond, so a timestamp in this base already counts microseconds.
  AVRational videoTimeBase_{1, 1000000};
  // 11-14
  int32_t sourceWidth_ = 0;
  std::string codecName_;
  std::string formatName_;
  int32_t sourceHeight_ = 0;
  double fps_ = 30.0;
  // The output size is kept apart from the source size, which sourceWidth and sourceHeight report.
  int32_t outputWidth_ = 0, outputHeight_ = 0;
  uint64_t frameSequence_ = 0;
  // 15-18
  SwrContext* resampler_ = nullptr;
  AVFrame* audioFrame_ = nullptr;
  AVRational audioTimeBase_{1, 1000000};
  int32_t playbackRate_ = 0;
  int32_t playbackChannels_ = 0;
  MediaSourceProducerTelemetry producerTelemetry_;
  // 19-21
  std::atomic<int32_t> state_{kStopped};
  // Atomic so isOpen can be read from any thread without a lock.
  std::atomic<bool> open_{false};
  std::atomic<bool> loopEnabled_{true};
  bool deferStart_ = false;
  bool probed_ = false;
  bool running_ = false;
  int64_t durationUs_ = 0;
  // 22: transport
  mutable std::mutex anchorMutex_;
  TransportAnchor anchor_;
  TimeUs<MediaClockTag> pausedPosition_;
  std::optional<TimeUs<HostClockTag>> lastDelivery_;
  FirstFramesGate gate_;  // worker thread only
  bool videoEverEmitted_ = false;  // worker thread only
  // Atomic so transportSegmentCounter can read it without taking a lock.
  std::atomic<uint32_t> segmentCounter_{0};
  uint32_t frameGeneration_ = 0;
  std::atomic<int64_t> emittedTail_{0};
  std::atomic<bool> emittedTailKnown_{false};
  std::optional<TimeUs<MediaClockTag>> audioSkip_;
  // A seek request is this flag plus seekTarget_ in microseconds, each an atomic of its own.
  std::atomic<bool> seekRequested_{false};
  std::atomic<int64_t> seekTarget_{0};
  // 23
  std::atomic<uint32_t> audioSourceId_{0};
  std::shared_ptr<AudioLink> audio_;
  // 24-27
  PacketQueue videoQueue_;
  PacketQueue audioQueue_;
  std::mutex controlMutex_;
  std::condition_variable controlCv_;
  std::mutex callbackMutex_;
  VideoFrameCallback videoCallback_;
  AudioBufferCallback audioCallback_;
  TransportSegmentCallback segmentCallback_;
  std::thread worker_;
};

}  // namespace pexon::video
