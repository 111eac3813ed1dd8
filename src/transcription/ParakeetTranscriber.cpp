/*
 * Transcribes a whole media file on a background thread. transcribeFile resets the shared state
 * and starts transcribeWorker, which calls runJob. runJob loads the model through SpeechProcess
 * and decodes the best audio stream to 16 kHz mono float. It then splits the sound at pauses,
 * transcribes each chunk and writes transcript.json next to the file. Status, progress and times
 * are atomics read by run(). The result sits under resultMutex_, and stateMutex_ serializes
 * starting a job, taking a snapshot and destruction.
 */
#include "transcription/ParakeetTranscriber.h"

#include <filesystem>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "logging/Log.h"
#include "platform/Threads.h"
#include "transcription/Chunking.h"
#include "transcription/SpeechProcess.h"

namespace pexon::transcription {

namespace {

constexpr int kRate = 16000;

// Everything extractAudio opens, released on every path.
struct Decoding {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* resampler = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  // Freed in reverse order of opening; each FFmpeg free function accepts a null pointer, so a
  // partly opened Decoding is fine.
  ~Decoding() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    swr_free(&resampler);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }
};

// Converts one decoded frame (null to flush) and appends what the resampler gives.
void Convert(SwrContext* resampler, const AVFrame* frame, std::vector<float>& samples) {
  const int inCount = frame != nullptr ? frame->nb_samples : 0;
  // The room includes samples the resampler still holds; a count of 0 with null input flushes
  // them.
  const int room = swr_get_out_samples(resampler, inCount);
  if (room <= 0) return;
  const std::size_t before = samples.size();
  samples.resize(before + static_cast<std::size_t>(room));
  auto* out = reinterpret_cast<uint8_t*>(samples.data() + before);
  const int produced = swr_convert(resampler, &out, room, frame != nullptr ? const_cast<const uint8_t**>(frame->extended_data) : nullptr,
                                   inCount);
  // A negative result leaves nothing appended.
  samples.resize(before + static_cast<std::size_t>(std::max(produced, 0)));
}

// Hands every frame the decoder has ready to the resampler.
void DrainFrames(Decoding& d, std::vector<float>& samples) {
  // Stops when the decoder needs more input or has ended. Unreferencing the frame lets it be
  // reused.
  while (avcodec_receive_frame(d.codec, d.frame) == 0) {
    Convert(d.resampler, d.frame, samples);
    av_frame_unref(d.frame);
  }
}

}  // namespace

const char* TranscriptionStatusName(TranscriptionStatus status) {
  switch (status) {
    case TranscriptionStatus::Idle: return "idle";
    case TranscriptionStatus::Loading: return "loading";
    case TranscriptionStatus::Processing: return "processing";
    case TranscriptionStatus::Complete: return "complete";
    case TranscriptionStatus::Failed: return "failed";
    case TranscriptionStatus::Cancelled: return "cancelled";
  }
  // Reached only by a value outside the enum.
  return "idle";
}

ParakeetTranscriber::ParakeetTranscriber(SpeechProcess::Command worker) : worker_(std::move(worker)) {}

ParakeetTranscriber::~ParakeetTranscriber() {
  // The cancel makes the worker stop early. Holding stateMutex_ during the join is possible
  // because the worker never takes that lock.
  cancel_.store(true);
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (thread_.joinable()) thread_.join();
}

bool ParakeetTranscriber::transcribeFile(const std::string& path, const TranscriptionConfig& config) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  const TranscriptionStatus now = status_.load();
  // One job at a time; any finished state, or Idle, accepts a new job.
  if (now == TranscriptionStatus::Loading || now == TranscriptionStatus::Processing) {
    PEXON_WARN("transcription", "Transcription already in progress");
    return false;
  }
  // Joins the previous, already finished worker before thread_ is reassigned.
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> resultLock(resultMutex_);
    result_ = TranscriptionResult{};
  }
  cancel_.store(false);
  progress_.store(0.0f);
  operationId_ = config.operation_id;
  start_ = std::chrono::steady_clock::now();
  elapsedMs_.store(0.0);
  audioDurationMs_.store(0.0);
  status_.store(TranscriptionStatus::Loading);
  thread_ = std::thread(&ParakeetTranscriber::transcribeWorker, this, path, config);
  return true;
}

void ParakeetTranscriber::cancel() { cancel_.store(true); }

TranscriptionResult ParakeetTranscriber::result() const {
  std::lock_guard<std::mutex> lock(resultMutex_);
  return result_;
}

TranscriptionRun ParakeetTranscriber::run() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  TranscriptionRun run;
  run.operation_id = operationId_;
  run.status = status_.load();
  // The result is exposed only for Complete or Failed.
  if (run.status == TranscriptionStatus::Complete || run.status == TranscriptionStatus::Failed) {
    std::lock_guard<std::mutex> resultLock(resultMutex_);
    run.result = result_;
  }
  run.elapsed_ms = elapsedMs_.load();
  run.audio_duration_ms = audioDurationMs_.load();
  return run;
}

void ParakeetTranscriber::transcribeWorker(std::string path, TranscriptionConfig config) {
  platform::NameCurrentThread("parakeet");
  JobOutcome outcome;
  try {
    outcome = runJob(path, config);
  } catch (const std::exception& e) {
    // Nothing a job meets may end the engine: the job fails with the text.
    PEXON_ERROR("transcription", "Transcription failed: {}", e.what());
    outcome = JobOutcome{TranscriptionStatus::Failed, TranscriptionResult{}};
    outcome.result.error = e.what();
  }
  // The model is released on the worker before the final status is published.
  model_.reset();
  finishJob(std::move(outcome));
}

void ParakeetTranscriber::finishJob(JobOutcome outcome) {
  {
    std::lock_guard<std::mutex> lock(resultMutex_);
    result_ = std::move(outcome.result);
  }
  elapsedMs_.store(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count());
  // Stored last, so a reader who sees the final status also finds the result and elapsed time
  // already set.
  status_.store(outcome.status);
}

ParakeetTranscriber::JobOutcome ParakeetTranscriber::runJob(const std::string& path, const TranscriptionConfig& config) {
  auto failed = [](std::string error) {
    JobOutcome outcome{TranscriptionStatus::Failed, {}};
    outcome.result.error = std::move(error);
    return outcome;
  };
  const JobOutcome cancelled{TranscriptionStatus::Cancelled, {}};

  if (RefuseNonRegularModel(config.model_path)) {
    return failed("Failed to load the Parakeet model: the model is not a regular file");
  }
  // A cancel while the model loads stops the worker and ends the job at once.
  const std::function<bool()> isCancelled = [this] { return cancel_.load(); };
  // isCancelled lets a cancel interrupt the load itself.
  model_ = SpeechProcess::Load(config.model_path, config.use_gpu ? SpeechGpus::Any : SpeechGpus::CpuOnly, worker_,
                               isCancelled);
  if (cancel_.load()) return cancelled;
  if (!model_) return failed("Failed to load the Parakeet model");

  status_.store(TranscriptionStatus::Processing);
  PEXON_INFO("transcription", "Starting transcription: {}", path);
  std::vector<float> samples;
  if (!extractAudio(path, samples, cancel_)) return failed("Failed to extract audio from " + path);
  if (cancel_.load()) {
    PEXON_INFO("transcription", "Transcription cancelled after audio extraction");
    return cancelled;
  }
  PEXON_INFO("transcription", "Audio extracted: {} samples ({:.1f}s)", samples.size(),
             static_cast<float>(samples.size()) / 16000.0f);
  // 16000 samples equal 1000 ms.
  audioDurationMs_.store(static_cast<double>(samples.size()) * 1000.0 / 16000.0);

  const std::vector<SampleRange> chunks = splitAtPauses(samples, kRate, ChunkLimits{15.0, 30.0});
  PEXON_INFO("transcription", "Transcribing {} chunk(s)", chunks.size());
  std::vector<TimedPiece> pieces;
  const std::span<const float> all(samples);
  for (const SampleRange& chunk : chunks) {
    const int r = model_->Transcribe(all.subspan(chunk.begin, chunk.end - chunk.begin),
                                     static_cast<std::int64_t>(chunk.begin / 16), config.threads, isCancelled, pieces);
    if (cancel_.load()) {
      PEXON_INFO("transcription", "Transcription cancelled during inference");
      return cancelled;
    }
    if (r != 0) {
      PEXON_ERROR("transcription", "parakeet_full failed: ret={}", r);
      return failed("parakeet_full() failed with code " + std::to_string(r));
    }
    // Progress is the share of samples up to this chunk's end.
    progress_.store(static_cast<float>(chunk.end) / static_cast<float>(samples.size()));
  }

  TranscriptionResult result = transcriptFromPieces(pieces);
  PEXON_INFO("transcription", "Transcription complete: {} segments, {} chars", result.segments.size(),
             result.full_text.size());
  if (cancel_.load()) return cancelled;
  // The transcript goes beside the media file.
  const std::filesystem::path out = std::filesystem::path(path).parent_path() / "transcript.json";
  writeTranscriptFile(out, result, ModelNameOf(config.model_path));
  progress_.store(1.0f);
  return JobOutcome{TranscriptionStatus::Complete, std::move(result)};
}

bool ParakeetTranscriber::extractAudio(const std::string& path, std::vector<float>& samples,
                                       const std::atomic<bool>& cancelled) {
  Decoding d;
  if (avformat_open_input(&d.format, path.c_str(), nullptr, nullptr) < 0) {
    PEXON_ERROR("transcription", "Cannot open file: {}", path);
    return false;
  }
  if (avformat_find_stream_info(d.format, nullptr) < 0) {
    PEXON_ERROR("transcription", "Cannot find stream info: {}", path);
    return false;
  }
  const int stream = av_find_best_stream(d.format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (stream < 0) {
    PEXON_ERROR("transcription", "No audio stream in: {}", path);
    return false;
  }
  const AVCodecParameters* parameters = d.format->streams[stream]->codecpar;
  const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
  if (decoder == nullptr) {
    PEXON_ERROR("transcription", "No decoder for audio codec");
    return false;
  }
  d.codec = avcodec_alloc_context3(decoder);
  if (d.codec == nullptr || avcodec_parameters_to_context(d.codec, parameters) < 0 ||
      avcodec_open2(d.codec, decoder, nullptr) < 0) {
    PEXON_ERROR("transcription", "Cannot open audio decoder");
    return false;
  }
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  AVChannelLayout input{};
  // The decoder's layout is used when known. Otherwise a default layout is picked for the channel
  // count, with at least one channel.
  if (d.codec->ch_layout.nb_channels > 0 && d.codec->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_copy(&input, &d.codec->ch_layout);
  } else {
    av_channel_layout_default(&input, std::max(1, d.codec->ch_layout.nb_channels));
  }
  const int made = swr_alloc_set_opts2(&d.resampler, &mono, AV_SAMPLE_FMT_FLT, kRate, &input, d.codec->sample_fmt,
                                       d.codec->sample_rate, 0, nullptr);
  // The resampler keeps its own copy of the layout, so the local one is released at once.
  av_channel_layout_uninit(&input);
  if (made < 0 || d.resampler == nullptr || swr_init(d.resampler) < 0) {
    PEXON_ERROR("transcription", "Failed to init resampler");
    return false;
  }
  if (d.format->duration > 0) {
    const double seconds = static_cast<double>(d.format->duration) / AV_TIME_BASE;
    // Reserves the expected length plus one extra second.
    samples.reserve(static_cast<std::size_t>(seconds * kRate) + kRate);
  }
  d.packet = av_packet_alloc();
  d.frame = av_frame_alloc();
  if (d.packet == nullptr || d.frame == nullptr) return false;
  bool stopped = false;
  while (av_read_frame(d.format, d.packet) >= 0) {
    // Packets from other streams, or ones the decoder refuses, are skipped.
    if (d.packet->stream_index == stream && avcodec_send_packet(d.codec, d.packet) == 0) DrainFrames(d, samples);
    av_packet_unref(d.packet);
    if (cancelled.load()) {
      stopped = true;
      break;
    }
  }
  if (!stopped) {
    // The decoder may hold the file's last frames: drain it before the resampler's own tail.
    if (avcodec_send_packet(d.codec, nullptr) == 0) DrainFrames(d, samples);
    Convert(d.resampler, nullptr, samples);
  }
  // Decoding that yields no sound counts as failure.
  return !samples.empty();
}

}  // namespace pexon::transcription
