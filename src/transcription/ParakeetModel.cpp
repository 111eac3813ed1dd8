/*
 * Loads a Parakeet speech model, on a GPU chosen by chooseSpeechGpu when the policy allows and the
 * load succeeds, otherwise on the CPU. Transcribe runs one chunk through parakeet_full with the
 * caller's cancel callback. If the GPU fails a chunk and there was no cancel, the model is
 * reloaded on the CPU and the chunk is retried there. The results are returned as TimedPiece
 * entries in milliseconds, offset by the chunk's start.
 */
#include "transcription/ParakeetModel.h"

#include <filesystem>

#include "logging/Log.h"
#include "parakeet/parakeet.h"
#include "platform/OnSpareCores.h"
#include "transcription/SpeechBackends.h"

namespace pexon::transcription {

namespace {

// An exception from the loader is logged and returned as null, so callers handle one failure form.
parakeet_context* InitModel(const std::string& path, const std::optional<SpeechGpu>& gpu) {
  parakeet_context_params params = parakeet_context_default_params();
  params.use_gpu = gpu.has_value();
  params.gpu_device = gpu ? gpu->index : 0;
  try {
    return parakeet_init_from_file_with_params(path.c_str(), params);
  } catch (const std::exception& e) {
    PEXON_ERROR("transcription", "Parakeet failed to load {} on {}: {}", path,
                gpu ? gpu->description : std::string("the CPU"), e.what());
    return nullptr;
  }
}

int RunChunk(parakeet_context* context, const parakeet_full_params& params, std::span<const float> samples,
             bool onGpu) {
  try {
    // On the CPU the run holds platform::OnSpareCores for the whole chunk. Exceptions become -1.
    std::optional<platform::OnSpareCores> spareCores;
    if (!onGpu) spareCores.emplace();
    return parakeet_full(context, params, samples.data(), static_cast<int>(samples.size()));
  } catch (const std::exception& e) {
    PEXON_ERROR("transcription", "parakeet_full threw: {}", e.what());
    return -1;
  }
}

// user_data is the std::function that Transcribe passes in, which outlives the parakeet_full call.
bool AskCancelled(void* user_data) { return (*static_cast<const std::function<bool()>*>(user_data))(); }

}  // namespace

std::unique_ptr<ParakeetModel> ParakeetModel::Load(const std::string& path, SpeechGpus gpus) {
  PEXON_INFO("transcription", "Loading model: {}", path);
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  // The error_code overload does not throw; a status that cannot be read is treated like a missing
  // file.
  if (status.type() == std::filesystem::file_type::not_found || status.type() == std::filesystem::file_type::unknown ||
      status.type() == std::filesystem::file_type::none) {
    PEXON_ERROR("transcription", "No model file at {}", path);
    return nullptr;
  }
  loadSpeechBackends();
  std::optional<SpeechGpu> gpu;
  // A throw while choosing a GPU is logged and falls back to the CPU.
  if (gpus != SpeechGpus::CpuOnly) {
    try {
      gpu = chooseSpeechGpu(gpus);
    } catch (const std::exception& e) {
      PEXON_ERROR("transcription", "Finding a GPU for the model failed: {}", e.what());
      gpu.reset();
    }
  }
  parakeet_context* context = nullptr;
  bool onGpu = false;
  if (gpu) {
    context = InitModel(path, gpu);
    if (context == nullptr) {
      PEXON_WARN("transcription", "The model did not load on {}: loading it on the CPU", gpu->description);
    } else {
      onGpu = true;
    }
  }
  if (context == nullptr) {
    context = InitModel(path, std::nullopt);
    if (context == nullptr) {
      PEXON_ERROR("transcription", "Failed to load model: {}", path);
      return nullptr;
    }
  }
  PEXON_INFO("transcription", "Model loaded on {}", onGpu ? gpu->description : std::string("the CPU"));
  return std::unique_ptr<ParakeetModel>(new ParakeetModel(path, context, onGpu));
}

ParakeetModel::~ParakeetModel() {
  if (context_ != nullptr) parakeet_free(context_);
  PEXON_INFO("transcription", "Model unloaded");
}

int ParakeetModel::Transcribe(std::span<const float> samples, std::int64_t offset_ms, std::int32_t threads,
                              const std::function<bool()>& cancelled, std::vector<TimedPiece>& pieces) {
  if (context_ == nullptr) return -1;
  parakeet_full_params params = parakeet_full_default_params(0);
  params.n_threads = threads;
  params.reset_decoder = true;
  params.abort_callback = &AskCancelled;
  // The C API takes void*; AskCancelled only reads through it.
  params.abort_callback_user_data = const_cast<std::function<bool()>*>(&cancelled);

  int r = RunChunk(context_, params, samples, onGpu_);
  if (r != 0) {
    // CPU failures and cancelled runs return their code unchanged. A GPU failure switches this
    // model to the CPU for all later chunks.
    if (!onGpu_ || cancelled()) return r;
    PEXON_WARN("transcription", "The GPU failed a chunk (code {}): transcribing the rest on the CPU", r);
    parakeet_free(context_);
    onGpu_ = false;
    context_ = InitModel(path_, std::nullopt);
    // With context_ null, every later call returns -1 at the top.
    if (context_ == nullptr) return -1;
    r = RunChunk(context_, params, samples, onGpu_);
    if (r != 0) return r;
  }

  // Token text longer than the buffer is cut to fit it.
  char text[256];
  bool first = true;
  const int segments = parakeet_full_n_segments(context_);
  for (int i = 0; i < segments; ++i) {
    const int tokens = parakeet_full_n_tokens(context_, i);
    for (int j = 0; j < tokens; ++j) {
      const parakeet_token_data data = parakeet_full_get_token_data(context_, i, j);
      parakeet_token_to_text(parakeet_full_get_token_text(context_, i, j), true, text, sizeof(text));
      // Token times come in 10 ms steps: t0 = 37 with offset 15000 gives 15370 ms. The first token
      // of each call starts a word, so it never joins the previous chunk's last word.
      pieces.push_back(TimedPiece{offset_ms + 10 * data.t0, offset_ms + 10 * data.t1, text,
                                  first || data.word_start});
      first = false;
    }
  }
  return 0;
}

}  // namespace pexon::transcription
