// What the runtime's own files share: hyperparameters, weight kinds, the model, the vocabulary,
// the context and the log helpers.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "parakeet/parakeet.h"
#include "parakeet/tensor/tensor.h"

namespace tensor = pexon::tensor;

// ---- logging ----

void parakeet_log_internal(tensor::LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Hands the process-wide callback to the tensor layer again.
void parakeet_log_set_tensor();
// Each macro forwards printf-style arguments. The format attribute on parakeet_log_internal makes
// the compiler check them against the format string.
#define PARAKEET_LOG_INFO(...) parakeet_log_internal(tensor::LogLevel::Info, __VA_ARGS__)
#define PARAKEET_LOG_WARN(...) parakeet_log_internal(tensor::LogLevel::Warn, __VA_ARGS__)
#define PARAKEET_LOG_ERROR(...) parakeet_log_internal(tensor::LogLevel::Error, __VA_ARGS__)

// ---- hyperparameters ----

enum parakeet_hparam {
  // This enum order keys both PARAKEET_HPARAM_NAMES and PARAKEET_HPARAM_MODEL_VALUES.
  PARAKEET_HPARAM_N_VOCAB,
  PARAKEET_HPARAM_N_AUDIO_CTX,
  PARAKEET_HPARAM_N_AUDIO_STATE,
  PARAKEET_HPARAM_N_AUDIO_HEAD,
  PARAKEET_HPARAM_N_AUDIO_LAYER,
  PARAKEET_HPARAM_N_MELS,
  PARAKEET_HPARAM_N_FFT,
  PARAKEET_HPARAM_SUBSAMPLING_FACTOR,
  PARAKEET_HPARAM_N_SUBSAMPLING_CHANNELS,
  PARAKEET_HPARAM_N_CONV_KERNEL,
  PARAKEET_HPARAM_N_PRED_DIM,
  PARAKEET_HPARAM_N_PRED_LAYERS,
  PARAKEET_HPARAM_N_TDT_DURATIONS,
  PARAKEET_HPARAM_N_MAX_TOKENS,
  // Sentinel with no entry in either map.
  PARAKEET_HPARAM_COUNT,
};

extern const std::map<parakeet_hparam, const char*> PARAKEET_HPARAM_NAMES;
extern const std::map<parakeet_hparam, int32_t> PARAKEET_HPARAM_MODEL_VALUES;

// The in-struct defaults hold until loading overwrites them. ftype and eps have no enum value, so
// neither map covers them. n_audio_ctx starts at 0, while PARAKEET_HPARAM_MODEL_VALUES lists 5000.
struct parakeet_hparams {
  int32_t n_vocab = 8192;
  int32_t n_audio_ctx = 0;
  int32_t n_audio_state = 1024;
  int32_t n_audio_head = 8;
  int32_t n_audio_layer = 24;
  int32_t n_mels = 128;
  int32_t ftype = 1;
  // After a successful load this also sizes the context's mel cache tables.
  int32_t n_fft = 512;
  float eps = 0.00001f;
  int32_t subsampling_factor = 8;
  int32_t n_subsampling_channels = 256;
  int32_t n_conv_kernel = 9;
  int32_t n_pred_dim = 640;
  int32_t n_pred_layers = 2;
  int32_t n_tdt_durations = 5;
  int32_t n_max_tokens = 10;

  int32_t* field(parakeet_hparam which);
};

// ---- weights ----

enum parakeet_tensor {
  // Enum order is load-bearing: value i takes ops[i] in PARAKEET_TENSOR_INFO. The twelve
  // PRE_ENCODE kinds match the twelve slots of parakeet_model::pre_encode in count.
  PARAKEET_TENSOR_PRE_ENCODE_OUT_WEIGHT,
  PARAKEET_TENSOR_PRE_ENCODE_OUT_BIAS,
  PARAKEET_TENSOR_PRE_ENCODE_CONV_0_WEIGHT,
  PARAKEET_TENSOR_PRE_ENCODE_CONV_0_BIAS,
  PARAKEET_TENSOR_PRE_ENCODE_CONV_2_WEIGHT,
  PARAKEET_TENSOR_PRE_ENCODE_CONV_2_BIAS,
  PARAKEET_TENSOR_PRE_ENCODE_CONV_3_WEIGHT,
  PARAKEET_TENSOR_PRE_ENCODE_CONV_3_BIAS,
  PARAKEET_TENSOR_PRE_ENCODE_CONV_5_WEIGHT,
  PARAKEET_TENSOR_PRE_ENCODE_CONV_5_BIAS,
  PARAKEET_TENSOR_PRE_ENCODE_CONV_6_WEIGHT,
  PARAKEET_TENSOR_PRE_ENCODE_CONV_6_BIAS,
  // The kinds from here through NORM_OUT_BIAS have names carrying an encoder layer index.
  PARAKEET_TENSOR_NORM_FF1_WEIGHT,
  PARAKEET_TENSOR_NORM_FF1_BIAS,
  PARAKEET_TENSOR_FF1_LINEAR1_WEIGHT,
  PARAKEET_TENSOR_FF1_LINEAR2_WEIGHT,
  PARAKEET_TENSOR_NORM_CONV_WEIGHT,
  PARAKEET_TENSOR_NORM_CONV_BIAS,
  PARAKEET_TENSOR_CONV_PW1_WEIGHT,
  PARAKEET_TENSOR_CONV_DW_WEIGHT,
  PARAKEET_TENSOR_CONV_BN_WEIGHT,
  PARAKEET_TENSOR_CONV_BN_BIAS,
  PARAKEET_TENSOR_CONV_BN_RUNNING_MEAN,
  PARAKEET_TENSOR_CONV_BN_RUNNING_VAR,
  // The only kind paired with Op::None.
  PARAKEET_TENSOR_CONV_BN_NUM_BATCHES,
  PARAKEET_TENSOR_CONV_PW2_WEIGHT,
  PARAKEET_TENSOR_NORM_ATTN_WEIGHT,
  PARAKEET_TENSOR_NORM_ATTN_BIAS,
  PARAKEET_TENSOR_ATTN_POS_BIAS_U,
  PARAKEET_TENSOR_ATTN_POS_BIAS_V,
  PARAKEET_TENSOR_ATTN_Q_WEIGHT,
  PARAKEET_TENSOR_ATTN_K_WEIGHT,
  PARAKEET_TENSOR_ATTN_V_WEIGHT,
  PARAKEET_TENSOR_ATTN_OUT_WEIGHT,
  PARAKEET_TENSOR_ATTN_POS_WEIGHT,
  PARAKEET_TENSOR_NORM_FF2_WEIGHT,
  PARAKEET_TENSOR_NORM_FF2_BIAS,
  PARAKEET_TENSOR_FF2_LINEAR1_WEIGHT,
  PARAKEET_TENSOR_FF2_LINEAR2_WEIGHT,
  PARAKEET_TENSOR_NORM_OUT_WEIGHT,
  PARAKEET_TENSOR_NORM_OUT_BIAS,
  PARAKEET_TENSOR_PRED_EMBED_WEIGHT,
  // The three LSTM kinds are per LSTM layer, with the index as the l suffix of the name.
  PARAKEET_TENSOR_LSTM_WEIGHT_IH,
  PARAKEET_TENSOR_LSTM_WEIGHT_HH,
  PARAKEET_TENSOR_LSTM_BIAS_H,
  PARAKEET_TENSOR_JOINT_PRED_WEIGHT,
  PARAKEET_TENSOR_JOINT_PRED_BIAS,
  PARAKEET_TENSOR_JOINT_ENC_WEIGHT,
  PARAKEET_TENSOR_JOINT_ENC_BIAS,
  PARAKEET_TENSOR_JOINT_NET_WEIGHT,
  PARAKEET_TENSOR_JOINT_NET_BIAS,
  // Sizes the ops array in PARAKEET_TENSOR_INFO, so it must stay the last enumerator.
  PARAKEET_TENSOR_COUNT,
};

extern const std::map<parakeet_tensor, const char*> PARAKEET_TENSOR_NAMES;
// The op recorded for each weight kind, paired by position in the ops array in parakeet.cpp.
extern const std::map<parakeet_tensor, tensor::Op> PARAKEET_TENSOR_INFO;

// Every pointer starts null; the struct holds tensor pointers without owning them.
struct parakeet_layer_encoder {
  tensor::Tensor* norm_ff1_w = nullptr;
  tensor::Tensor* norm_ff1_b = nullptr;
  tensor::Tensor* ff1_linear1_w = nullptr;
  tensor::Tensor* ff1_linear2_w = nullptr;
  tensor::Tensor* norm_conv_w = nullptr;
  tensor::Tensor* norm_conv_b = nullptr;
  tensor::Tensor* conv_pw1_w = nullptr;
  tensor::Tensor* conv_dw_w = nullptr;
  tensor::Tensor* conv_bn_w = nullptr;
  tensor::Tensor* conv_bn_b = nullptr;
  tensor::Tensor* conv_bn_mean = nullptr;
  tensor::Tensor* conv_bn_var = nullptr;
  tensor::Tensor* conv_bn_num_batches = nullptr;
  tensor::Tensor* conv_pw2_w = nullptr;
  tensor::Tensor* norm_attn_w = nullptr;
  tensor::Tensor* norm_attn_b = nullptr;
  tensor::Tensor* attn_pos_bias_u = nullptr;
  tensor::Tensor* attn_pos_bias_v = nullptr;
  tensor::Tensor* attn_q_w = nullptr;
  tensor::Tensor* attn_k_w = nullptr;
  tensor::Tensor* attn_v_w = nullptr;
  tensor::Tensor* attn_out_w = nullptr;
  tensor::Tensor* attn_pos_w = nullptr;
  tensor::Tensor* norm_ff2_w = nullptr;
  tensor::Tensor* norm_ff2_b = nullptr;
  tensor::Tensor* ff2_linear1_w = nullptr;
  tensor::Tensor* ff2_linear2_w = nullptr;
  tensor::Tensor* norm_out_w = nullptr;
  tensor::Tensor* norm_out_b = nullptr;
};

// Per-layer set of the three LSTM weights whose names end in l%d.
struct parakeet_lsmt_layer {
  tensor::Tensor* weight_ih = nullptr;
  tensor::Tensor* weight_hh = nullptr;
  tensor::Tensor* bias_h = nullptr;
};

struct parakeet_filters {
  int32_t n_mel = 0;
  int32_t n_fft = 0;
  std::vector<float> data;
};

struct parakeet_model {
  std::string arch = "Parakeet TDT";
  parakeet_hparams hparams;
  parakeet_filters filters;

  // Subsampling stack.
  std::array<tensor::Tensor*, 12> pre_encode = {};
  std::vector<parakeet_layer_encoder> layers_encoder;
  tensor::Tensor* pred_embed = nullptr;
  std::vector<parakeet_lsmt_layer> layers_lstm;
  tensor::Tensor* joint_pred_w = nullptr;
  tensor::Tensor* joint_pred_b = nullptr;
  tensor::Tensor* joint_enc_w = nullptr;
  tensor::Tensor* joint_enc_b = nullptr;
  tensor::Tensor* joint_net_w = nullptr;
  tensor::Tensor* joint_net_b = nullptr;

  std::vector<uint32_t> tdt_durations;

  // One descriptor context and one weight buffer per used buffer type.
  std::vector<std::unique_ptr<tensor::Context>> ctxs;
  // parakeet_free clears these buffers before ctxs.
  std::vector<std::unique_ptr<tensor::Buffer>> buffers;
  std::map<std::string, tensor::Tensor*> tensors;

  int n_loaded = 0;
};

struct parakeet_vocab {
  using id = int32_t;
  using token = std::string;

  // Defaults to 8192, like hparams.n_vocab, but is stored separately; parakeet_n_vocab reports
  // this field.
  int32_t n_vocab = 8192;
  uint64_t max_token_length = 0;
  // Two maps, one for each lookup direction between piece and id.
  std::map<token, id> token_to_id;
  std::map<id, token> id_to_token;
  id token_unk = 0;
  id token_bos = 0;
  id token_blank = 0;
  id token_eos = 0;
};

// FFT tables of the mel front end, built once per context.
struct parakeet_mel_cache {
  // Stays 0 until init runs, which happens only after a successful model load.
  int n_fft = 0;
  // After init(n), each table has n entries, with entry i computed for theta = 2πi/n.
  std::vector<float> cos_vals;
  std::vector<float> sin_vals;
  std::vector<float> hann_window;
  void init(int n);
};

// Log-mel spectrogram, frame-major: band m of frame t at t * n_mel + m.
struct parakeet_mel {
  int n_len = 0;
  int n_len_org = 0;
  int n_mel = 0;
  // With n_mel = 128, band 5 of frame 2 sits at 2 * 128 + 5 = 261.
  std::vector<float> data;
};

// Work order of one mel worker (index 0 runs on the calling thread).
struct mel_worker_params {
  int ith = 0;
  int n_window = 0;
  int n_samples = 0;  // padded sample count
  int n_fft = 0;
  // A hop of 160 samples is 10 ms of the 16 kHz input named in the public header.
  int hop = 160;
  int n_threads = 1;
};

void log_mel_spectrogram_worker_thread(const mel_worker_params& params, const std::vector<float>& window,
                                       const std::vector<float>& samples, const parakeet_filters& filters,
                                       parakeet_mel& mel, const parakeet_mel_cache& cache);

// Built only by the init functions. They set t_start_us before loading and build mel_cache only
// after a successful load.
struct parakeet_context {
  int64_t t_load_us = 0;
  int64_t t_start_us = 0;
  tensor::Type wtype = tensor::Type::F16;
  tensor::Type itype = tensor::Type::F16;
  parakeet_context_params params{};
  parakeet_model model;
  parakeet_vocab vocab;
  // Stays null from the no_state init functions; parakeet_free releases whatever it points to.
  parakeet_state* state = nullptr;
  parakeet_mel_cache mel_cache;
  std::vector<float> window;
  // Set only by the file-based init, and only on success.
  std::string path_model;
};

// Reads the model through the loader into the context; false (after a message) on any problem.
bool parakeet_model_load(parakeet_model_loader* loader, parakeet_context& ctx);

// Display text of one piece: special pieces give nothing; each word marker becomes a space, except
// a leading one when `strip` is set.
std::string sentencepiece_piece_to_text(const std::string& piece, bool strip);

extern const char* const PARAKEET_SPM_SPACE;

// ---- inference state ----

struct parakeet_batch {
  int32_t n_tokens = 0;
  std::vector<int32_t> token;
  std::vector<int32_t> i_time;
  std::vector<int32_t> pos;
  std::vector<int32_t> n_seq_id;
  std::vector<int32_t> seq_id_storage;
  std::vector<int32_t*> seq_id;  // one per entry, then a null end marker
  std::vector<int8_t> logits;
};

struct parakeet_sched {
  std::unique_ptr<tensor::Scheduler> sched;
  std::vector<uint8_t> meta;
  std::unique_ptr<tensor::Context> graph_ctx;  // descriptors of the graph built last, in `meta`

  // A fresh descriptor context over the metadata buffer for the next graph.
  tensor::Context& NewGraphContext();
};

struct parakeet_lstm_state_layer {
  tensor::Tensor* h_state = nullptr;
  tensor::Tensor* c_state = nullptr;
};

struct parakeet_segment {
  int64_t t0 = 0;
  int64_t t1 = 0;
  std::string text;
  std::vector<parakeet_token_data> tokens;
};

struct parakeet_state {
  int64_t t_sample_us = 0;
  int64_t t_encode_us = 0;
  int64_t t_decode_us = 0;
  int64_t t_predict_us = 0;
  int64_t t_predict_build_us = 0;
  int64_t t_predict_alloc_us = 0;
  int64_t t_predict_compute_us = 0;
  int64_t t_mel_us = 0;

  int32_t n_sample = 0;
  int32_t n_encode = 0;
  int32_t n_decode = 0;
  int32_t n_predict = 0;
  int32_t n_fail_p = 0;
  int32_t n_fail_h = 0;

  parakeet_mel mel;
  parakeet_batch batch;
  int32_t n_enc_frames = 0;

  std::vector<std::unique_ptr<tensor::Backend>> backends;

  parakeet_sched sched_encode;
  parakeet_sched sched_decode;

  std::unique_ptr<tensor::Context> enc_out_ctx;
  std::unique_ptr<tensor::Buffer> enc_out_buffer;
  tensor::Tensor* enc_out = nullptr;

  std::unique_ptr<tensor::Context> pred_ctx;
  std::unique_ptr<tensor::Buffer> pred_buffer;
  tensor::Tensor* pred_out = nullptr;

  std::vector<float> inp_mel;
  std::vector<float> logits;

  std::vector<parakeet_segment> result_all;
  std::vector<int32_t> prompt_past;
  std::vector<parakeet_token_data> decoded_tokens;

  int32_t enc_window = 0;    // 0 means n_audio_ctx
  int32_t sched_window = 0;  // what the encode scheduler was reserved for

  std::unique_ptr<tensor::Context> lstm_ctx;
  std::unique_ptr<tensor::Buffer> lstm_buffer;
  std::vector<parakeet_lstm_state_layer> lstm_state;
};

std::vector<tensor::Backend*> parakeet_backend_list(const parakeet_state& state);
// Creates the scheduler over the backends and reserves it with the builder's graph.
bool parakeet_sched_graph_init(parakeet_sched& sched, const std::vector<tensor::Backend*>& backends,
                               const std::function<tensor::Graph*()>& get_graph);
size_t parakeet_sched_size(const parakeet_sched& sched);
bool ggml_graph_compute_helper(tensor::Scheduler* sched, tensor::Graph* graph, int n_threads);
bool parakeet_enc_state_init(parakeet_state& state, tensor::Backend* backend, int64_t width, int64_t frames);

// Graph builders and the encode and decode passes.
tensor::Graph* parakeet_build_graph_encode(parakeet_context& ctx, parakeet_state& state);
tensor::Graph* parakeet_build_graph_prediction(parakeet_context& ctx, parakeet_state& state);
bool parakeet_ensure_encode_sched(parakeet_context& ctx, parakeet_state& state, int window);
bool parakeet_encode_internal(parakeet_context& ctx, parakeet_state& state, int mel_offset, int n_threads,
                              parakeet_abort_callback abort_callback, void* abort_callback_data);
bool parakeet_decode(parakeet_context& ctx, parakeet_state& state, parakeet_batch& batch,
                     const parakeet_full_params& params);
void refine_timestamps_tdt(const parakeet_vocab& vocab, std::vector<parakeet_token_data>& tokens);
