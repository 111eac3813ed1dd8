// Parameter records, context creation and release, logging, version, system information and the
// model getters.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "parakeet/parakeet_internal.h"

// ---- tables ----

const std::map<parakeet_hparam, const char*> PARAKEET_HPARAM_NAMES = {
    {PARAKEET_HPARAM_N_VOCAB, "n_vocab"},
    {PARAKEET_HPARAM_N_AUDIO_CTX, "n_audio_ctx"},
    {PARAKEET_HPARAM_N_AUDIO_STATE, "n_audio_state"},
    {PARAKEET_HPARAM_N_AUDIO_HEAD, "n_audio_head"},
    {PARAKEET_HPARAM_N_AUDIO_LAYER, "n_audio_layer"},
    {PARAKEET_HPARAM_N_MELS, "n_mels"},
    {PARAKEET_HPARAM_N_FFT, "n_fft"},
    {PARAKEET_HPARAM_SUBSAMPLING_FACTOR, "subsampling_factor"},
    {PARAKEET_HPARAM_N_SUBSAMPLING_CHANNELS, "n_subsampling_channels"},
    {PARAKEET_HPARAM_N_CONV_KERNEL, "n_conv_kernel"},
    {PARAKEET_HPARAM_N_PRED_DIM, "n_pred_dim"},
    {PARAKEET_HPARAM_N_PRED_LAYERS, "n_pred_layers"},
    {PARAKEET_HPARAM_N_TDT_DURATIONS, "n_tdt_durations"},
    {PARAKEET_HPARAM_N_MAX_TOKENS, "n_max_tokens"},
};

// Values keyed by the same enum as PARAKEET_HPARAM_NAMES. They match the in-struct defaults of
// parakeet_hparams except for n_audio_ctx, which is 5000 here and 0 in the struct.
const std::map<parakeet_hparam, int32_t> PARAKEET_HPARAM_MODEL_VALUES = {
    {PARAKEET_HPARAM_N_VOCAB, 8192},
    {PARAKEET_HPARAM_N_AUDIO_CTX, 5000},
    {PARAKEET_HPARAM_N_AUDIO_STATE, 1024},
    {PARAKEET_HPARAM_N_AUDIO_HEAD, 8},
    {PARAKEET_HPARAM_N_AUDIO_LAYER, 24},
    {PARAKEET_HPARAM_N_MELS, 128},
    {PARAKEET_HPARAM_N_FFT, 512},
    {PARAKEET_HPARAM_SUBSAMPLING_FACTOR, 8},
    {PARAKEET_HPARAM_N_SUBSAMPLING_CHANNELS, 256},
    {PARAKEET_HPARAM_N_CONV_KERNEL, 9},
    {PARAKEET_HPARAM_N_PRED_DIM, 640},
    {PARAKEET_HPARAM_N_PRED_LAYERS, 2},
    {PARAKEET_HPARAM_N_TDT_DURATIONS, 5},
    {PARAKEET_HPARAM_N_MAX_TOKENS, 10},
};

// Names containing %d are per-layer templates. The encoder ones take the encoder layer index, so
// layer 3 gives encoder.layers.3.norm_conv.weight. The three LSTM ones take the LSTM layer as the
// l suffix, so layer 1 gives weight_ih_l1. Every other name identifies a single tensor.
const std::map<parakeet_tensor, const char*> PARAKEET_TENSOR_NAMES = {
    {PARAKEET_TENSOR_PRE_ENCODE_OUT_WEIGHT, "encoder.pre_encode.out.weight"},
    {PARAKEET_TENSOR_PRE_ENCODE_OUT_BIAS, "encoder.pre_encode.out.bias"},
    {PARAKEET_TENSOR_PRE_ENCODE_CONV_0_WEIGHT, "encoder.pre_encode.conv.0.weight"},
    {PARAKEET_TENSOR_PRE_ENCODE_CONV_0_BIAS, "encoder.pre_encode.conv.0.bias"},
    {PARAKEET_TENSOR_PRE_ENCODE_CONV_2_WEIGHT, "encoder.pre_encode.conv.2.weight"},
    {PARAKEET_TENSOR_PRE_ENCODE_CONV_2_BIAS, "encoder.pre_encode.conv.2.bias"},
    {PARAKEET_TENSOR_PRE_ENCODE_CONV_3_WEIGHT, "encoder.pre_encode.conv.3.weight"},
    {PARAKEET_TENSOR_PRE_ENCODE_CONV_3_BIAS, "encoder.pre_encode.conv.3.bias"},
    {PARAKEET_TENSOR_PRE_ENCODE_CONV_5_WEIGHT, "encoder.pre_encode.conv.5.weight"},
    {PARAKEET_TENSOR_PRE_ENCODE_CONV_5_BIAS, "encoder.pre_encode.conv.5.bias"},
    {PARAKEET_TENSOR_PRE_ENCODE_CONV_6_WEIGHT, "encoder.pre_encode.conv.6.weight"},
    {PARAKEET_TENSOR_PRE_ENCODE_CONV_6_BIAS, "encoder.pre_encode.conv.6.bias"},
    {PARAKEET_TENSOR_NORM_FF1_WEIGHT, "encoder.layers.%d.norm_feed_forward1.weight"},
    {PARAKEET_TENSOR_NORM_FF1_BIAS, "encoder.layers.%d.norm_feed_forward1.bias"},
    {PARAKEET_TENSOR_FF1_LINEAR1_WEIGHT, "encoder.layers.%d.feed_forward1.linear1.weight"},
    {PARAKEET_TENSOR_FF1_LINEAR2_WEIGHT, "encoder.layers.%d.feed_forward1.linear2.weight"},
    {PARAKEET_TENSOR_NORM_CONV_WEIGHT, "encoder.layers.%d.norm_conv.weight"},
    {PARAKEET_TENSOR_NORM_CONV_BIAS, "encoder.layers.%d.norm_conv.bias"},
    {PARAKEET_TENSOR_CONV_PW1_WEIGHT, "encoder.layers.%d.conv.pointwise_conv1.weight"},
    {PARAKEET_TENSOR_CONV_DW_WEIGHT, "encoder.layers.%d.conv.depthwise_conv.weight"},
    {PARAKEET_TENSOR_CONV_BN_WEIGHT, "encoder.layers.%d.conv.batch_norm.weight"},
    {PARAKEET_TENSOR_CONV_BN_BIAS, "encoder.layers.%d.conv.batch_norm.bias"},
    {PARAKEET_TENSOR_CONV_BN_RUNNING_MEAN, "encoder.layers.%d.conv.batch_norm.running_mean"},
    {PARAKEET_TENSOR_CONV_BN_RUNNING_VAR, "encoder.layers.%d.conv.batch_norm.running_var"},
    {PARAKEET_TENSOR_CONV_BN_NUM_BATCHES, "encoder.layers.%d.conv.batch_norm.num_batches_tracked"},
    {PARAKEET_TENSOR_CONV_PW2_WEIGHT, "encoder.layers.%d.conv.pointwise_conv2.weight"},
    {PARAKEET_TENSOR_NORM_ATTN_WEIGHT, "encoder.layers.%d.norm_self_att.weight"},
    {PARAKEET_TENSOR_NORM_ATTN_BIAS, "encoder.layers.%d.norm_self_att.bias"},
    {PARAKEET_TENSOR_ATTN_POS_BIAS_U, "encoder.layers.%d.self_attn.pos_bias_u"},
    {PARAKEET_TENSOR_ATTN_POS_BIAS_V, "encoder.layers.%d.self_attn.pos_bias_v"},
    {PARAKEET_TENSOR_ATTN_Q_WEIGHT, "encoder.layers.%d.self_attn.linear_q.weight"},
    {PARAKEET_TENSOR_ATTN_K_WEIGHT, "encoder.layers.%d.self_attn.linear_k.weight"},
    {PARAKEET_TENSOR_ATTN_V_WEIGHT, "encoder.layers.%d.self_attn.linear_v.weight"},
    {PARAKEET_TENSOR_ATTN_OUT_WEIGHT, "encoder.layers.%d.self_attn.linear_out.weight"},
    {PARAKEET_TENSOR_ATTN_POS_WEIGHT, "encoder.layers.%d.self_attn.linear_pos.weight"},
    {PARAKEET_TENSOR_NORM_FF2_WEIGHT, "encoder.layers.%d.norm_feed_forward2.weight"},
    {PARAKEET_TENSOR_NORM_FF2_BIAS, "encoder.layers.%d.norm_feed_forward2.bias"},
    {PARAKEET_TENSOR_FF2_LINEAR1_WEIGHT, "encoder.layers.%d.feed_forward2.linear1.weight"},
    {PARAKEET_TENSOR_FF2_LINEAR2_WEIGHT, "encoder.layers.%d.feed_forward2.linear2.weight"},
    {PARAKEET_TENSOR_NORM_OUT_WEIGHT, "encoder.layers.%d.norm_out.weight"},
    {PARAKEET_TENSOR_NORM_OUT_BIAS, "encoder.layers.%d.norm_out.bias"},
    {PARAKEET_TENSOR_PRED_EMBED_WEIGHT, "decoder.prediction.embed.weight"},
    {PARAKEET_TENSOR_LSTM_WEIGHT_IH, "decoder.prediction.dec_rnn.lstm.weight_ih_l%d"},
    {PARAKEET_TENSOR_LSTM_WEIGHT_HH, "decoder.prediction.dec_rnn.lstm.weight_hh_l%d"},
    {PARAKEET_TENSOR_LSTM_BIAS_H, "decoder.prediction.dec_rnn.lstm.bias_h_l%d"},
    {PARAKEET_TENSOR_JOINT_PRED_WEIGHT, "joint.pred.weight"},
    {PARAKEET_TENSOR_JOINT_PRED_BIAS, "joint.pred.bias"},
    {PARAKEET_TENSOR_JOINT_ENC_WEIGHT, "joint.enc.weight"},
    {PARAKEET_TENSOR_JOINT_ENC_BIAS, "joint.enc.bias"},
    {PARAKEET_TENSOR_JOINT_NET_WEIGHT, "joint.joint_net.2.weight"},
    {PARAKEET_TENSOR_JOINT_NET_BIAS, "joint.joint_net.2.bias"},
};

// An immediately invoked lambda builds this once during static initialisation. It pairs enum value
// i with ops[i], so the array below must follow the exact enum order of parakeet_tensor. Inserting
// a tensor kind anywhere but the end shifts every later pairing.
const std::map<parakeet_tensor, tensor::Op> PARAKEET_TENSOR_INFO = [] {
  using tensor::Op;
  std::map<parakeet_tensor, Op> info;
  // The array is sized by PARAKEET_TENSOR_COUNT, so a shorter initialiser still compiles and
  // value-initialises the tail instead of failing. The range comments give the enum indices each
  // row covers. For example, 24 is CONV_BN_NUM_BATCHES with Op::None and 41 is PRED_EMBED_WEIGHT
  // with Op::GetRows.
  const Op ops[PARAKEET_TENSOR_COUNT] = {
      Op::MulMat, Op::Add, Op::Im2Col, Op::Add, Op::Im2Col, Op::Add, Op::Im2Col, Op::Add, Op::Im2Col, Op::Add,
      Op::Im2Col, Op::Add,                                                  // 0-11
      Op::Mul, Op::Add, Op::MulMat, Op::MulMat, Op::Mul, Op::Add, Op::Im2Col, Op::Im2Col,  // 12-19
      Op::Mul, Op::Add, Op::Sub, Op::Div, Op::None, Op::Im2Col, Op::Mul, Op::Add,       // 20-27
      Op::Add, Op::Add, Op::MulMat, Op::MulMat, Op::MulMat, Op::MulMat, Op::MulMat,      // 28-34
      Op::Mul, Op::Add, Op::MulMat, Op::MulMat, Op::Mul, Op::Add,                        // 35-40
      Op::GetRows, Op::MulMat, Op::MulMat, Op::Add, Op::MulMat, Op::Add, Op::MulMat, Op::Add,  // 41-48
      Op::MulMat, Op::Add,                                                               // 49-50
  };
  // The cast is sound because the enum values run from 0 to COUNT - 1 without gaps.
  for (int i = 0; i < PARAKEET_TENSOR_COUNT; ++i) info[static_cast<parakeet_tensor>(i)] = ops[i];
  return info;
}();

// ---- logging ----

namespace {

// Used whenever no callback is installed. It discards Debug messages, writes every other level to
// stderr, and flushes after each message.
void parakeet_log_callback_default(tensor::LogLevel level, const char* text, void*) {
  if (level == tensor::LogLevel::Debug) return;
  std::fputs(text, stderr);
  std::fflush(stderr);
}

// Process-wide sink shared by every context. parakeet_log_set replaces both values, and there is
// no per-context override.
parakeet_log_callback g_log_callback = parakeet_log_callback_default;
void* g_log_user_data = nullptr;

}  // namespace

// Formats through tensor::LogFormatted with the callback and user data current at call time. A
// callback swapped in mid-run takes effect from the next message.
void parakeet_log_internal(tensor::LogLevel level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  tensor::LogFormatted(g_log_callback, g_log_user_data, level, format, ap);
  va_end(ap);
}

// A null callback restores the stderr default for this module's own messages. The tensor layer,
// however, receives the arguments exactly as passed. parakeet_log_set_tensor can later hand it the
// resolved pair instead.
void parakeet_log_set(parakeet_log_callback log_callback, void* user_data) {
  g_log_callback = log_callback ? log_callback : parakeet_log_callback_default;
  g_log_user_data = user_data;
  tensor::LogSet(log_callback, user_data);
}

// Re-syncs the tensor layer with the stored pair. The stored callback is never null, since it
// starts as the default and parakeet_log_set never stores null.
void parakeet_log_set_tensor() { tensor::LogSet(g_log_callback, g_log_user_data); }

const char* parakeet_version() { return "1.9.5-dev"; }

// Rebuilds one static string on each call and returns its buffer, so the pointer is valid only
// until the next call. Each registry that exposes ggml_backend_get_features appends its name and
// "key = value | " entries. Registries without it are skipped entirely. One registry X with
// features a = 1 and b = 0 gives "PARAKEET : X : a = 1 | b = 0 | ".
const char* parakeet_print_system_info() {
  static std::string s;
  s = "PARAKEET : ";
  for (size_t i = 0; i < tensor::RegistryCount(); ++i) {
    tensor::Registry* reg = tensor::RegistryGet(i);
    auto get_features = reinterpret_cast<tensor::GetFeaturesProc>(reg->GetProcAddress("ggml_backend_get_features"));
    if (!get_features) continue;
    s += reg->Name();
    s += " : ";
    // The feature list ends at the first entry with a null name. A null list adds no entries, but
    // the registry name and " : " are still appended.
    for (const tensor::Feature* f = get_features(reg); f && f->name; ++f) {
      s += f->name;
      s += " = ";
      s += f->value;
      s += " | ";
    }
  }
  return s.c_str();
}

// ---- parameters ----

parakeet_context_params parakeet_context_default_params() {
  // Value-initialisation zeroes every field before the two defaults are set.
  parakeet_context_params p{};
  p.use_gpu = true;
  p.gpu_device = 0;
  return p;
}

// Heap copy for callers that cannot hold the record by value. Release it with
// parakeet_free_context_params.
parakeet_context_params* parakeet_context_default_params_by_ref() {
  return new parakeet_context_params(parakeet_context_default_params());
}

void parakeet_free_context_params(parakeet_context_params* params) { delete params; }

// The strategy argument is ignored, and value-initialisation leaves every callback and user-data
// pointer null. The thread count is the hardware concurrency capped at 4, with an unknown count
// (reported as 0) treated as 1. So 16 cores give 4, 2 give 2, and 0 gives 1.
parakeet_full_params parakeet_full_default_params(int32_t) {
  parakeet_full_params p{};
  const unsigned hw = std::thread::hardware_concurrency();
  p.n_threads = static_cast<int32_t>(std::min<unsigned>(4, hw > 0 ? hw : 1));
  p.reset_decoder = true;
  p.n_mel_frames = 0;
  return p;
}

// Heap copy, released with parakeet_free_params. The strategy is forwarded only to the parameter
// that ignores it.
parakeet_full_params* parakeet_full_default_params_by_ref(int32_t strategy) {
  return new parakeet_full_params(parakeet_full_default_params(strategy));
}

void parakeet_free_params(parakeet_full_params* params) { delete params; }

// ---- mel cache ----

void parakeet_mel_cache::init(int n) {
  // Fills all three tables for theta = 2πi/n over i in [0, n). The Hann window divides by n rather
  // than n - 1, so it is periodic: it starts at 0 and reaches 1 at i = n/2. With n = 512, i = 128
  // gives theta = π/2, cos 0, sin 1 and window 0.5. n = 0 leaves every table empty.
  n_fft = n;
  cos_vals.resize(static_cast<size_t>(n));
  sin_vals.resize(static_cast<size_t>(n));
  hann_window.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double theta = 2.0 * M_PI * i / n;
    cos_vals[static_cast<size_t>(i)] = static_cast<float>(std::cos(theta));
    sin_vals[static_cast<size_t>(i)] = static_cast<float>(std::sin(theta));
    hann_window[static_cast<size_t>(i)] = static_cast<float>(0.5 * (1.0 - std::cos(theta)));
  }
}

// ---- creation and release ----

namespace {

// Loader context for a stdio file. It lives on the stack of
// parakeet_init_from_file_with_params_no_state, so the loader built over it is valid only during
// that call.
struct FileSource {
  std::FILE* file;
};

// Loader context over caller memory. offset counts the bytes already handed out and never exceeds
// size.
struct BufferSource {
  const char* data;
  size_t size;
  size_t offset;
};

}  // namespace

// The clock is initialised before the first TimeUs reading. A null loader returns null at once,
// without calling close. Otherwise the loader is closed exactly once, right after loading, whether
// the load succeeded, returned false or threw. Exceptions are logged and treated as failure. A
// failed load frees the partial context. The caller therefore gets either null or a context with
// its model loaded, its mel cache built and no state attached.
parakeet_context* parakeet_init_with_params_no_state(parakeet_model_loader* loader, parakeet_context_params params) {
  tensor::TimeInit();
  const char* const fn = "parakeet_init_with_params_no_state";
  if (loader == nullptr) return nullptr;
  PARAKEET_LOG_INFO("%s: use gpu    = %d\n", fn, params.use_gpu);
  PARAKEET_LOG_INFO("%s: gpu_device = %d\n", fn, params.gpu_device);
  PARAKEET_LOG_INFO("%s: devices    = %zu\n", fn, tensor::DeviceCount());
  PARAKEET_LOG_INFO("%s: backends   = %zu\n", fn, tensor::RegistryCount());

  auto* ctx = new parakeet_context();
  ctx->t_start_us = tensor::TimeUs();
  ctx->params = params;

  bool ok = false;
  try {
    ok = parakeet_model_load(loader, *ctx);
  } catch (const std::exception& e) {
    PARAKEET_LOG_ERROR("%s: exception during model load: %s\n", fn, e.what());
  } catch (...) {
    PARAKEET_LOG_ERROR("%s: unknown exception during model load\n", fn);
  }
  // Closing before the ok check means the file path releases its FILE only through loader.close,
  // on both outcomes.
  loader->close(loader->context);
  if (!ok) {
    PARAKEET_LOG_ERROR("%s: failed to load model\n", fn);
    parakeet_free(ctx);
    return nullptr;
  }
  // The mel cache is built only after a successful load, because n_fft comes from the loaded
  // hyperparameters.
  ctx->mel_cache.init(ctx->model.hparams.n_fft);
  PARAKEET_LOG_INFO("%s: initialized mel cache with n_fft = %d\n", fn, ctx->model.hparams.n_fft);
  return ctx;
}

parakeet_context* parakeet_init_from_file_with_params_no_state(const char* path, parakeet_context_params params) {
  const char* const fn = "parakeet_init_from_file_with_params_no_state";
  PARAKEET_LOG_INFO("%s: loading model from '%s'\n", fn, path);
  // Opened without waiting (a FIFO or a device could block the open for good), and read only
  // when it is a regular file.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    PARAKEET_LOG_ERROR("%s: failed to open '%s'\n", fn, path);
    return nullptr;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    PARAKEET_LOG_ERROR("%s: '%s' is not a regular file\n", fn, path);
    ::close(fd);
    return nullptr;
  }
  // Clears O_NONBLOCK so that fread behaves as on a normal blocking file. If reading the flags,
  // clearing them or fdopen fails, file stays null and the descriptor is closed here. Only a
  // successful fdopen hands ownership of the descriptor to the FILE.
  const int flags = ::fcntl(fd, F_GETFL);
  std::FILE* file = flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? ::fdopen(fd, "rb") : nullptr;
  if (!file) {
    PARAKEET_LOG_ERROR("%s: failed to open '%s'\n", fn, path);
    ::close(fd);
    return nullptr;
  }
  // From here on, loader.close inside parakeet_init_with_params_no_state closes the FILE, on
  // success and failure alike. This function therefore never calls fclose itself.
  FileSource source{file};
  parakeet_model_loader loader{};
  loader.context = &source;
  loader.read = [](void* c, void* out, size_t n) -> size_t {
    return std::fread(out, 1, n, static_cast<FileSource*>(c)->file);
  };
  loader.eof = [](void* c) -> bool { return std::feof(static_cast<FileSource*>(c)->file) != 0; };
  loader.close = [](void* c) { std::fclose(static_cast<FileSource*>(c)->file); };
  parakeet_context* ctx = parakeet_init_with_params_no_state(&loader, params);
  // Only a file-loaded context records its path. Contexts built from a buffer or a custom loader
  // keep path_model empty.
  if (ctx) ctx->path_model = path;
  return ctx;
}

// The buffer is read through the loader during this call only. close does nothing, so freeing the
// buffer stays with the caller.
parakeet_context* parakeet_init_from_buffer_with_params_no_state(void* buffer, size_t buffer_size,
                                                                 parakeet_context_params params) {
  PARAKEET_LOG_INFO("%s: loading model from buffer\n", "parakeet_init_from_buffer_with_params_no_state");
  BufferSource source{static_cast<const char*>(buffer), buffer_size, 0};
  parakeet_model_loader loader{};
  loader.context = &source;
  loader.read = [](void* c, void* out, size_t n) -> size_t {
    auto* s = static_cast<BufferSource*>(c);
    // take is clamped to the bytes left. A read past the end returns a short count, and 0 once
    // offset reaches size, so offset never passes size. For example, size 10, offset 8 and n 4
    // give take 2 and leave offset at 10.
    const size_t take = std::min(n, s->size - s->offset);
    // An empty buffer may have no address at all.
    if (take > 0) std::memcpy(out, s->data + s->offset, take);
    s->offset += take;
    return take;
  };
  loader.eof = [](void* c) -> bool {
    auto* s = static_cast<BufferSource*>(c);
    return s->offset >= s->size;
  };
  loader.close = [](void*) {};
  return parakeet_init_with_params_no_state(&loader, params);
}

// A null ctx is a no-op. The context's state pointer is released along with it, so a state
// obtained from the context must not be used or freed again afterwards.
void parakeet_free(parakeet_context* ctx) {
  if (ctx == nullptr) return;
  // Buffers before the descriptor contexts that point into them.
  ctx->model.buffers.clear();
  ctx->model.ctxs.clear();
  parakeet_free_state(ctx->state);
  ctx->state = nullptr;
  ctx->model.ctxs.clear();
  delete ctx;
}

// ---- model information ----

int parakeet_model_n_vocab(parakeet_context* ctx) { return ctx->model.hparams.n_vocab; }
// None of these getters checks ctx for null.
int parakeet_model_n_audio_ctx(parakeet_context* ctx) { return ctx->model.hparams.n_audio_ctx; }
int parakeet_model_n_audio_state(parakeet_context* ctx) { return ctx->model.hparams.n_audio_state; }
int parakeet_model_n_audio_head(parakeet_context* ctx) { return ctx->model.hparams.n_audio_head; }
int parakeet_model_n_audio_layer(parakeet_context* ctx) { return ctx->model.hparams.n_audio_layer; }
int parakeet_model_n_mels(parakeet_context* ctx) { return ctx->model.hparams.n_mels; }
// Reports the stored ftype modulo 1000, so a stored 2001 reports 1 and a stored 1 also reports 1.
int parakeet_model_ftype(parakeet_context* ctx) { return ctx->model.hparams.ftype % 1000; }
// Reads the vocabulary's own count, which is a separate field from hparams.n_vocab. It can
// therefore differ from parakeet_model_n_vocab.
int parakeet_n_vocab(parakeet_context* ctx) { return ctx->vocab.n_vocab; }
// Returns the same field as parakeet_model_n_audio_ctx.
int parakeet_n_audio_ctx(parakeet_context* ctx) { return ctx->model.hparams.n_audio_ctx; }
