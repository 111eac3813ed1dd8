#pragma once
// File transcription: one media file's sound, decoded to 16 kHz mono, cut at pauses, transcribed
// chunk by chunk by a speech worker, and written as `transcript.json` beside the file. One job at
// a time, on the "parakeet" thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transcription/SpeechModel.h"
#include "transcription/SpeechProcess.h"
#include "transcription/Transcript.h"

namespace pexon::transcription {

struct TranscriptionConfig {
  std::string operation_id;
  std::string model_path;
  std::int32_t threads = 1;
  bool use_gpu = true;
};

enum class TranscriptionStatus : int { Idle = 0, Loading = 1, Processing = 2, Complete = 3, Failed = 4, Cancelled = 5 };

const char* TranscriptionStatusName(TranscriptionStatus status);

struct TranscriptionRun {
  std::string operation_id;
  TranscriptionStatus status = TranscriptionStatus::Idle;
  TranscriptionResult result;  // only when complete or failed
  double elapsed_ms = 0.0;
  double audio_duration_ms = 0.0;
};

class ParakeetTranscriber {
 public:
  struct JobOutcome {
    TranscriptionStatus status = TranscriptionStatus::Failed;
    TranscriptionResult result;
  };

  // Jobs load their model in a child started with `worker`: the engine's own executable, or a
  // stand-in in tests.
  explicit ParakeetTranscriber(SpeechProcess::Command worker = SpeechProcess::OwnExecutable());
  ~ParakeetTranscriber();
  ParakeetTranscriber(const ParakeetTranscriber&) = delete;
  ParakeetTranscriber& operator=(const ParakeetTranscriber&) = delete;

  // Starts a job; false while one is loading or processing.
  bool transcribeFile(const std::string& path, const TranscriptionConfig& config);
  void cancel();
  TranscriptionStatus status() const { return status_.load(); }
  float progress() const { return progress_.load(); }
  TranscriptionResult result() const;
  TranscriptionRun run() const;

  // Decodes the best audio stream of `path` to 16 kHz mono float, draining the decoder at the
  // end. False (after an error line) when nothing could be decoded; stops early once `cancelled`.
  static bool extractAudio(const std::string& path, std::vector<float>& samples, const std::atomic<bool>& cancelled);

 private:
  void transcribeWorker(std::string path, TranscriptionConfig config);
  JobOutcome runJob(const std::string& path, const TranscriptionConfig& config);
  void finishJob(JobOutcome outcome);

  const SpeechProcess::Command worker_;
  std::atomic<TranscriptionStatus> status_{TranscriptionStatus::Idle};
  std::atomic<float> progress_{0.0f};
  std::atomic<bool> cancel_{false};
  std::unique_ptr<SpeechModel> model_;  // the running job's; touched by the job thread only

  mutable std::mutex resultMutex_;
  TranscriptionResult result_;

  mutable std::mutex stateMutex_;
  std::thread thread_;
  std::string operationId_;
  std::chrono::steady_clock::time_point start_{};
  std::atomic<double> elapsedMs_{0.0};
  std::atomic<double> audioDurationMs_{0.0};
};

}  // namespace pexon::transcription
