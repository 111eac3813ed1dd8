// Transcription entry points, the creation functions with a default state, segment building,
// result accessors and timings.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "parakeet/parakeet_internal.h"

namespace {

// Hands the context from a no-state creator back only with a default state attached. If state
// creation throws, the context is freed and the exception propagates. If it returns null, the
// context is freed and null is returned. A null input comes back as null, so callers never get a
// context whose state is missing.
parakeet_context* with_default_state(parakeet_context* ctx) {
  if (ctx == nullptr) return nullptr;
  try {
    ctx->state = parakeet_init_state(ctx);
  } catch (...) {
    parakeet_free(ctx);
    throw;
  }
  if (ctx->state == nullptr) {
    parakeet_free(ctx);
    return nullptr;
  }
  return ctx;
}

// Empties the prompt history and the decoded tokens, and zeroes every LSTM h/c tensor when that
// buffer exists. The next decode then starts from an empty prediction-network state instead of
// continuing the previous audio.
void reset_decoder_state(parakeet_state& state) {
  state.prompt_past.clear();
  state.decoded_tokens.clear();
  if (state.lstm_buffer) state.lstm_buffer->Clear(0);
}

// One segment from the tokens a decode call added (from index `first`).
void build_segment(parakeet_context& ctx, parakeet_state& state, size_t first, const parakeet_full_params& params) {
  // Only the tokens appended from index `first` onward form the segment. If decoding added none,
  // no segment is produced and no callback fires.
  if (state.decoded_tokens.size() <= first) return;
  parakeet_segment seg;
  for (size_t i = first; i < state.decoded_tokens.size(); ++i) {
    const parakeet_token_data& td = state.decoded_tokens[i];
    auto it = ctx.vocab.id_to_token.find(td.id);
    // Uses find rather than operator[], so an id missing from the vocabulary contributes an empty
    // piece without inserting anything into the map.
    const std::string piece = it == ctx.vocab.id_to_token.end() ? std::string() : it->second;
    // The flag is true only while the segment text is still empty and decoding started at the
    // first decoded token. With first = 5 from an earlier chunk it is false for every piece.
    seg.text += sentencepiece_piece_to_text(piece, seg.text.empty() && first == 0);
    seg.tokens.push_back(td);
  }
  // Timestamps are refined before the emptiness check, so the token copies are adjusted even when
  // the segment is then dropped.
  refine_timestamps_tdt(ctx.vocab, seg.tokens);
  // A segment whose pieces all render to nothing is discarded and not reported.
  if (seg.text.empty()) return;
  seg.t0 = 0;
  // The segment spans mel frames 0 to n_len of the current spectrogram, not a sub-range of it.
  seg.t1 = state.mel.n_len;
  state.result_all.push_back(std::move(seg));
  // Reports exactly one new segment, which is already the last entry of result_all.
  if (params.new_segment_callback) params.new_segment_callback(&ctx, &state, 1, params.new_segment_callback_user_data);
}

// Encodes the window from mel frame 0, decodes it and stores the segment: 0, -6 or -7.
int encode_and_decode(parakeet_context& ctx, parakeet_state& state, const parakeet_full_params& params, const char* fn,
                      bool report_progress) {
  // Always encodes from mel offset 0, using the window size the caller stored in enc_window. The
  // abort callback can stop it, which surfaces here as -6.
  if (!parakeet_encode_internal(ctx, state, 0, params.n_threads, params.abort_callback,
                                params.abort_callback_user_data)) {
    PARAKEET_LOG_ERROR("%s: failed to encode\n", fn);
    return -6;
  }
  // Only the long-audio path asks for the 100% report. Chunked calls pass false, so they never
  // report completion.
  if (report_progress && params.progress_callback) {
    params.progress_callback(&ctx, &state, 100, params.progress_callback_user_data);
  }
  // Recorded before decoding because decoded_tokens keeps growing across calls unless reset, and
  // build_segment needs only the newly added tokens.
  const size_t first = state.decoded_tokens.size();
  if (!parakeet_decode(ctx, state, state.batch, params)) {
    PARAKEET_LOG_ERROR("%s: failed to decode\n", fn);
    return -7;
  }
  build_segment(ctx, state, first, params);
  return 0;
}

}  // namespace

parakeet_context* parakeet_init_from_file_with_params(const char* path, parakeet_context_params params) {
  // The three creators share with_default_state, so each returns a context with a ready state,
  // null, or an exception.
  return with_default_state(parakeet_init_from_file_with_params_no_state(path, params));
}

parakeet_context* parakeet_init_from_buffer_with_params(void* buffer, size_t buffer_size,
                                                        parakeet_context_params params) {
  return with_default_state(parakeet_init_from_buffer_with_params_no_state(buffer, buffer_size, params));
}

parakeet_context* parakeet_init_with_params(parakeet_model_loader* loader, parakeet_context_params params) {
  return with_default_state(parakeet_init_with_params_no_state(loader, params));
}

int parakeet_set_mel_with_state(parakeet_context* ctx, parakeet_state* state, const float* data, int n_len,
                                int n_mel) {
  // The band count must match the model's filter bank. Otherwise -1 is returned and the state's
  // spectrogram is left untouched.
  if (n_mel != ctx->model.filters.n_mel) {
    PARAKEET_LOG_ERROR("%s: invalid number of mel bands: %d (expected %d)\n", "parakeet_set_mel_with_state", n_mel,
                       ctx->model.filters.n_mel);
    return -1;
  }
  // A negative length becomes zero, so nothing is read from `data`. Otherwise n_len × n_mel floats
  // are copied, e.g. 100 frames × 128 bands = 12800 floats.
  n_len = std::max(0, n_len);
  state->mel.n_len = n_len;
  // n_len_org records the same length, so the stored spectrogram reports no trimming or padding.
  state->mel.n_len_org = n_len;
  state->mel.n_mel = n_mel;
  state->mel.data.assign(data, data + static_cast<size_t>(n_len) * static_cast<size_t>(n_mel));
  return 0;
}

int parakeet_set_mel(parakeet_context* ctx, const float* data, int n_len, int n_mel) {
  return parakeet_set_mel_with_state(ctx, ctx->state, data, n_len, n_mel);
}

int parakeet_encode_with_state(parakeet_context* ctx, parakeet_state* state, int offset, int n_threads) {
  // No abort callback is passed, so this encode cannot be interrupted. Failure maps to -1, unlike
  // the -6 used by the full/chunk paths.
  if (!parakeet_encode_internal(*ctx, *state, offset, n_threads, nullptr, nullptr)) {
    PARAKEET_LOG_ERROR("%s: failed to eval\n", "parakeet_encode_with_state");
    return -1;
  }
  return 0;
}

int parakeet_encode(parakeet_context* ctx, int offset, int n_threads) {
  if (!parakeet_encode_internal(*ctx, *ctx->state, offset, n_threads, nullptr, nullptr)) {
    PARAKEET_LOG_ERROR("%s: failed to eval\n", "parakeet_encode");
    return -1;
  }
  return 0;
}

// Results are appended rather than cleared, so segments accumulate across chunk calls until
// parakeet_full_with_state clears them. With n_samples 0 the spectrogram already in the state is
// reused.
int parakeet_chunk(parakeet_context* ctx, parakeet_state* state, parakeet_full_params params, const float* samples,
                   int n_samples) {
  const char* const fn = "parakeet_chunk";
  if (params.reset_decoder) reset_decoder_state(*state);
  if (n_samples > 0) parakeet_pcm_to_mel_with_state(ctx, state, samples, n_samples, params.n_threads);
  // An empty spectrogram still encodes one (zero) frame rather than an empty graph.
  const int n = std::max(1, params.n_mel_frames > 0 ? params.n_mel_frames
                                                    : std::min(ctx->model.hparams.n_audio_ctx, state->mel.n_len));
  // Example with n_audio_ctx 1500: mel.n_len 900 gives a window of 900, and an empty spectrogram
  // gives 1. An explicit n_mel_frames of 2000 is used as is, even beyond n_audio_ctx.
  if (!parakeet_ensure_encode_sched(*ctx, *state, n)) {
    PARAKEET_LOG_ERROR("%s: failed to allocate encoder graph for %d mel frames\n", fn, n);
    return -6;
  }
  // The window size is stored only after the scheduler can hold it, because encode_and_decode
  // reads it. The begin callback then sees the final window.
  state->enc_window = n;
  if (params.encoder_begin_callback &&
      !params.encoder_begin_callback(ctx, state, params.encoder_begin_callback_user_data)) {
    PARAKEET_LOG_ERROR("%s: encoder_begin_callback returned false - aborting\n", fn);
    return -6;
  }
  return encode_and_decode(*ctx, *state, params, fn, false);
}

// Clears earlier segments and optionally resets the decoder. Spectrograms up to n_audio_ctx frames
// go through parakeet_chunk. Longer ones are encoded whole in one graph sized to their length,
// e.g. n_audio_ctx 1500 and n_len 4000 gives a 4000-frame graph.
int parakeet_full_with_state(parakeet_context* ctx, parakeet_state* state, parakeet_full_params params,
                             const float* samples, int n_samples) {
  const char* const fn = "parakeet_full_with_state";
  state->result_all.clear();
  if (params.reset_decoder) reset_decoder_state(*state);
  // With no samples the spectrogram set earlier through parakeet_set_mel is transcribed.
  if (n_samples > 0) parakeet_pcm_to_mel_with_state(ctx, state, samples, n_samples, params.n_threads);
  const int n_len = state->mel.n_len;
  if (n_len <= ctx->model.hparams.n_audio_ctx) {
    // On this short path progress 0 is reported before the begin callback, which parakeet_chunk
    // calls later. No 100% report follows.
    if (params.progress_callback) params.progress_callback(ctx, state, 0, params.progress_callback_user_data);
    parakeet_full_params chunk = params;
    chunk.reset_decoder = false;  // done above
    // Zero lets parakeet_chunk pick min(n_audio_ctx, n_len), which here is simply n_len (or 1 when
    // empty).
    chunk.n_mel_frames = 0;
    // Null samples with count 0 keep parakeet_chunk from recomputing the spectrogram converted
    // above.
    return parakeet_chunk(ctx, state, chunk, nullptr, 0);
  }
  // On the long path the begin callback runs before progress 0, the reverse of the short path.
  if (params.encoder_begin_callback &&
      !params.encoder_begin_callback(ctx, state, params.encoder_begin_callback_user_data)) {
    PARAKEET_LOG_ERROR("%s: encoder_begin_callback returned false\n", fn);
    return -6;
  }
  if (params.progress_callback) params.progress_callback(ctx, state, 0, params.progress_callback_user_data);
  if (!parakeet_ensure_encode_sched(*ctx, *state, n_len)) {
    PARAKEET_LOG_ERROR("%s: failed to allocate dynamic encoder graph for %d mel frames\n", fn, n_len);
    return -6;
  }
  state->enc_window = n_len;
  return encode_and_decode(*ctx, *state, params, fn, true);
}

int parakeet_full(parakeet_context* ctx, parakeet_full_params params, const float* samples, int n_samples) {
  return parakeet_full_with_state(ctx, ctx->state, params, samples, n_samples);
}

// ---- results ----

int parakeet_full_n_segments_from_state(parakeet_state* state) { return static_cast<int>(state->result_all.size()); }
// Every accessor indexes result_all directly, so i must lie in [0, n_segments) and j in [0,
// n_tokens(i)).
int parakeet_full_n_segments(parakeet_context* ctx) { return parakeet_full_n_segments_from_state(ctx->state); }

// t0 and t1 are mel frame indices as set by build_segment, not milliseconds.
int64_t parakeet_full_get_segment_t0_from_state(parakeet_state* state, int i) { return state->result_all[static_cast<size_t>(i)].t0; }
int64_t parakeet_full_get_segment_t0(parakeet_context* ctx, int i) { return parakeet_full_get_segment_t0_from_state(ctx->state, i); }
int64_t parakeet_full_get_segment_t1_from_state(parakeet_state* state, int i) { return state->result_all[static_cast<size_t>(i)].t1; }
int64_t parakeet_full_get_segment_t1(parakeet_context* ctx, int i) { return parakeet_full_get_segment_t1_from_state(ctx->state, i); }

const char* parakeet_full_get_segment_text_from_state(parakeet_state* state, int i) {
  // The pointer belongs to the stored segment string and becomes invalid once result_all is
  // cleared, e.g. by the next full transcription.
  return state->result_all[static_cast<size_t>(i)].text.c_str();
}
const char* parakeet_full_get_segment_text(parakeet_context* ctx, int i) {
  return parakeet_full_get_segment_text_from_state(ctx->state, i);
}

int parakeet_full_n_tokens_from_state(parakeet_state* state, int i) {
  return static_cast<int>(state->result_all[static_cast<size_t>(i)].tokens.size());
}
int parakeet_full_n_tokens(parakeet_context* ctx, int i) { return parakeet_full_n_tokens_from_state(ctx->state, i); }

parakeet_token_data parakeet_full_get_token_data_from_state(parakeet_state* state, int i, int j) {
  // Returned by value, so the caller's copy is unaffected by later transcriptions.
  return state->result_all[static_cast<size_t>(i)].tokens[static_cast<size_t>(j)];
}
parakeet_token_data parakeet_full_get_token_data(parakeet_context* ctx, int i, int j) {
  return parakeet_full_get_token_data_from_state(ctx->state, i, j);
}

int32_t parakeet_full_get_token_id_from_state(parakeet_state* state, int i, int j) {
  return parakeet_full_get_token_data_from_state(state, i, j).id;
}
int32_t parakeet_full_get_token_id(parakeet_context* ctx, int i, int j) { return parakeet_full_get_token_id_from_state(ctx->state, i, j); }

float parakeet_full_get_token_p_from_state(parakeet_state* state, int i, int j) {
  return parakeet_full_get_token_data_from_state(state, i, j).p;
}
float parakeet_full_get_token_p(parakeet_context* ctx, int i, int j) { return parakeet_full_get_token_p_from_state(ctx->state, i, j); }

const char* parakeet_full_get_token_text_from_state(parakeet_context* ctx, parakeet_state* state, int i, int j) {
  // An id missing from the vocabulary gets an empty entry, kept for later calls.
  return ctx->vocab.id_to_token[parakeet_full_get_token_id_from_state(state, i, j)].c_str();
}
const char* parakeet_full_get_token_text(parakeet_context* ctx, int i, int j) {
  return parakeet_full_get_token_text_from_state(ctx, ctx->state, i, j);
}

// Points into the state's logits vector and stays usable only until that vector reallocates.
float* parakeet_get_logits_from_state(parakeet_state* state) { return state->logits.data(); }
float* parakeet_get_logits(parakeet_context* ctx) { return ctx->state->logits.data(); }

// ---- timings ----

parakeet_timings* parakeet_get_timings(parakeet_context* ctx) {
  // The result is allocated with malloc, so the caller releases it with free.
  if (ctx->state == nullptr) return nullptr;
  const parakeet_state& s = *ctx->state;
  auto* t = static_cast<parakeet_timings*>(std::malloc(sizeof(parakeet_timings)));
  if (t == nullptr) return nullptr;
  // Per-run averages in ms. Counts are clamped to at least 1, so zero runs gives 0 rather than a
  // division by zero. For example, 50000 µs over 2 encodes gives 25 ms.
  t->sample_ms = 1e-3f * static_cast<float>(s.t_sample_us) / static_cast<float>(std::max(1, s.n_sample));
  t->encode_ms = 1e-3f * static_cast<float>(s.t_encode_us) / static_cast<float>(std::max(1, s.n_encode));
  t->decode_ms = 1e-3f * static_cast<float>(s.t_decode_us) / static_cast<float>(std::max(1, s.n_decode));
  return t;
}

void parakeet_print_timings(parakeet_context* ctx) {
  const char* const fn = "parakeet_print_timings";
  // The end time is taken before logging, so the total excludes the time spent printing.
  const int64_t t_end_us = tensor::TimeUs();
  PARAKEET_LOG_INFO("\n");
  PARAKEET_LOG_INFO("%s:     load time = %8.2f ms\n", fn, static_cast<double>(ctx->t_load_us) / 1000.0);
  if (ctx->state != nullptr) {
    const parakeet_state& s = *ctx->state;
    // The clamp also shows "1 runs" when nothing ran, since the printed count is the clamped one.
    const int n_sample = std::max(1, s.n_sample);
    const int n_encode = std::max(1, s.n_encode);
    const int n_decode = std::max(1, s.n_decode);
    const int n_predict = std::max(1, s.n_predict);
    auto ms = [](int64_t us) { return 1e-3 * static_cast<double>(us); };
    PARAKEET_LOG_INFO("%s:     fallbacks = %3d p / %3d h\n", fn, s.n_fail_p, s.n_fail_h);
    PARAKEET_LOG_INFO("%s:      mel time = %8.2f ms\n", fn, ms(s.t_mel_us));
    PARAKEET_LOG_INFO("%s:   sample time = %8.2f ms / %5d runs ( %8.2f ms per run)\n", fn, ms(s.t_sample_us), n_sample,
                      ms(s.t_sample_us) / n_sample);
    PARAKEET_LOG_INFO("%s:   encode time = %8.2f ms / %5d runs ( %8.2f ms per run)\n", fn, ms(s.t_encode_us), n_encode,
                      ms(s.t_encode_us) / n_encode);
    PARAKEET_LOG_INFO("%s:   decode time = %8.2f ms / %5d runs ( %8.2f ms per run)\n", fn, ms(s.t_decode_us), n_decode,
                      ms(s.t_decode_us) / n_decode);
    PARAKEET_LOG_INFO("%s:  predict time = %8.2f ms / %5d runs ( %8.2f ms per run)\n", fn, ms(s.t_predict_us),
                      n_predict, ms(s.t_predict_us) / n_predict);
    PARAKEET_LOG_INFO("%s:    - build     = %8.2f ms / %5d runs ( %8.2f ms per run)\n", fn, ms(s.t_predict_build_us),
                      n_predict, ms(s.t_predict_build_us) / n_predict);
    PARAKEET_LOG_INFO("%s:    - alloc     = %8.2f ms / %5d runs ( %8.2f ms per run)\n", fn, ms(s.t_predict_alloc_us),
                      n_predict, ms(s.t_predict_alloc_us) / n_predict);
    PARAKEET_LOG_INFO("%s:    - compute   = %8.2f ms / %5d runs ( %8.2f ms per run)\n", fn,
                      ms(s.t_predict_compute_us), n_predict, ms(s.t_predict_compute_us) / n_predict);
  }
  // Measured from t_start_us, which parakeet_reset_timings restarts.
  PARAKEET_LOG_INFO("%s:    total time = %8.2f ms\n", fn, static_cast<double>(t_end_us - ctx->t_start_us) / 1000.0);
}

void parakeet_reset_timings(parakeet_context* ctx) {
  // The clock restarts even without a state. Load time and the fallback counters n_fail_p/n_fail_h
  // are left as they are.
  ctx->t_start_us = tensor::TimeUs();
  if (ctx->state == nullptr) return;
  parakeet_state& s = *ctx->state;
  s.t_sample_us = s.t_encode_us = s.t_decode_us = s.t_predict_us = 0;
  s.t_predict_build_us = s.t_predict_alloc_us = s.t_predict_compute_us = s.t_mel_us = 0;
  s.n_sample = s.n_encode = s.n_decode = s.n_predict = 0;
}
