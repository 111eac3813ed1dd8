#pragma once
// Live transcription: a recorded part's sound, heard while it records, converted to 16 kHz mono,
// transcribed in chunks on the "live-transcript" thread, and written as a transcript once the
// part's file is written. LiveTranscriptions is the engine's registry of them by output path.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "recording/PartAudioListener.h"
#include "transcription/Chunking.h"
#include "transcription/SpeechModel.h"

struct SwrContext;

namespace pexon::transcription {

enum class LiveState : int { Transcribing = 0, Complete = 1, Failed = 2, Cancelled = 3 };

const char* LiveStateName(LiveState state);

struct LiveStatus {
  LiveState state = LiveState::Transcribing;
  std::string error;
  std::int64_t heard_ms = 0;
  std::int64_t transcribed_ms = 0;
};

class LiveTranscription : public recording::PartAudioListener {
 public:
  struct Options {
    std::filesystem::path output;
    std::string model;
    std::int32_t threads = 1;
    std::function<std::unique_ptr<SpeechModel>()> load;
    ChunkLimits chunk{15.0, 30.0};
  };

  // 48 kHz stereo float to 16 kHz mono float.
  class Downsampler {
   public:
    Downsampler();
    ~Downsampler();
    Downsampler(const Downsampler&) = delete;
    Downsampler& operator=(const Downsampler&) = delete;
    // Appends the conversion of `frames` interleaved stereo frames; null input flushes.
    void Convert(const float* input, int frames, std::vector<float>& out);

   private:
    SwrContext* context_ = nullptr;
  };

  explicit LiveTranscription(Options options);
  ~LiveTranscription() override;
  LiveTranscription(const LiveTranscription&) = delete;
  LiveTranscription& operator=(const LiveTranscription&) = delete;

  void Started() override;
  void Hear(const float* samples, int frames, long long samplePosition) override;
  void Ended() override;
  void Written(std::optional<std::int64_t> originUs) override;

  void Cancel();
  LiveStatus status() const;
  const std::filesystem::path& output() const { return options_.output; }

 private:
  void Work();
  void TranscribeAll(SpeechModel& model, std::vector<TimedPiece>& pieces);
  void WriteTranscript(std::vector<TimedPiece>& pieces);
  void End(LiveState state, const std::string& message);
  void EndLocked(LiveState state, const std::string& message);

  Options options_;
  Downsampler downsampler_;
  // The recorder's thread only.
  long long next_ = 0;
  bool nextSet_ = false;
  std::vector<float> scratch_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<float> pending_;
  std::int64_t transcribed_ = 0;
  std::optional<long long> firstPosition_;
  bool started_ = false;
  bool ended_ = false;
  bool written_ = false;
  std::optional<std::int64_t> origin_;
  LiveState state_ = LiveState::Transcribing;
  std::string error_;
  std::atomic<bool> cancelRequested_{false};
  std::thread worker_;
};

class LiveTranscriptions {
 public:
  LiveTranscriptions() = default;
  ~LiveTranscriptions();
  LiveTranscriptions(const LiveTranscriptions&) = delete;
  LiveTranscriptions& operator=(const LiveTranscriptions&) = delete;

  // Starts a live transcription, replacing any with the same output path. Construction errors
  // reach the caller.
  std::shared_ptr<LiveTranscription> Start(LiveTranscription::Options options);
  std::shared_ptr<LiveTranscription> Find(const std::filesystem::path& output) const;
  std::optional<LiveStatus> Status(const std::filesystem::path& output) const;
  // True when an entry for the path was still transcribing and is now cancelled.
  bool Cancel(const std::filesystem::path& output);

 private:
  static constexpr std::size_t kKeptFinished = 16;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<LiveTranscription>> entries_;
};

}  // namespace pexon::transcription
