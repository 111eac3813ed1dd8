// The speech-model runtime for Parakeet TDT models: free functions with the prefix parakeet_ over
// plain records passed by value and opaque contexts and states. Results are 0 for success and
// negative codes for failure; messages go through one process-wide log callback.
#pragma once

#include <cstddef>
#include <cstdint>

#include "parakeet/tensor/tensor.h"

// Opaque handles: callers hold only pointers and reach the contents through the functions below.
struct parakeet_context;
struct parakeet_state;

// Receives each message already formatted, together with its level. The built-in default discards
// Debug messages and writes the rest to stderr.
typedef void (*parakeet_log_callback)(pexon::tensor::LogLevel level, const char* text, void* user_data);

// parakeet_context_default_params zeroes this record and then sets use_gpu = true and gpu_device =
// 0.
struct parakeet_context_params {
  bool use_gpu;
  int32_t gpu_device;
};

// One decoded token as stored in a segment's token list. id is a vocabulary id that
// parakeet_token_to_str accepts when the vocabulary knows it.
struct parakeet_token_data {
  int32_t id;
  int32_t duration_index;
  int32_t duration;
  int32_t frame;
  float p;
  float logp;
  int64_t t0;
  int64_t t1;
  bool word_start;
};

typedef void (*parakeet_new_segment_callback)(parakeet_context* ctx, parakeet_state* state, int32_t n_new,
                                              void* user_data);
typedef void (*parakeet_token_callback)(parakeet_context* ctx, parakeet_state* state,
                                        const parakeet_token_data* token, void* user_data);
typedef void (*parakeet_progress_callback)(parakeet_context* ctx, parakeet_state* state, int32_t progress,
                                           void* user_data);
typedef bool (*parakeet_encoder_begin_callback)(parakeet_context* ctx, parakeet_state* state, void* user_data);
typedef bool (*parakeet_abort_callback)(void* user_data);

// parakeet_full_default_params sets n_threads to the core count capped at 4, reset_decoder to true
// and n_mel_frames to 0. It leaves every callback and user-data pointer null. Each user-data
// pointer is paired with the callback declared just before it.
struct parakeet_full_params {
  int32_t n_threads;
  bool reset_decoder;
  int32_t n_mel_frames;
  parakeet_new_segment_callback new_segment_callback;
  void* new_segment_callback_user_data;
  parakeet_token_callback token_callback;
  void* token_callback_user_data;
  parakeet_progress_callback progress_callback;
  void* progress_callback_user_data;
  parakeet_encoder_begin_callback encoder_begin_callback;
  void* encoder_begin_callback_user_data;
  parakeet_abort_callback abort_callback;
  void* abort_callback_user_data;
};

// Milliseconds per run; released by the caller with free().
struct parakeet_timings {
  float sample_ms;
  float encode_ms;
  float decode_ms;
};

// Loader contract: parakeet_init_with_params_no_state pulls the model through read and eof. It
// then calls close once with context, whether loading succeeds or fails, unless the loader itself
// is null. The built-in loaders return the bytes actually copied from read, short only at the end
// of data and 0 after it.
struct parakeet_model_loader {
  void* context;
  size_t (*read)(void* ctx, void* output, size_t read_size);
  bool (*eof)(void* ctx);
  void (*close)(void* ctx);
};

// ---- parameters ----
parakeet_context_params parakeet_context_default_params();
// Heap-allocated; release it with parakeet_free_context_params, not free().
parakeet_context_params* parakeet_context_default_params_by_ref();
void parakeet_free_context_params(parakeet_context_params* params);
// The default builder ignores strategy.
parakeet_full_params parakeet_full_default_params(int32_t strategy);
parakeet_full_params* parakeet_full_default_params_by_ref(int32_t strategy);
void parakeet_free_params(parakeet_full_params* params);

// ---- creation and release ----
parakeet_context* parakeet_init_from_file_with_params_no_state(const char* path, parakeet_context_params params);
// Reads the model from the caller's buffer during the call. The loader's close does nothing, so
// freeing the buffer stays with the caller.
parakeet_context* parakeet_init_from_buffer_with_params_no_state(void* buffer, size_t buffer_size,
                                                                 parakeet_context_params params);
// Closes the loader before returning, even when loading fails. A null loader returns null without
// any callback being called.
parakeet_context* parakeet_init_with_params_no_state(parakeet_model_loader* loader, parakeet_context_params params);
// The same with the context's default state; null when either fails. No CPU backend throws
// std::runtime_error.
parakeet_context* parakeet_init_from_file_with_params(const char* path, parakeet_context_params params);
parakeet_context* parakeet_init_from_buffer_with_params(void* buffer, size_t buffer_size,
                                                        parakeet_context_params params);
parakeet_context* parakeet_init_with_params(parakeet_model_loader* loader, parakeet_context_params params);
// Accepts null and also releases the context's own state.
void parakeet_free(parakeet_context* ctx);

// ---- transcription (0, or -1 / -6 encode / -7 decode failures) ----
int parakeet_full(parakeet_context* ctx, parakeet_full_params params, const float* samples, int n_samples);
int parakeet_full_with_state(parakeet_context* ctx, parakeet_state* state, parakeet_full_params params,
                             const float* samples, int n_samples);
int parakeet_chunk(parakeet_context* ctx, parakeet_state* state, parakeet_full_params params, const float* samples,
                   int n_samples);
int parakeet_set_mel(parakeet_context* ctx, const float* data, int n_len, int n_mel);
int parakeet_set_mel_with_state(parakeet_context* ctx, parakeet_state* state, const float* data, int n_len,
                                int n_mel);
int parakeet_encode(parakeet_context* ctx, int offset, int n_threads);
int parakeet_encode_with_state(parakeet_context* ctx, parakeet_state* state, int offset, int n_threads);

// ---- results (no bounds checks) ----
int parakeet_full_n_segments(parakeet_context* ctx);
int parakeet_full_n_segments_from_state(parakeet_state* state);
int64_t parakeet_full_get_segment_t0(parakeet_context* ctx, int i);
int64_t parakeet_full_get_segment_t0_from_state(parakeet_state* state, int i);
int64_t parakeet_full_get_segment_t1(parakeet_context* ctx, int i);
int64_t parakeet_full_get_segment_t1_from_state(parakeet_state* state, int i);
const char* parakeet_full_get_segment_text(parakeet_context* ctx, int i);
const char* parakeet_full_get_segment_text_from_state(parakeet_state* state, int i);
int parakeet_full_n_tokens(parakeet_context* ctx, int i);
int parakeet_full_n_tokens_from_state(parakeet_state* state, int i);
int32_t parakeet_full_get_token_id(parakeet_context* ctx, int i, int j);
int32_t parakeet_full_get_token_id_from_state(parakeet_state* state, int i, int j);
parakeet_token_data parakeet_full_get_token_data(parakeet_context* ctx, int i, int j);
parakeet_token_data parakeet_full_get_token_data_from_state(parakeet_state* state, int i, int j);
float parakeet_full_get_token_p(parakeet_context* ctx, int i, int j);
float parakeet_full_get_token_p_from_state(parakeet_state* state, int i, int j);
const char* parakeet_full_get_token_text(parakeet_context* ctx, int i, int j);
const char* parakeet_full_get_token_text_from_state(parakeet_context* ctx, parakeet_state* state, int i, int j);
float* parakeet_get_logits(parakeet_context* ctx);
float* parakeet_get_logits_from_state(parakeet_state* state);

// ---- timings ----
parakeet_timings* parakeet_get_timings(parakeet_context* ctx);
void parakeet_print_timings(parakeet_context* ctx);
void parakeet_reset_timings(parakeet_context* ctx);

// ---- states and input ----
parakeet_state* parakeet_init_state(parakeet_context* ctx);
void parakeet_free_state(parakeet_state* state);
// 16 kHz mono samples to the state's normalised log-mel spectrogram; 0. A thread count below 1
// throws std::length_error.
int parakeet_pcm_to_mel_with_state(parakeet_context* ctx, parakeet_state* state, const float* samples,
                                   int n_samples, int n_threads);
int parakeet_pcm_to_mel(parakeet_context* ctx, const float* samples, int n_samples, int n_threads);
int parakeet_n_len(parakeet_context* ctx);
int parakeet_n_len_from_state(parakeet_state* state);

// ---- model and vocabulary ----
int parakeet_model_n_vocab(parakeet_context* ctx);
int parakeet_model_n_audio_ctx(parakeet_context* ctx);
int parakeet_model_n_audio_state(parakeet_context* ctx);
int parakeet_model_n_audio_head(parakeet_context* ctx);
int parakeet_model_n_audio_layer(parakeet_context* ctx);
int parakeet_model_n_mels(parakeet_context* ctx);
// The stored ftype modulo 1000.
int parakeet_model_ftype(parakeet_context* ctx);
// The vocabulary's count, which can differ from parakeet_model_n_vocab, read from hparams.
int parakeet_n_vocab(parakeet_context* ctx);
// Same value as parakeet_model_n_audio_ctx.
int parakeet_n_audio_ctx(parakeet_context* ctx);

int32_t parakeet_token_blank(parakeet_context* ctx);
int32_t parakeet_token_unk(parakeet_context* ctx);
int32_t parakeet_token_bos(parakeet_context* ctx);
// The raw piece of `id`; an unknown id throws std::out_of_range.
const char* parakeet_token_to_str(parakeet_context* ctx, int32_t id);
// Display text of a piece into `buf` (at most size - 1 bytes and a zero); returns the full length.
int32_t parakeet_token_to_text(const char* piece, bool strip_leading_space, char* buf, int32_t size);
// Greedy longest-match tokenisation; the negated count when it exceeds `n_max_tokens`.
int32_t parakeet_tokenize(parakeet_context* ctx, const char* text, int32_t* tokens, int32_t n_max_tokens);
int32_t parakeet_token_count(parakeet_context* ctx, const char* text);

// ---- system and logging ----
const char* parakeet_print_system_info();
// A null callback restores the stderr default for this module's messages. user_data is stored
// either way.
void parakeet_log_set(parakeet_log_callback log_callback, void* user_data);
// A string literal; never free it.
const char* parakeet_version();
