/*
 * Records one MP4 part. Video frames queued by writeVideoFrame are converted and encoded on a
 * dedicated thread, and audio blocks are encoded on the caller's thread through
 * AudioEncodePipeline. Packets of both streams pass through ObsInterleaver, which holds them until
 * the streams can start together, shifts both to a common origin and writes them to the
 * Mp4PartFile. initialize must succeed before frames or blocks are taken; finalize closes the
 * queue, joins the thread, drains both encoders and the interleaver, writes the trailer and
 * computes the file's duration. recorderMutex_ serialises encoding with finalize, sessionMutex_
 * guards the session pointer, and infoMutex_ guards the status strings.
 */
#include "recording/FFmpegRecorder.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>

#include "config/ResolutionConfig.h"
#include "logging/Log.h"
#include "recording/FfmpegErrors.h"
#include "recording/Mp4PartFile.h"
#include "spans/Spans.h"
#include "platform/Threads.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libswscale/swscale.h>
}

namespace pexon::recording {
namespace {
constexpr const char* kLog = "recording";
constexpr AVRational kMicros{1, 1000000};
}  // namespace

ObsInterleaver::~ObsInterleaver() {
  std::lock_guard lock(mutex_);
  CleanupLocked();
}

// Any earlier state is dropped first. Audio is awaited only when it is both promised and has a
// valid stream index; write, when set, is used instead of av_interleaved_write_frame.
void ObsInterleaver::Init(AVFormatContext* container, int videoStream, int audioStream, bool hasAudio,
                          Writer write) {
  std::lock_guard lock(mutex_);
  CleanupLocked();
  container_ = container;
  write_ = std::move(write);
  videoStream_ = videoStream;
  audioStream_ = audioStream;
  hasAudio_ = audioStream >= 0 && hasAudio;
}

void ObsInterleaver::Cleanup() {
  std::lock_guard lock(mutex_);
  CleanupLocked();
}

// Frees buffered packets and resets the start state, so origin_usec reads empty until the next
// start.
void ObsInterleaver::CleanupLocked() {
  for (Pkt& p : buffer_) av_packet_free(&p.packet);
  buffer_.clear();
  container_ = nullptr;
  write_ = nullptr;
  videoStream_ = -1;
  audioStream_ = -1;
  hasAudio_ = false;
  started_ = false;
  videoOffset_ = 0;
  audioOffset_ = 0;
  origin_.reset();
  sawVideo_ = false;
  sawAudio_ = false;
}

// Falls back to microseconds when the stream index is not valid for the container.
AVRational ObsInterleaver::TimeBase(bool isVideo) const {
  const int index = isVideo ? videoStream_ : audioStream_;
  if (container_ == nullptr || index < 0 || index >= static_cast<int>(container_->nb_streams)) return kMicros;
  return container_->streams[index]->time_base;
}

// A missing timestamp counts as time zero for ordering.
std::int64_t ObsInterleaver::ToUsec(const AVPacket*, bool isVideo, std::int64_t ts) const {
  if (ts == AV_NOPTS_VALUE) return 0;
  return av_rescale_q(ts, TimeBase(isVideo), kMicros);
}

// Takes over the packet's data, leaving the caller's packet empty, and orders it by dts in
// microseconds. Before Init the packet is left with the caller and 0 is returned.
int ObsInterleaver::Submit(AVPacket* packet, bool isVideo) {
  std::lock_guard lock(mutex_);
  if (container_ == nullptr) return 0;
  const int index = isVideo ? videoStream_ : audioStream_;
  if (index < 0 || index >= static_cast<int>(container_->nb_streams)) return AVERROR(EINVAL);
  Pkt pkt;
  pkt.packet = av_packet_alloc();
  if (pkt.packet == nullptr) return AVERROR(ENOMEM);
  av_packet_move_ref(pkt.packet, packet);
  pkt.isVideo = isVideo;
  pkt.usec = ToUsec(pkt.packet, isVideo, pkt.packet->dts);
  (isVideo ? sawVideo_ : sawAudio_) = true;

  // Once started, the buffer is emptied by every write, so each packet is shifted and written at
  // once, with no reordering across calls.
  if (started_) {
    ApplyOffset(pkt);
    InsertSorted(pkt);
    return WriteAll();
  }
  InsertSorted(pkt);
  // At the start: log the skew, drop packets ahead of the first video one where required, fix the
  // origin, then shift and write everything buffered.
  if (ReadyToStart()) {
    LogStartSkew();
    const std::size_t prune = ComputeStartIdx();
    for (std::size_t i = 0; i < prune; ++i) {
      av_packet_free(&buffer_.front().packet);
      buffer_.pop_front();
    }
    CaptureOffsets();
    PEXON_INFO(kLog,
               "[SYNC:OBS] interleaver started: pruned {} leading packets, video_offset={} audio_offset={} "
               "(buffered={})",
               prune, videoOffset_, audioOffset_, buffer_.size());
    return StartAndDrain();
  }
  // If the start condition is never met, buffering stops once the span passes
  // kMaxPrestartBufferedUsec or the count passes kMaxPrestartPackets. Everything is then written
  // with offsets from whatever packet CaptureOffsets picks.
  if (buffer_.size() >= 2 &&
      (BufferedSpanUsec() > kMaxPrestartBufferedUsec || buffer_.size() > kMaxPrestartPackets)) {
    PEXON_WARN(kLog,
               "[SYNC:OBS] start gate not reached within {}us (buffered span {}us, {} packets; have_video={} "
               "have_audio={}); forcing start, writing buffered media unaligned",
               kMaxPrestartBufferedUsec, BufferedSpanUsec(), buffer_.size(), sawVideo_, sawAudio_);
    return ForceStartAndDrain();
  }
  return 0;
}

// Keeps the buffer in ascending time. At equal times a new video packet goes ahead of audio
// already there; otherwise a new packet goes after those of equal time.
void ObsInterleaver::InsertSorted(Pkt pkt) {
  auto it = buffer_.begin();
  for (; it != buffer_.end(); ++it) {
    if (it->usec > pkt.usec) break;
    if (it->usec == pkt.usec && !it->isVideo && pkt.isVideo) break;
  }
  buffer_.insert(it, pkt);
}

// Ready once video has arrived and, when audio is expected, some audio packet is at or after the
// earliest video time. With video at 100000 µs, audio at 80000 and 95000 keeps waiting, and audio
// at 101000 starts it.
bool ObsInterleaver::ReadyToStart() const {
  if (!sawVideo_) return false;
  if (!hasAudio_) return true;
  if (!sawAudio_) return false;
  std::optional<std::int64_t> firstVideo;
  for (const Pkt& p : buffer_) {
    if (p.isVideo && (!firstVideo || p.usec < *firstVideo)) firstVideo = p.usec;
  }
  if (!firstVideo) return false;
  for (const Pkt& p : buffer_) {
    if (!p.isVideo && p.usec >= *firstVideo) return true;
  }
  return false;
}

// Counts the leading packets to drop so that the file opens on video. In the sorted buffer,
// packets ahead of the first video one can only be audio. They are dropped when audio is not
// expected or began before video; otherwise there are none.
std::size_t ObsInterleaver::ComputeStartIdx() const {
  const auto firstVideo = std::find_if(buffer_.begin(), buffer_.end(), [](const Pkt& p) { return p.isVideo; });
  if (firstVideo == buffer_.end()) return 0;
  const auto firstAudio = std::find_if(buffer_.begin(), buffer_.end(), [](const Pkt& p) { return !p.isVideo; });
  if (!hasAudio_ || firstAudio == buffer_.end() || firstAudio->usec < firstVideo->usec) {
    return static_cast<std::size_t>(firstVideo - buffer_.begin());
  }
  return 0;
}

// The origin is the first buffered video packet's time, or the first audio one's when there is no
// video. Each stream's offset is that time in its own time base: with a 1/48000 time base, an
// origin of 2,500,000 µs gives an audio offset of 120000. With nothing buffered, the offsets stay
// zero and no origin is recorded.
void ObsInterleaver::CaptureOffsets() {
  videoOffset_ = 0;
  audioOffset_ = 0;
  auto originPkt = std::find_if(buffer_.begin(), buffer_.end(), [](const Pkt& p) { return p.isVideo; });
  if (originPkt == buffer_.end() && hasAudio_) {
    originPkt = std::find_if(buffer_.begin(), buffer_.end(), [](const Pkt& p) { return !p.isVideo; });
  }
  if (originPkt == buffer_.end()) return;
  if (originPkt->usec == std::numeric_limits<std::int64_t>::max()) return;
  origin_ = originPkt->usec;
  videoOffset_ = av_rescale_q(*origin_, kMicros, TimeBase(true));
  if (hasAudio_) audioOffset_ = av_rescale_q(*origin_, kMicros, TimeBase(false));
}

// Shifts pts and dts by the stream's offset and recomputes usec from the shifted dts, so later
// sorting uses the new times.
void ObsInterleaver::ApplyOffset(Pkt& pkt) const {
  const std::int64_t offset = pkt.isVideo ? videoOffset_ : audioOffset_;
  if (pkt.packet->pts != AV_NOPTS_VALUE) pkt.packet->pts -= offset;
  if (pkt.packet->dts != AV_NOPTS_VALUE) pkt.packet->dts -= offset;
  pkt.usec = ToUsec(pkt.packet, pkt.isVideo, pkt.packet->dts);
}

// A positive skew means the first audio packet is earlier than the first video one.
void ObsInterleaver::LogStartSkew() const {
  if (!hasAudio_) return;
  const auto firstVideo = std::find_if(buffer_.begin(), buffer_.end(), [](const Pkt& p) { return p.isVideo; });
  const auto firstAudio = std::find_if(buffer_.begin(), buffer_.end(), [](const Pkt& p) { return !p.isVideo; });
  if (firstVideo == buffer_.end() || firstAudio == buffer_.end()) return;
  auto ptsUs = [this](const Pkt& p) {
    return p.packet->pts == AV_NOPTS_VALUE ? p.usec : ToUsec(p.packet, p.isVideo, p.packet->pts);
  };
  PEXON_INFO(kLog,
             "[SYNC:AVSTART] input A/V skew = {:+.1f} ms (first_audio_dts={}us first_video_dts={}us "
             "first_audio_pts={}us first_video_pts={}us; + = audio leads video)",
             static_cast<double>(firstVideo->usec - firstAudio->usec) / 1000.0, firstAudio->usec, firstVideo->usec,
             ptsUs(*firstAudio), ptsUs(*firstVideo));
}

// Re-sorts after shifting, because each stream's offset is rounded in its own time base and can
// move its packets by a tick relative to the other stream; ties still put video first.
int ObsInterleaver::StartAndDrain() {
  started_ = true;
  for (Pkt& p : buffer_) ApplyOffset(p);
  std::stable_sort(buffer_.begin(), buffer_.end(), [](const Pkt& a, const Pkt& b) {
    if (a.usec != b.usec) return a.usec < b.usec;
    return a.isVideo && !b.isVideo;
  });
  return WriteAll();
}

int ObsInterleaver::ForceStartAndDrain() {
  CaptureOffsets();
  return StartAndDrain();
}

// The stream index comes from this interleaver's mapping, and the packet is freed whatever the
// write returns.
int ObsInterleaver::WriteFront() {
  Pkt pkt = buffer_.front();
  buffer_.pop_front();
  pkt.packet->stream_index = pkt.isVideo ? videoStream_ : audioStream_;
  const int ret = write_ ? write_(pkt.packet) : av_interleaved_write_frame(container_, pkt.packet);
  av_packet_free(&pkt.packet);
  return ret;
}

// Keeps writing after a failure; the result is the most recent negative code, or 0.
int ObsInterleaver::WriteAll() {
  int last = 0;
  while (!buffer_.empty()) {
    const int ret = WriteFront();
    if (ret < 0) last = ret;
  }
  return last;
}

// The buffer is sorted, so back minus front is the whole time span held.
std::int64_t ObsInterleaver::BufferedSpanUsec() const {
  if (buffer_.size() < 2) return 0;
  return buffer_.back().usec - buffer_.front().usec;
}

// Once started, Submit has already written everything. Otherwise the buffer is written from an
// origin taken without pruning.
int ObsInterleaver::Flush() {
  std::lock_guard lock(mutex_);
  if (container_ == nullptr) return 0;
  if (started_) return WriteAll();
  PEXON_WARN(kLog,
             "[SYNC:OBS] interleaver flushed without a clean start (one stream absent); writing {} buffered "
             "packets untrimmed",
             buffer_.size());
  CaptureOffsets();
  return StartAndDrain();
}

bool ObsInterleaver::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

std::optional<std::int64_t> ObsInterleaver::origin_usec() const {
  std::lock_guard lock(mutex_);
  return origin_;
}


// Swaps bytes 0 and 2 of each 4-byte pixel, turning RGBA into BGRA and back. Four pixels go per
// 16-byte shuffle and the rest one at a time, so 10 pixels take two shuffles and two single steps.
void SwapRedBlue(const std::uint8_t* src, std::uint8_t* dst, int pixels) {
  using Bytes16 = std::uint8_t __attribute__((vector_size(16)));
  int i = 0;
  for (; i + 4 <= pixels; i += 4) {
    Bytes16 v;
    std::memcpy(&v, src + i * 4, 16);
    v = __builtin_shufflevector(v, v, 2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    std::memcpy(dst + i * 4, &v, 16);
  }
  for (; i < pixels; ++i) {
    const std::uint8_t r = src[i * 4 + 0];
    const std::uint8_t g = src[i * 4 + 1];
    const std::uint8_t b = src[i * 4 + 2];
    const std::uint8_t a = src[i * 4 + 3];
    dst[i * 4 + 0] = b;
    dst[i * 4 + 1] = g;
    dst[i * 4 + 2] = r;
    dst[i * 4 + 3] = a;
  }
}

}  // namespace pexon::recording

using pexon::recording::AudioEncodePipeline;
using pexon::recording::AvErrorText;
using pexon::recording::Mp4PartFile;
using pexon::recording::ObsInterleaver;
using pexon::recording::VideoEncoderCascade;
using pexon::recording::VideoFrameQueue;

namespace {

constexpr const char* kLog = "recording";

// Monotonic clock, so the elapsed recording time ignores wall-clock changes.
std::int64_t SteadyNowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Everything one recording part needs. initialize creates it, and finalize or a failed initialize
// destroys it.
struct FFmpegRecorder::EncodeSession {
  explicit EncodeSession(VideoFrameQueue* q) : queue(q) {}
  ~EncodeSession();

  std::unique_ptr<Mp4PartFile> file;  // owns the container
  // Borrowed from file, which frees it.
  AVFormatContext* container = nullptr;
  AVCodecContext* encoder = nullptr;
  AVStream* videoStream = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* swsBgra = nullptr;
  SwsContext* swsRgba = nullptr;
  bool encoderTakesBgra = false;
  ObsInterleaver interleaver;
  AudioEncodePipeline audio;
  // The recorder's queue, not owned.
  VideoFrameQueue* queue;
  std::thread thread;
};

// The thread must stop before anything it uses is freed, and closing the queue ends its WaitPop
// loop. The audio pipeline and interleaver are cleaned before the file goes, since both refer to
// its container.
FFmpegRecorder::EncodeSession::~EncodeSession() {
  if (thread.joinable()) {
    queue->Close();
    thread.join();
  }
  audio.Cleanup();
  interleaver.Cleanup();
  sws_freeContext(swsBgra);
  sws_freeContext(swsRgba);
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&encoder);
  container = nullptr;
  file.reset();
}

FFmpegRecorder::FFmpegRecorder() = default;

FFmpegRecorder::~FFmpegRecorder() { finalize(); }

void FFmpegRecorder::setLastError(std::string text) {
  std::lock_guard lock(infoMutex_);
  lastError_ = std::move(text);
}

std::string FFmpegRecorder::lastError() const {
  std::lock_guard lock(infoMutex_);
  return lastError_;
}

std::string FFmpegRecorder::writeFailure() const {
  std::lock_guard lock(infoMutex_);
  return writeFailure_;
}

std::string FFmpegRecorder::encoderLabel() const {
  std::lock_guard lock(infoMutex_);
  return encoderLabel_;
}

std::vector<VideoEncoderCascade::Attempt> FFmpegRecorder::attempts() const {
  std::lock_guard lock(infoMutex_);
  return attempts_;
}

// lifecycleMutex_ keeps initialize and finalize from overlapping; a second initialize while active
// is refused.
bool FFmpegRecorder::initialize(const Config& config) {
  std::lock_guard lifecycle(lifecycleMutex_);
  std::lock_guard lock(recorderMutex_);
  if (active_.load()) {
    setLastError("Already recording");
    return false;
  }
  setLastError("");
  {
    std::lock_guard info(infoMutex_);
    writeFailure_.clear();
  }
  writeFailed_ = false;
  if (config.fps < 1) {
    setLastError("fps must be positive, got " + std::to_string(config.fps));
    return false;
  }
  // The size comes from the global resolution config, not from config; frames of any other size
  // are rejected when encoded.
  const ResolutionConfig& resolution = GetResolutionConfig();
  width_ = resolution.width;
  height_ = resolution.height;
  PEXON_INFO(kLog, "Using resolution from ResolutionConfig: {}x{}", width_.load(), height_.load());
  fps_ = config.fps;
  outputPath_ = config.outputPath;
  const std::filesystem::path parent = std::filesystem::path(outputPath_).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);

  // On any early return below, the session is destroyed with no thread started, freeing whatever
  // was opened.
  auto session = std::make_unique<EncodeSession>(&queue_);
  if (!openContainer(*session) || !openVideoEncoder(*session, config.preferredEncoder) ||
      !preparePictureConversion(*session)) {
    return false;
  }

  AudioEncodePipeline::Config audioConfig;
  audioConfig.outputSampleRate = config.audioSampleRate;
  audioConfig.outputChannels = config.audioChannels;
  audioConfig.inputSampleRate = config.audioInputSampleRate;
  audioConfig.inputChannels = config.audioInputChannels;
  audioConfig.gain = config.audioGain;
  EncodeSession* raw = session.get();
  // A failed write ends the part (the manager hears of it once); the pipeline goes on quietly
  // until then.
  audioConfig.writePacket = [this, raw](AVPacket* packet) {
    submitPacket(*raw, packet, false);
    return 0;
  };
  // A failed audio init leaves the recording video-only: hasAudio is false, so the interleaver
  // does not wait for audio.
  if (!session->audio.Init(session->container, audioConfig)) {
    PEXON_INFO(kLog, "Audio encoder init failed, recording video only: {}", session->audio.lastError());
  }
  const int audioStream = session->audio.stream_index();
  const bool hasAudio = session->audio.IsInitialized() && audioStream >= 0;
  Mp4PartFile* file = session->file.get();
  session->interleaver.Init(session->container, session->videoStream->index, audioStream, hasAudio,
                            [file](AVPacket* packet) { return file->WritePacket(packet); });
  PEXON_INFO(kLog, "[SYNC:OBS] interleaver active (video_stream={} audio_stream={} has_audio={})",
             session->videoStream->index, audioStream, hasAudio);

  session->packet = av_packet_alloc();
  if (session->packet == nullptr) {
    setLastError("Failed to allocate video packet");
    return false;
  }
  // The header goes after every stream has been added.
  const int ret = session->file->WriteHeader();
  if (ret < 0) {
    setLastError("Failed to write header: " + AvErrorText(ret));
    return false;
  }

  // Counters are reset before the thread starts. The session is published before active_ is set,
  // so writeAudioBlock never sees active_ without a session.
  startSteadyUs_ = SteadyNowUs();
  framesWritten_ = 0;
  fileDurationUs_ = 0;
  mediaOriginUs_ = kNoOrigin;
  firstVideoPtsUs_ = -1;
  lastVideoPtsUs_ = -1;
  droppedFrames_ = 0;
  queue_.Reset();
  savedPeakDepth_ = 0;

  session->thread = std::thread([this, raw] { encoderThread(raw); });
  {
    std::lock_guard sessionLock(sessionMutex_);
    session_ = std::move(session);
  }
  active_ = true;
  PEXON_INFO(kLog, "Recording started: {}", outputPath_);
  PEXON_INFO(kLog, "Encoder: {}", encoderLabel());
  PEXON_INFO(kLog, "Resolution: {}x{} @ {} FPS", width_.load(), height_.load(), fps_.load());
  return true;
}

bool FFmpegRecorder::openContainer(EncodeSession& s) {
  std::string error;
  std::unique_ptr<Mp4PartFile> file = Mp4PartFile::Create(outputPath_, &error);
  if (file == nullptr) {
    setLastError(error);
    return false;
  }
  s.container = file->container();
  s.file = std::move(file);
  return true;
}

// Each rejected encoder is kept in attempts_ and logged, even when a later one opens.
bool FFmpegRecorder::openVideoEncoder(EncodeSession& s, const std::string& preferredEncoder) {
  VideoEncoderCascade::Request request{width_.load(), height_.load(), fps_.load(), preferredEncoder};
  VideoEncoderCascade::Result result = VideoEncoderCascade::Open(request);
  {
    std::lock_guard lock(infoMutex_);
    attempts_ = result.attempts;
  }
  for (const auto& attempt : result.attempts) {
    PEXON_WARN(kLog, "encoder fallback: {} rejected ({}): {}", attempt.encoder, attempt.code, attempt.reason);
  }
  if (result.context == nullptr) {
    setLastError(result.error);
    return false;
  }
  s.encoder = result.context;
  {
    std::lock_guard lock(infoMutex_);
    encoderLabel_ = result.encoderLabel;
  }
  s.videoStream = avformat_new_stream(s.container, nullptr);
  if (s.videoStream == nullptr) {
    setLastError(result.encoderLabel + ": failed to create video stream");
    return false;
  }
  // The stream starts with the encoder's time base; packets are rescaled to whatever the stream
  // holds when they are written.
  s.videoStream->time_base = s.encoder->time_base;
  const int ret = avcodec_parameters_from_context(s.videoStream->codecpar, s.encoder);
  if (ret < 0) {
    setLastError(result.encoderLabel + ": failed to copy codec params: " + AvErrorText(ret));
    return false;
  }
  return true;
}

// One frame in the encoder's pixel format is reused for every picture. When that format is BGRA,
// convertPicture copies bytes directly instead of using swscale.
bool FFmpegRecorder::preparePictureConversion(EncodeSession& s) {
  s.encoderTakesBgra = s.encoder->pix_fmt == AV_PIX_FMT_BGRA;
  s.frame = av_frame_alloc();
  if (s.frame == nullptr) {
    setLastError("Failed to allocate video frame");
    return false;
  }
  s.frame->format = s.encoder->pix_fmt;
  s.frame->width = width_.load();
  s.frame->height = height_.load();
  const int ret = av_frame_get_buffer(s.frame, 0);
  if (ret < 0) {
    setLastError("Failed to allocate frame buffer: " + AvErrorText(ret));
    return false;
  }
  return true;
}

// Never waits for encoding. A kQueuedAfterDrop result counts one dropped frame and still returns
// true; the warning fires on the 1st, 31st, 61st drop and so on.
bool FFmpegRecorder::writeVideoFrame(const cv::Mat& frame, pexon::PixelOrder order, std::int64_t ptsUs) {
  if (!active_.load() || frame.empty()) return false;
  const int pushed = queue_.Push(frame, order, ptsUs);
  if (pushed == VideoFrameQueue::kClosed) return false;
  if (pushed == VideoFrameQueue::kQueuedAfterDrop) {
    const std::int64_t total = droppedFrames_.fetch_add(1) + 1;
    if (total % 30 == 1) PEXON_WARN(kLog, "[SYNC:VIDEO_DROP] encoder queue full, dropped {} frames total", total);
  }
  return true;
}

// Audio is encoded here on the caller's thread; holding sessionMutex_ throughout keeps finalize
// from releasing the session mid-block.
bool FFmpegRecorder::writeAudioBlock(const float* samples, int frames, long long samplePosition) {
  std::lock_guard lock(sessionMutex_);
  if (session_ == nullptr || !active_.load()) return false;
  return session_->audio.WriteBlock(samples, frames, samplePosition);
}

// Runs until WaitPop returns false after the queue is closed; each picture buffer goes back to the
// queue for reuse.
void FFmpegRecorder::encoderThread(EncodeSession* s) {
  pexon::platform::NameCurrentThread("video-encoder", true);
  PEXON_INFO(kLog, "[VideoEncoderThread] started");
  VideoFrameQueue::Frame frame;
  while (s->queue->WaitPop(&frame)) {
    encodeQueuedFrame(*s, frame);
    s->queue->Recycle(std::move(frame.picture));
  }
  PEXON_INFO(kLog, "[VideoEncoderThread] exited (dropped={})", droppedFrames_.load());
}

// recorderMutex_ keeps this from interleaving with finalize's drain. Once a write has failed,
// frames are dropped without encoding.
void FFmpegRecorder::encodeQueuedFrame(EncodeSession& s, const VideoFrameQueue::Frame& frame) {
  std::lock_guard lock(recorderMutex_);
  pexon::perf::Span span(pexon::perf::SpanId::Encode);
  const int width = width_.load();
  const int height = height_.load();
  if (writeFailed_.load()) return;  // the part is ending: its file takes nothing more
  if (frame.picture.cols != width || frame.picture.rows != height) {
    PEXON_ERROR(kLog, "Frame size mismatch: got {}x{}, expected {}x{}", frame.picture.cols, frame.picture.rows,
                width, height);
    return;
  }
  if (av_frame_make_writable(s.frame) < 0) return;
  if (!convertPicture(s, frame.picture, frame.order)) return;
  // The frame's pts is its capture time in microseconds, passed to the encoder unchanged.
  if (firstVideoPtsUs_ == -1) firstVideoPtsUs_ = frame.ptsUs;
  lastVideoPtsUs_ = frame.ptsUs;
  s.frame->pts = frame.ptsUs;
  if (encodeAndWrite(s, s.frame)) {
    framesWritten_.fetch_add(1);
    // While finalizing, encoded frames are counted so finalize's progress can be measured against
    // finalizeTotalFrames_.
    if (finalizing_.load()) finalizeDrainedFrames_.fetch_add(1);
  }
}

bool FFmpegRecorder::convertPicture(EncodeSession& s, const cv::Mat& picture, pexon::PixelOrder order) {
  pexon::perf::Span span(pexon::perf::SpanId::EncodeConvert);
  const int width = width_.load();
  const int height = height_.load();
  if (s.encoderTakesBgra) {
    std::uint8_t* dst = s.frame->data[0];
    const int dstStride = s.frame->linesize[0];
    if (order == pexon::PixelOrder::Bgra) {
      // A single copy works only when rows are packed and the source stride equals the frame's;
      // otherwise width*4 bytes are copied per row, skipping padding.
      if (picture.isContinuous() && static_cast<int>(picture.step[0]) == dstStride) {
        std::memcpy(dst, picture.data, picture.step[0] * static_cast<std::size_t>(height));
      } else {
        for (int y = 0; y < height; ++y) {
          std::memcpy(dst + static_cast<std::ptrdiff_t>(y) * dstStride, picture.ptr(y),
                      static_cast<std::size_t>(width) * 4);
        }
      }
    } else {
      for (int y = 0; y < height; ++y) {
        pexon::recording::SwapRedBlue(picture.ptr(y), dst + static_cast<std::ptrdiff_t>(y) * dstStride, width);
      }
    }
    return true;
  }
  // Other encoder formats go through swscale, with one context per source order, created on first
  // use and kept for the session.
  const bool rgba = order == pexon::PixelOrder::Rgba;
  SwsContext*& sws = rgba ? s.swsRgba : s.swsBgra;
  if (sws == nullptr) {
    sws = sws_getContext(width, height, rgba ? AV_PIX_FMT_RGBA : AV_PIX_FMT_BGRA, width, height, s.encoder->pix_fmt,
                         SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (sws == nullptr) {
      PEXON_ERROR(kLog, "Failed to create color conversion context (src={})", rgba ? "RGBA" : "BGRA");
      return false;
    }
    // The source is treated as full range with default coefficients and the destination as the
    // encoder's colorspace and range, with brightness, contrast and saturation left neutral. A
    // failure here is logged, and conversion goes on with the context's defaults.
    const int dstFull = s.encoder->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
    if (sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                                 sws_getCoefficients(static_cast<int>(s.encoder->colorspace)), dstFull, 0, 1 << 16,
                                 1 << 16) < 0) {
      PEXON_ERROR(kLog, "Failed to set conversion colorspace -- colours will not match the stream tags");
    }
  }
  const std::uint8_t* srcData[4] = {picture.data, nullptr, nullptr, nullptr};
  const int srcStride[4] = {static_cast<int>(picture.step[0]), 0, 0, 0};
  sws_scale(sws, srcData, srcStride, 0, height, s.frame->data, s.frame->linesize);
  return true;
}

// Submits every packet the encoder has ready after this frame. Packets without a duration get one
// frame's worth, 33333 at 30 fps, before they are moved to the stream's time base.
bool FFmpegRecorder::encodeAndWrite(EncodeSession& s, AVFrame* frame) {
  int ret = avcodec_send_frame(s.encoder, frame);
  if (ret < 0) {
    PEXON_ERROR(kLog, "Error sending frame: {}", AvErrorText(ret));
    return false;
  }
  const int fps = std::max(1, fps_.load());
  for (;;) {
    ret = avcodec_receive_packet(s.encoder, s.packet);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return true;
    if (ret < 0) {
      PEXON_ERROR(kLog, "Error receiving packet: {}", AvErrorText(ret));
      return false;
    }
    if (s.packet->duration < 1) s.packet->duration = 1000000 / fps;
    av_packet_rescale_ts(s.packet, s.encoder->time_base, s.videoStream->time_base);
    s.packet->stream_index = s.videoStream->index;
    ret = submitPacket(s, s.packet, true);
    av_packet_unref(s.packet);
    if (ret < 0) return false;
  }
}

// Packets of both streams come through here, so any interleaver write error is reported through
// noteWriteFailure.
int FFmpegRecorder::submitPacket(EncodeSession& s, AVPacket* packet, bool isVideo) {
  const int ret = s.interleaver.Submit(packet, isVideo);
  if (ret < 0) noteWriteFailure(s, ret);
  return ret;
}

// The exchange lets only the first failure record its cause, log and call onWriteFailure_; later
// failures return at once.
void FFmpegRecorder::noteWriteFailure(const EncodeSession& s, int error) {
  if (writeFailed_.exchange(true)) return;
  const std::string cause = AvErrorText(error);
  {
    std::lock_guard lock(infoMutex_);
    writeFailure_ = cause;
  }
  PEXON_ERROR(kLog, "Writing the recording failed, the part ends: {} ({})", cause,
              s.file != nullptr ? s.file->path() : std::string());
  if (onWriteFailure_) onWriteFailure_();
}

// Runs once per initialize. The exchange on active_ makes repeat calls return, and it makes
// writeVideoFrame and writeAudioBlock refuse new input. The queue depth at this moment becomes the
// progress total.
void FFmpegRecorder::finalize() {
  std::lock_guard lifecycle(lifecycleMutex_);
  if (!active_.exchange(false)) return;
  finalizeTotalFrames_ = static_cast<std::int64_t>(queue_.Depth());
  finalizeDrainedFrames_ = 0;
  finalizing_ = true;

  EncodeSession* s = nullptr;
  {
    std::lock_guard sessionLock(sessionMutex_);
    s = session_.get();
  }
  // Closing the queue and then joining waits for the encoder thread to leave its loop before the
  // encoder is drained below.
  queue_.Close();
  if (s != nullptr && s->thread.joinable()) s->thread.join();

  {
    std::lock_guard lock(recorderMutex_);
    PEXON_INFO(kLog, "Finalizing recording...");
    std::int64_t audioFirstUs = -1;
    std::int64_t audioLastUs = -1;
    std::int64_t audioEndSamples = 0;
    int audioRate = 0;
    float audioGain = 1.0f;
    if (s != nullptr) {
      // Drain what the video encoder still holds.
      if (avcodec_send_frame(s->encoder, nullptr) >= 0) {
        const int fps = std::max(1, fps_.load());
        for (;;) {
          // Receives until any negative code, EOF included; submit failures are already recorded
          // through submitPacket.
          const int ret = avcodec_receive_packet(s->encoder, s->packet);
          if (ret < 0) break;
          if (s->packet->duration < 1) s->packet->duration = 1000000 / fps;
          av_packet_rescale_ts(s->packet, s->encoder->time_base, s->videoStream->time_base);
          s->packet->stream_index = s->videoStream->index;
          submitPacket(*s, s->packet, true);
          av_packet_unref(s->packet);
        }
      }
      // Audio is flushed before the interleaver so that its last packets are written too. The
      // trailer is written only when nothing has failed.
      s->audio.Flush();
      const int flushRet = s->interleaver.Flush();
      if (flushRet < 0) noteWriteFailure(*s, flushRet);
      if (!writeFailed_.load()) {
        const int trailerRet = s->file->WriteTrailer();
        if (trailerRet < 0) noteWriteFailure(*s, trailerRet);
      }
      // Close may itself fail; that also ends the part and skips conversion to a regular file.
      s->file->Close();
      if (const int closeRet = s->file->failure(); closeRet < 0) noteWriteFailure(*s, closeRet);
      // A failed part keeps the fragmented file, cut back to its last whole fragment.
      if (!writeFailed_.load()) {
        std::string why;
        if (s->file->ConvertToRegular(&why) < 0) {
          PEXON_ERROR(kLog, "The recording stays in its fragmented form (whole and playable): {} ({})", why,
                      s->file->path());
        }
      }
      audioFirstUs = s->audio.firstPtsUs();
      audioLastUs = s->audio.lastPtsUs();
      audioEndSamples = s->audio.end_pts_samples();
      audioRate = s->audio.outputSampleRate();
      audioGain = s->audio.gain();
    }

    const int fps = fps_.load();
    // Video ends one frame after its last pts, or one second after it below 2 fps; at 30 fps a
    // last pts of 2,966,667 gives 3,000,000.
    const std::int64_t videoEnd =
        lastVideoPtsUs_ < 0 ? -1 : lastVideoPtsUs_ + (fps < 2 ? 1000000 : 1000000 / fps);
    // Audio ends at its sample count over the rate: 144480 samples at 48 kHz give 3,010,000 µs.
    const std::int64_t audioEnd =
        (audioRate > 0 && audioFirstUs >= 0) ? audioEndSamples * 1000000 / audioRate : -1;
    const std::int64_t start = firstVideoPtsUs_ >= 0 ? firstVideoPtsUs_ : audioFirstUs;
    const std::int64_t end = std::max(videoEnd, audioEnd);
    // Duration runs from the first video pts, or the first audio pts when there is no video, to
    // the later end. With the two examples above and a first video pts of 1,000,000, it is
    // 2,010,000. No media, or an end before the start, gives 0.
    fileDurationUs_ = (firstVideoPtsUs_ < 0 && audioFirstUs < 0) || end < start ? 0 : end - start;

    const std::optional<std::int64_t> origin = s != nullptr ? s->interleaver.origin_usec() : std::nullopt;
    // The interleaver's origin, or kNoOrigin when it never fixed one.
    mediaOriginUs_ = origin ? *origin : kNoOrigin;

    PEXON_INFO(kLog, "Recording finalized. Frames written: {}", framesWritten_.load());
    savedPeakDepth_ = static_cast<std::int64_t>(queue_.PeakDepth());
    if (!outputPath_.empty()) {
      PEXON_INFO(kLog,
                 "[SYNC] file={} encoder={} res={}x{} fps={} frames={} vPts=[{}..{}]us aPts=[{}..{}]us aSamples={} "
                 "aRate={}Hz aGain={}",
                 outputPath_, encoderLabel(), width_.load(), height_.load(), fps, framesWritten_.load(),
                 firstVideoPtsUs_, lastVideoPtsUs_, audioFirstUs, audioLastUs, audioEndSamples, audioRate,
                 audioGain);
    }
    finalizing_ = false;
    finalizeTotalFrames_ = 0;
    finalizeDrainedFrames_ = 0;
  }

  // The session is detached under sessionMutex_ but destroyed after the lock is released, so
  // writeAudioBlock waits only for the pointer swap.
  std::unique_ptr<EncodeSession> released;
  {
    std::lock_guard sessionLock(sessionMutex_);
    released = std::move(session_);
  }
  released.reset();
  queue_.Reset();
}

// Elapsed wall time since initialize, not media duration; 0 when not recording.
std::int64_t FFmpegRecorder::getRecordingDurationUs() const {
  if (!active_.load()) return 0;
  return SteadyNowUs() - startSteadyUs_.load();
}
