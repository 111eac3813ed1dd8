#include "transcription/SileroVad.h"

#include <algorithm>
#include <cstring>

#include "logging/Log.h"
#include "transcription/ParakeetModel.h"
#include "transcription/SpeechBackends.h"
#include "transcription/vad/WhisperVad.h"

namespace pexon::transcription {

namespace {

struct MemorySource {
  const unsigned char* data;
  std::size_t left;
};

std::size_t ReadMemory(void* ctx, void* output, std::size_t size) {
  auto* source = static_cast<MemorySource*>(ctx);
  const std::size_t n = std::min(size, source->left);
  std::memcpy(output, source->data, n);
  source->data += n;
  source->left -= n;
  return n;
}

bool MemoryAtEnd(void* ctx) { return static_cast<MemorySource*>(ctx)->left == 0; }

void CloseMemory(void*) {}

}  // namespace

whisper_vad_context* OpenSileroVadContext(int threads) {
  MemorySource source{kSileroVadModel, kSileroVadModelSize};
  whisper_vad_model_loader loader{&source, &ReadMemory, &MemoryAtEnd, &CloseMemory};
  whisper_vad_context_params params = whisper_vad_default_context_params();
  params.n_threads = threads;
  params.use_gpu = false;
  try {
    return whisper_vad_init_with_params(&loader, params);
  } catch (const std::exception& e) {
    PEXON_ERROR("transcription", "Silero VAD threw while loading: {}", e.what());
    return nullptr;
  }
}

SileroVad::~SileroVad() { whisper_vad_free(context_); }

std::unique_ptr<SileroVad> SileroVad::Load() {
  loadSpeechBackends();
  whisper_vad_context* context = OpenSileroVadContext(1);
  if (context == nullptr) {
    PEXON_ERROR("transcription", "Silero VAD did not load");
    return nullptr;
  }
  return std::unique_ptr<SileroVad>(new SileroVad(context));
}

std::vector<SampleRange> SileroVad::Speech(std::span<const float> samples) {
  std::vector<SampleRange> ranges;
  if (samples.size() < 512) return ranges;
  whisper_vad_params params = whisper_vad_default_params();
  params.min_silence_duration_ms = 2000;
  params.speech_pad_ms = 300;
  whisper_vad_segments* segments =
      whisper_vad_segments_from_samples(context_, params, samples.data(), static_cast<int>(samples.size()));
  if (segments == nullptr) throw std::runtime_error("Silero VAD failed to find the speech");
  const std::uint64_t count = samples.size();
  const int n = whisper_vad_segments_n_segments(segments);
  for (int i = 0; i < n; ++i) {
    std::uint64_t begin = static_cast<std::uint64_t>(whisper_vad_segments_get_segment_t0(segments, i)) * 160;
    std::uint64_t end = static_cast<std::uint64_t>(whisper_vad_segments_get_segment_t1(segments, i)) * 160;
    begin = std::min(begin, count);
    end = std::min(end, count);
    if (end + 512 >= count) end = count;
    if (end > begin) ranges.push_back(SampleRange{begin, end});
  }
  whisper_vad_free_segments(segments);
  return ranges;
}

std::unique_ptr<SpeechModel> SkipSilence::Around(std::unique_ptr<SpeechModel> model) {
  if (!model) return nullptr;
  std::shared_ptr<SileroVad> vad = SileroVad::Load();
  if (!vad) {
    PEXON_ERROR("transcription", "Without Silero VAD the model hears the silence too");
    return model;
  }
  return std::make_unique<SkipSilence>(std::move(model),
                                       [vad](std::span<const float> samples) { return vad->Speech(samples); });
}

int SkipSilence::Transcribe(std::span<const float> samples, std::int64_t offset_ms, std::int32_t threads,
                            const std::function<bool()>& cancelled, std::vector<TimedPiece>& pieces) {
  std::vector<SampleRange> ranges;
  try {
    ranges = finder_(samples);
  } catch (const std::exception& e) {
    PEXON_ERROR("transcription", "Finding the speech failed ({}): the model hears all {} ms", e.what(),
                samples.size() / 16);
    ranges = {SampleRange{0, samples.size()}};
  }
  int code = 0;
  for (const SampleRange& range : ranges) {
    code = model_->Transcribe(samples.subspan(range.begin, range.end - range.begin),
                              offset_ms + static_cast<std::int64_t>(range.begin / 16), threads, cancelled, pieces);
    if (code != 0) break;
  }
  return code;
}

std::unique_ptr<SpeechModel> LoadAppSpeechModel(const std::string& path, SpeechGpus gpus) {
  return SkipSilence::Around(ParakeetModel::Load(path, gpus));
}

}  // namespace pexon::transcription
