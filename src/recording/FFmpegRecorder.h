#pragma once
// The recorder and its packet interleaver.
//
// ObsInterleaver sits between a recording's two encoders and its container. Until both streams have begun it
// holds the encoded packets sorted by decoding time; once the sound has reached the first video
// frame it drops the sound before that frame, shifts both streams so that frame is at zero, and
// from then on writes every packet as it comes. Without a meeting within 2 s of buffered media or
// 240 packets it starts anyway, unaligned.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "platform/gpu/GpuTypes.h"
#include "recording/AudioEncodePipeline.h"
#include "recording/VideoEncoderCascade.h"
#include "recording/VideoFrameQueue.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace pexon::recording {

class ObsInterleaver {
 public:
  struct Pkt {
    AVPacket* packet = nullptr;  // owned
    bool isVideo = false;
    std::int64_t usec = 0;  // decoding time in microseconds; 0 when the packet has none
  };

  static constexpr std::int64_t kMaxPrestartBufferedUsec = 2000000;
  static constexpr std::size_t kMaxPrestartPackets = 240;

  ObsInterleaver() = default;
  ~ObsInterleaver();
  ObsInterleaver(const ObsInterleaver&) = delete;
  ObsInterleaver& operator=(const ObsInterleaver&) = delete;

  // Writes one packet into the container: 0 or a negative FFmpeg error.
  using Writer = std::function<int(AVPacket*)>;

  // Without a writer, packets go to av_interleaved_write_frame on the container.
  void Init(AVFormatContext* container, int videoStream, int audioStream, bool hasAudio, Writer write = {});
  void Cleanup();
  // Takes the packet's data (timestamps in its stream's time base). 0 or a negative FFmpeg error.
  int Submit(AVPacket* packet, bool isVideo);
  int Flush();
  bool started() const;
  std::optional<std::int64_t> origin_usec() const;

 private:
  void CleanupLocked();
  void InsertSorted(Pkt pkt);
  bool ReadyToStart() const;
  std::size_t ComputeStartIdx() const;
  void CaptureOffsets();
  void ApplyOffset(Pkt& pkt) const;
  void LogStartSkew() const;
  int StartAndDrain();
  int ForceStartAndDrain();
  int WriteFront();
  int WriteAll();
  std::int64_t BufferedSpanUsec() const;
  std::int64_t ToUsec(const AVPacket* packet, bool isVideo, std::int64_t ts) const;
  AVRational TimeBase(bool isVideo) const;

  mutable std::mutex mutex_;
  AVFormatContext* container_ = nullptr;
  Writer write_;
  int videoStream_ = -1;
  int audioStream_ = -1;
  bool hasAudio_ = false;
  bool started_ = false;
  std::deque<Pkt> buffer_;
  std::int64_t videoOffset_ = 0;
  std::int64_t audioOffset_ = 0;
  std::optional<std::int64_t> origin_;
  bool sawVideo_ = false;
  bool sawAudio_ = false;
};

// Swaps the first and third byte of every 4-byte pixel (BGRA <-> RGBA), 16 bytes at a time with
// a byte shuffle and the remaining pixels one by one. `src` and `dst` may be the same.
void SwapRedBlue(const std::uint8_t* src, std::uint8_t* dst, int pixels);

}  // namespace pexon::recording

// Writes one recorded part at a time into an MP4 file: H.264 from the encoder cascade on its
// "video-encoder" thread, AAC from the record bus, both aligned by the interleaver.
class FFmpegRecorder {
 public:
  struct Config {
    int fps = 30;
    int audioSampleRate = 48000;
    int audioChannels = 2;
    float audioGain = 1.0f;
    int audioInputSampleRate = 48000;
    int audioInputChannels = 2;
    std::string outputPath;
    std::string preferredEncoder;
  };

  static constexpr std::size_t kQueueCapacity = 90;
  static constexpr std::int64_t kNoOrigin = std::numeric_limits<std::int64_t>::min();

  FFmpegRecorder();
  ~FFmpegRecorder();
  FFmpegRecorder(const FFmpegRecorder&) = delete;
  FFmpegRecorder& operator=(const FFmpegRecorder&) = delete;

  bool initialize(const Config& config);
  bool writeVideoFrame(const cv::Mat& frame, pexon::PixelOrder order, std::int64_t ptsUs);
  bool writeAudioBlock(const float* samples, int frames, long long samplePosition);
  void finalize();
  std::int64_t getRecordingDurationUs() const;

  // Called once per part, on the thread whose write failed, when the first write of the part's
  // file fails; it must not wait for the recorder. Set before the first part.
  void setWriteFailureHandler(std::function<void()> handler) { onWriteFailure_ = std::move(handler); }
  // Why the part's file could not be written (FFmpeg's text of the first failure); empty while
  // every write succeeded. Kept until the next initialize.
  std::string writeFailure() const;

  // What the recording manager reads for its status and telemetry.
  bool active() const { return active_.load(); }
  std::string lastError() const;
  std::string encoderLabel() const;
  std::vector<pexon::recording::VideoEncoderCascade::Attempt> attempts() const;
  int fps() const { return fps_.load(); }
  int width() const { return width_.load(); }
  int height() const { return height_.load(); }
  std::int64_t framesWritten() const { return framesWritten_.load(); }
  std::int64_t droppedFrames() const { return droppedFrames_.load(); }
  std::int64_t fileDurationUs() const { return fileDurationUs_.load(); }
  std::int64_t mediaOriginUs() const { return mediaOriginUs_.load(); }
  std::int64_t savedPeakDepth() const { return savedPeakDepth_.load(); }
  bool finalizing() const { return finalizing_.load(); }
  std::int64_t finalizeTotalFrames() const { return finalizeTotalFrames_.load(); }
  std::int64_t finalizeDrainedFrames() const { return finalizeDrainedFrames_.load(); }
  std::size_t queueDepth() const { return queue_.Depth(); }
  std::size_t queuePeakDepth() const { return queue_.PeakDepth(); }

  struct EncodeSession;

 private:
  bool openContainer(EncodeSession& s);
  bool openVideoEncoder(EncodeSession& s, const std::string& preferredEncoder);
  bool preparePictureConversion(EncodeSession& s);
  void encoderThread(EncodeSession* s);
  void encodeQueuedFrame(EncodeSession& s, const pexon::recording::VideoFrameQueue::Frame& frame);
  bool convertPicture(EncodeSession& s, const cv::Mat& picture, pexon::PixelOrder order);
  bool encodeAndWrite(EncodeSession& s, AVFrame* frame);
  int submitPacket(EncodeSession& s, AVPacket* packet, bool isVideo);
  void noteWriteFailure(const EncodeSession& s, int error);
  void setLastError(std::string text);

  std::atomic<bool> active_{false};
  std::atomic<std::int64_t> framesWritten_{0};
  std::atomic<std::int64_t> fileDurationUs_{0};
  std::atomic<std::int64_t> mediaOriginUs_{kNoOrigin};
  std::mutex lifecycleMutex_;  // one initialize or finalize at a time
  mutable std::mutex infoMutex_;  // lastError, encoderLabel, attempts, writeFailure
  std::string lastError_;
  std::string writeFailure_;
  std::atomic<bool> writeFailed_{false};
  std::function<void()> onWriteFailure_;
  std::mutex recorderMutex_;
  pexon::recording::VideoFrameQueue queue_{kQueueCapacity};
  std::atomic<std::int64_t> droppedFrames_{0};
  std::atomic<std::int64_t> savedPeakDepth_{0};
  std::atomic<bool> finalizing_{false};
  std::atomic<std::int64_t> finalizeTotalFrames_{0};
  std::atomic<std::int64_t> finalizeDrainedFrames_{0};
  std::atomic<std::int64_t> startSteadyUs_{0};
  std::atomic<int> width_{0};
  std::atomic<int> height_{0};
  std::atomic<int> fps_{0};
  std::string encoderLabel_;
  std::vector<pexon::recording::VideoEncoderCascade::Attempt> attempts_;
  std::string outputPath_;
  std::int64_t firstVideoPtsUs_ = -1;
  std::int64_t lastVideoPtsUs_ = -1;
  mutable std::mutex sessionMutex_;
  std::unique_ptr<EncodeSession> session_;
};
