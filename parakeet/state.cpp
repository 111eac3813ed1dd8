// Inference states: the backends, the two schedulers with their reserved compute buffers, the
// encoder output, LSTM and prediction tensors, and the helper every graph computation goes through.
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "parakeet/parakeet_internal.h"

namespace {

// Maximum node count for each scheduler and its graphs; it also sizes the graph metadata buffer.
constexpr size_t kSchedNodes = 8192;
constexpr double kMiB = 1024.0 * 1024.0;

// gpu_device counts only Gpu and IntegratedGpu devices. With devices [Accelerator, Gpu,
// IntegratedGpu], gpu_device 1 selects device index 2. The result is null when use_gpu is off, no
// device matches, or backend init fails (the failure is logged).
std::unique_ptr<tensor::Backend> parakeet_backend_init_gpu(const parakeet_context_params& params) {
  const char* const fn = "parakeet_backend_init_gpu";
  tensor::Device* dev = nullptr;
  if (params.use_gpu && tensor::DeviceCount() > 0) {
    int cnt = 0;
    for (size_t i = 0; i < tensor::DeviceCount(); ++i) {
      tensor::Device* d = tensor::DeviceGet(i);
      const auto type = d->GetType();
      PARAKEET_LOG_INFO("%s: device %zu: %s (type: %d)\n", fn, i, d->Name(), static_cast<int>(type));
      if (type == tensor::DeviceType::Gpu || type == tensor::DeviceType::IntegratedGpu) {
        PARAKEET_LOG_INFO("%s: found GPU device %zu: %s (type: %d, cnt: %d)\n", fn, i, d->Name(),
                          static_cast<int>(type), cnt);
        if (cnt == params.gpu_device) {
          dev = d;
          break;
        }
        ++cnt;
      }
    }
  }
  if (dev == nullptr) {
    PARAKEET_LOG_INFO("%s: no GPU found\n", fn);
    return nullptr;
  }
  PARAKEET_LOG_INFO("%s: using %s backend\n", fn, dev->Name());
  std::unique_ptr<tensor::Backend> backend = dev->InitBackend();
  if (!backend) PARAKEET_LOG_ERROR("%s: failed to initialize %s backend\n", fn, dev->Name());
  return backend;
}

// Backends are ordered GPU first, then each accelerator that initialises, then CPU last.
// parakeet_init_state places the state tensors on the front one. Only a CPU failure is fatal, and
// it throws.
void parakeet_backends_init(const parakeet_context_params& params, parakeet_state& state) {
  if (auto gpu = parakeet_backend_init_gpu(params)) state.backends.push_back(std::move(gpu));
  const char* const fn = "parakeet_backend_init";
  for (size_t i = 0; i < tensor::DeviceCount(); ++i) {
    tensor::Device* d = tensor::DeviceGet(i);
    if (d->GetType() != tensor::DeviceType::Accelerator) continue;
    PARAKEET_LOG_INFO("%s: using %s backend\n", fn, d->Name());
    std::unique_ptr<tensor::Backend> b = d->InitBackend();
    if (!b) {
      PARAKEET_LOG_ERROR("%s: failed to initialize %s backend\n", fn, d->Name());
      continue;
    }
    state.backends.push_back(std::move(b));
  }
  std::unique_ptr<tensor::Backend> cpu = tensor::CpuBackendInit();
  if (!cpu) throw std::runtime_error("failed to initialize CPU backend");
  state.backends.push_back(std::move(cpu));
}

// One zeroed F32 tensor (ne0 x ne1) in its own context and buffer on the backend; null after a
// message naming `what`.
tensor::Tensor* single_tensor_init(std::unique_ptr<tensor::Context>& ctx, std::unique_ptr<tensor::Buffer>& buffer,
                                   tensor::Backend* backend, int64_t ne0, int64_t ne1, const char* fn, const char* what) {
  // The old buffer is released before the context whose tensors it backs is replaced.
  buffer.reset();
  // The context holds metadata for this one tensor only; its data lives in `buffer`.
  ctx = std::make_unique<tensor::Context>(tensor::TensorOverhead());
  tensor::Tensor* t = ctx->NewTensor2d(tensor::Type::F32, ne0, ne1);
  if (t == nullptr) {
    PARAKEET_LOG_ERROR("%s: failed to allocate memory for %s tensor context\n", fn, what);
    return nullptr;
  }
  tensor::SetName(t, what);
  buffer = tensor::AllocContextTensors(*ctx, backend->GetDevice()->DefaultBufferType());
  if (!buffer) {
    PARAKEET_LOG_ERROR("%s: failed to allocate memory for %s tensor\n", fn, what);
    return nullptr;
  }
  // Zeroed so the tensor starts as all zeros rather than leftover memory.
  buffer->Clear(0);
  return t;
}

bool parakeet_pred_state_init(parakeet_state& state, tensor::Backend* backend, int64_t n) {
  state.pred_out = single_tensor_init(state.pred_ctx, state.pred_buffer, backend, n, 1, "parakeet_pred_state_init", "pred");
  return state.pred_out != nullptr;
}

bool parakeet_lstm_state_init(parakeet_state& state, tensor::Backend* backend, int n_layers, int64_t n) {
  const char* const fn = "parakeet_lstm_state_init";
  // Room for two tensors per layer plus a small margin. lstm_state is resized to n_layers fresh
  // entries.
  state.lstm_ctx = std::make_unique<tensor::Context>(tensor::TensorOverhead() * 2 * static_cast<size_t>(n_layers) + 64);
  state.lstm_state.assign(static_cast<size_t>(n_layers), {});
  for (int i = 0; i < n_layers; ++i) {
    auto& layer = state.lstm_state[static_cast<size_t>(i)];
    layer.h_state = state.lstm_ctx->NewTensor1d(tensor::Type::F32, n);
    layer.c_state = state.lstm_ctx->NewTensor1d(tensor::Type::F32, n);
    if (!layer.h_state || !layer.c_state) {
      PARAKEET_LOG_ERROR("%s: failed to allocate memory for the lstm states context\n", fn);
      return false;
    }
    tensor::FormatName(layer.h_state, "lstm_h_%d", i);
    tensor::FormatName(layer.c_state, "lstm_c_%d", i);
  }
  // All layers' h and c tensors share one buffer. Clearing it, as reset_decoder_state does, zeroes
  // every layer at once.
  state.lstm_buffer = tensor::AllocContextTensors(*state.lstm_ctx, backend->GetDevice()->DefaultBufferType());
  if (!state.lstm_buffer) {
    PARAKEET_LOG_ERROR("%s: failed to allocate memory for the lstm states\n", fn);
    return false;
  }
  state.lstm_buffer->Clear(0);
  return true;
}

// Every array gets n entries. seq_id has one more, left null, and each seq_id[i] points into
// seq_id_storage, so these pointers break if seq_id_storage is resized anywhere except here.
void parakeet_batch_init(parakeet_batch& batch, int n) {
  const auto count = static_cast<size_t>(n);
  batch.n_tokens = 0;
  batch.token.assign(count, 0);
  batch.i_time.assign(count, 0);
  batch.pos.assign(count, 0);
  batch.n_seq_id.assign(count, 0);
  batch.seq_id_storage.assign(count, 0);
  batch.seq_id.assign(count + 1, nullptr);
  for (size_t i = 0; i < count; ++i) batch.seq_id[i] = &batch.seq_id_storage[i];
  batch.logits.assign(count, 0);
}

}  // namespace

tensor::Context& parakeet_sched::NewGraphContext() {
  graph_ctx.reset();
  // The previous graph context is dropped first. The new one is built over the preallocated `meta`
  // bytes, so any tensors from an earlier graph are gone.
  graph_ctx = std::make_unique<tensor::Context>(meta.size(), meta.data());
  return *graph_ctx;
}

std::vector<tensor::Backend*> parakeet_backend_list(const parakeet_state& state) {
  std::vector<tensor::Backend*> list;
  // The pointers are non-owning; state.backends keeps ownership and must outlive the list.
  for (const auto& b : state.backends) list.push_back(b.get());
  return list;
}

bool parakeet_sched_graph_init(parakeet_sched& sched, const std::vector<tensor::Backend*>& backends,
                               const std::function<tensor::Graph*()>& get_graph) {
  const char* const fn = "parakeet_sched_graph_init";
  sched.graph_ctx.reset();
  sched.sched = tensor::Scheduler::Create(backends, kSchedNodes);
  if (!sched.sched) {
    PARAKEET_LOG_ERROR("%s: failed to create scheduler\n", fn);
    return false;
  }
  // Sized before get_graph runs, since NewGraphContext builds its context over this memory.
  sched.meta.resize(tensor::TensorOverhead() * kSchedNodes + tensor::GraphOverhead(kSchedNodes));
  tensor::Graph* g = get_graph();
  // Allocating the sample graph reserves the compute buffers. On failure the scheduler and graph
  // context are dropped, so parakeet_sched_size reports only the metadata.
  if (g == nullptr || !sched.sched->AllocGraph(g)) {
    PARAKEET_LOG_ERROR("%s: failed to allocate the compute buffer\n", fn);
    sched.graph_ctx.reset();
    sched.sched.reset();
    return false;
  }
  sched.sched->Reset();
  return true;
}

size_t parakeet_sched_size(const parakeet_sched& sched) {
  size_t size = sched.meta.size();
  if (!sched.sched) return size;
  // The total is metadata plus each backend's compute buffer.
  for (size_t i = 0; i < sched.sched->BackendCount(); ++i) size += sched.sched->BufferSize(sched.sched->GetBackend(i));
  return size;
}

bool ggml_graph_compute_helper(tensor::Scheduler* sched, tensor::Graph* graph, int n_threads) {
  // The thread count is applied to every backend whose registry exposes the setter; backends
  // without it keep their own setting.
  for (size_t i = 0; i < sched->BackendCount(); ++i) {
    tensor::Backend* backend = sched->GetBackend(i);
    tensor::Registry* reg = backend->GetDevice()->GetRegistry();
    auto set_threads =
        reg ? reinterpret_cast<tensor::SetThreadsProc>(reg->GetProcAddress("ggml_backend_set_n_threads")) : nullptr;
    if (set_threads) set_threads(backend, n_threads);
  }
  const bool ok = sched->Compute(graph);
  // Reset runs whether or not Compute succeeded, so the next graph can be scheduled.
  sched->Reset();
  return ok;
}

bool parakeet_enc_state_init(parakeet_state& state, tensor::Backend* backend, int64_t width, int64_t frames) {
  state.enc_out = nullptr;
  // The encoder output is width × frames F32, zeroed; it is null on failure.
  state.enc_out = single_tensor_init(state.enc_out_ctx, state.enc_out_buffer, backend, width, frames,
                                     "parakeet_enc_state_init", "enc_out");
  return state.enc_out != nullptr;
}

void parakeet_free_state(parakeet_state* state) {
  if (state == nullptr) return;
  // Buffers and schedulers, each graph context before its scheduler, are released before the
  // backends they were allocated on. A null state is ignored.
  state->enc_out_buffer.reset();
  state->lstm_buffer.reset();
  state->pred_buffer.reset();
  state->batch = parakeet_batch{};
  state->sched_encode.graph_ctx.reset();
  state->sched_encode.sched.reset();
  state->sched_decode.graph_ctx.reset();
  state->sched_decode.sched.reset();
  state->backends.clear();
  delete state;
}

parakeet_state* parakeet_init_state(parakeet_context* ctx) {
  const char* const fn = "parakeet_init_state";
  parakeet_log_set_tensor();
  auto* state = new parakeet_state();
  try {
    // Backend failure means the CPU backend did not start. The state is deleted and the exception
    // rethrown; with_default_state then frees the context.
    parakeet_backends_init(ctx->params, *state);
  } catch (...) {
    delete state;
    throw;
  }
  const parakeet_hparams& hp = ctx->model.hparams;
  // The preferred backend (GPU if found) holds the encoder output, LSTM and prediction tensors.
  tensor::Backend* first = state->backends.front().get();

  // Capacity is reserved for n_audio_ctx × n_vocab logits; the vector itself stays empty.
  state->logits.reserve(static_cast<size_t>(hp.n_audio_ctx) * static_cast<size_t>(hp.n_vocab));
  parakeet_batch_init(state->batch, hp.n_audio_ctx);

  // Rounds up, with the factor clamped to at least 1. For example, 1000 frames with factor 8 gives
  // 125, and 1001 gives 126.
  const int64_t frames = (hp.n_audio_ctx + hp.subsampling_factor - 1) / std::max(1, hp.subsampling_factor);
  if (!parakeet_enc_state_init(*state, first, hp.n_audio_state, frames)) {
    PARAKEET_LOG_ERROR("%s: parakeet_enc_state_init() failed\n", fn);
    parakeet_free_state(state);
    return nullptr;
  }
  PARAKEET_LOG_INFO("%s: enc_out state: %7.2f MB (meta) + %7.2f MB (data)\n", fn,
                    static_cast<double>(state->enc_out_ctx->Size()) / kMiB,
                    static_cast<double>(state->enc_out_buffer->Size()) / kMiB);

  // The encode scheduler is reserved for the largest window. enc_window is then set back to 0, so
  // each chunk or full call sets its own window.
  if (!parakeet_ensure_encode_sched(*ctx, *state, hp.n_audio_ctx)) {
    PARAKEET_LOG_ERROR("%s: failed to init encode allocator\n", fn);
    parakeet_free_state(state);
    return nullptr;
  }
  state->enc_window = 0;

  if (!parakeet_lstm_state_init(*state, first, hp.n_pred_layers, hp.n_pred_dim)) {
    PARAKEET_LOG_ERROR("%s: parakeet_lstm_states_init () failed\n", fn);
    parakeet_free_state(state);
    return nullptr;
  }
  PARAKEET_LOG_INFO("%s: lstm state: %7.2f MB (meta) + %7.2f MB (data)\n", fn,
                    static_cast<double>(state->lstm_ctx->Size()) / kMiB,
                    static_cast<double>(state->lstm_buffer->Size()) / kMiB);

  if (!parakeet_pred_state_init(*state, first, hp.n_pred_dim)) {
    PARAKEET_LOG_ERROR("%s: parakeet_pred_state_init() failed\n", fn);
    parakeet_free_state(state);
    return nullptr;
  }
  PARAKEET_LOG_INFO("%s: pred state: %7.2f MB (meta) + %7.2f MB (data)\n", fn,
                    static_cast<double>(state->pred_ctx->Size()) / kMiB,
                    static_cast<double>(state->pred_buffer->Size()) / kMiB);

  PARAKEET_LOG_INFO("%s: compute buffer (encode) = %7.2f MB\n", fn,
                    static_cast<double>(parakeet_sched_size(state->sched_encode)) / 1e6);

  // The decoder's graphs, reserved for a batch of n_audio_ctx tokens ending in the logits entry.
  parakeet_batch& batch = state->batch;
  // The batch is filled to n_audio_ctx tokens, with logits only on the last one, while the
  // prediction graph is built for reservation. Afterwards n_tokens goes back to 0 so no tokens are
  // left pending.
  batch.n_tokens = hp.n_audio_ctx;
  for (int i = 0; i < batch.n_tokens; ++i) {
    batch.token[static_cast<size_t>(i)] = 0;
    batch.pos[static_cast<size_t>(i)] = i;
    batch.n_seq_id[static_cast<size_t>(i)] = 1;
    batch.seq_id_storage[static_cast<size_t>(i)] = 0;
    batch.logits[static_cast<size_t>(i)] = i == batch.n_tokens - 1 ? 1 : 0;
  }
  const bool decode_ok = parakeet_sched_graph_init(state->sched_decode, parakeet_backend_list(*state),
                                                   [&]() { return parakeet_build_graph_prediction(*ctx, *state); });
  batch.n_tokens = 0;
  if (!decode_ok) {
    PARAKEET_LOG_ERROR("%s: failed to init decoder allocator\n", fn);
    parakeet_free_state(state);
    return nullptr;
  }
  PARAKEET_LOG_INFO("%s: compute buffer (decode) = %7.2f MB\n", fn,
                    static_cast<double>(parakeet_sched_size(state->sched_decode)) / 1e6);
  return state;
}
