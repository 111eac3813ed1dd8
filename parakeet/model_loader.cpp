// The model file reader: header, filter bank, window, duration table, vocabulary and one record per
// weight, each checked before use. Weights are declared with their expected shapes on the buffer
// type chosen for them, placed in one buffer per type, then filled from the records.
#include <cinttypes>
#include <cstring>
#include <set>
#include <stdexcept>

#include "parakeet/parakeet_internal.h"

namespace {

// Prefix for every log line written while loading.
const char* const kLoad = "parakeet_model_load";
// The first four bytes, read as a host-order uint32, must equal this value.
constexpr uint32_t kMagic = 0x67676d6c;
// Caps the allocation a corrupted length field can request for one vocabulary piece.
constexpr int kMaxPieceLength = 4096;
// Bounds record name lengths, and sizes the name buffer in Declarer::Declare.
constexpr int kMaxNameLength = 256;

// Reads exactly `n` bytes or reports a short read.
struct Reader {
  // Read returns true for zero bytes without calling the loader, and false on any short read.
  // Values arrive as raw bytes in host layout.
  parakeet_model_loader* loader;
  bool Read(void* dst, size_t n) { return n == 0 || loader->read(loader->context, dst, n) == n; }
  template <typename T>
  bool Value(T& v) {
    return Read(&v, sizeof v);
  }
};

// Always returns false, so callers can write `return EndsEarly(...)`.
bool EndsEarly(const char* section) {
  PARAKEET_LOG_ERROR("%s: model file ends early in %s\n", kLoad, section);
  return false;
}

bool EndsEarlyInTensor(const std::string& name) {
  const std::string section = "tensor '" + name + "'";
  return EndsEarly(section.c_str());
}

// Each listed parameter must be greater than zero and no larger than its standard value. Smaller
// values load with a warning, while zero, negatives or anything above the standard fail. ftype has
// no case in field(), so it is not checked here.
bool ValidateHparams(parakeet_hparams& hp) {
  for (int i = 0; i < PARAKEET_HPARAM_COUNT; ++i) {
    const auto which = static_cast<parakeet_hparam>(i);
    const int32_t value = *hp.field(which);
    const int32_t standard = PARAKEET_HPARAM_MODEL_VALUES.at(which);
    const char* name = PARAKEET_HPARAM_NAMES.at(which);
    if (value <= 0 || value > standard) {
      PARAKEET_LOG_ERROR(
          "%s: invalid Parakeet metadata: %s = %d, expected > 0 and <= %d\n. Unsafe parameter loaded. ",
          "parakeet_validate_hparams", name, value, standard);
      return false;
    }
    if (value < standard) {
      PARAKEET_LOG_WARN(
          "%s: non-standard Parakeet metadata: %s = %d, expected %d\n. Transcription will be affected. ",
          "parakeet_validate_hparams", name, value, standard);
    }
  }
  return true;
}

// A null device is not a GPU. Discrete and integrated GPUs both count.
bool IsGpu(tensor::Device* dev) {
  return dev && (dev->GetType() == tensor::DeviceType::Gpu || dev->GetType() == tensor::DeviceType::IntegratedGpu);
}

// List order is the priority order ChooseBufferType searches: the selected GPU first, then any
// extra CPU buffer types from the CPU registry, and the plain CPU buffer type last.
std::vector<tensor::BufferType*> BufferTypeList(const parakeet_context_params& params) {
  std::vector<tensor::BufferType*> list;
  if (params.use_gpu) {
    int gpu_count = 0;
    for (size_t i = 0; i < tensor::DeviceCount(); ++i) {
      tensor::Device* dev = tensor::DeviceGet(i);
      if (!IsGpu(dev)) continue;
      // Only GPU devices are counted. With devices [CPU, GPU, GPU] and gpu_device 1, the third
      // device is chosen; an index past the last GPU adds nothing.
      if (gpu_count++ == params.gpu_device) {
        if (tensor::BufferType* buft = dev->DefaultBufferType()) list.push_back(buft);
        break;
      }
    }
  }
  if (tensor::Device* cpu = tensor::DeviceByType(tensor::DeviceType::Cpu)) {
    auto get_extra = reinterpret_cast<tensor::GetExtraBuftsProc>(
        cpu->GetRegistry()->GetProcAddress("ggml_backend_dev_get_extra_bufts"));
    if (get_extra) {
      // The extra list is null-terminated.
      for (tensor::BufferType** p = get_extra(cpu); p && *p; ++p) list.push_back(*p);
    }
  }
  // Appended last so the search has a fallback that ChooseBufferType accepts unconditionally.
  list.push_back(tensor::CpuBufferType());
  return list;
}

// Whether the weight's operation can run with the weight in `buft`, tried on a throw-away graph.
bool OpSupported(const parakeet_hparams& hp, tensor::BufferType* buft, tensor::Op op, const tensor::Tensor* w) {
  std::unique_ptr<tensor::Buffer> empty = buft->Allocate(0);
  if (!empty) return false;
  // Room for eight tensor headers, which covers the weight, the second operand and the result.
  tensor::Context ctx(8 * tensor::TensorOverhead());
  tensor::Tensor* weight = ctx.NewTensor(w->type, 4, w->ne);
  if (!weight) throw std::runtime_error("failed to create ggml context");
  weight->buffer = empty.get();
  tensor::Tensor* probe = nullptr;
  if (op == tensor::Op::MulMat) {
    tensor::Tensor* b = ctx.NewTensor4d(tensor::Type::F32, w->ne[0], hp.n_audio_ctx, w->ne[2], w->ne[3]);
    if (!b) throw std::runtime_error("failed to create ggml context");
    probe = tensor::MulMat(ctx, weight, b);
  } else {
    tensor::Tensor* ids = ctx.NewTensor1d(tensor::Type::I32, 8);
    if (!ids) throw std::runtime_error("failed to create ggml context");
    probe = tensor::GetRows(ctx, weight, ids);
  }
  return buft->GetDevice()->SupportsOp(probe);
}

// The first GPU or plain CPU entry is returned unconditionally. Extra CPU types are used only for
// MulMat or GetRows weights whose probe passes. So when BufferTypeList puts a GPU first, every
// weight goes there.
tensor::BufferType* ChooseBufferType(const parakeet_hparams& hp, const std::vector<tensor::BufferType*>& list,
                                     parakeet_tensor kind, const tensor::Tensor* w) {
  // .at throws std::out_of_range for a kind missing from the table.
  const tensor::Op op = PARAKEET_TENSOR_INFO.at(kind);
  const bool weight_op = op == tensor::Op::MulMat || op == tensor::Op::GetRows;
  for (tensor::BufferType* buft : list) {
    if (IsGpu(buft->GetDevice()) || buft == tensor::CpuBufferType()) return buft;
    if (weight_op && OpSupported(hp, buft, op, w)) return buft;
  }
  char message[256];
  std::snprintf(message, sizeof message, "failed to find a compatible buffer type for parakeet tensor %s",
                PARAKEET_TENSOR_NAMES.at(kind));
  throw std::runtime_error(message);
}

// Keeps one tensor context per buffer type; `order` later drives allocation, one buffer per
// context in first-use order.
struct Declarer {
  parakeet_context& pctx;
  std::vector<tensor::BufferType*> list;
  std::map<tensor::BufferType*, tensor::Context*> ctx_of;
  std::vector<tensor::BufferType*> order;  // buffer types in first-use order

  // A stack probe tensor carrying the declared type and shape picks the buffer type. The real
  // tensor is then created in that type's context, named from the kind's format string and layer,
  // and registered in model.tensors under that name.
  tensor::Tensor* Declare(parakeet_tensor kind, int layer, tensor::Type type, std::initializer_list<int64_t> shape) {
    parakeet_model& model = pctx.model;
    const parakeet_hparams& hp = model.hparams;
    tensor::Tensor probe;
    probe.type = type;
    int d = 0;
    for (int64_t e : shape) probe.ne[d++] = e;
    tensor::BufferType* buft = ChooseBufferType(hp, list, kind, &probe);
    tensor::Context*& ctx = ctx_of[buft];
    if (!ctx) {
      // The 29 per encoder layer match the per-layer declarations in DeclareWeights.
      const size_t n_tensors = static_cast<size_t>(hp.n_audio_layer) * 29 + 27;
      model.ctxs.push_back(std::make_unique<tensor::Context>(n_tensors * tensor::TensorOverhead()));
      ctx = model.ctxs.back().get();
      order.push_back(buft);
    }
    tensor::Tensor* t = ctx->NewTensor(type, static_cast<int>(shape.size()), probe.ne);
    if (!t) throw std::runtime_error("failed to create ggml context");
    char name[kMaxNameLength + 1];
    // The name table entry is a format string that takes the layer. snprintf cuts names at
    // kMaxNameLength characters.
    std::snprintf(name, sizeof name, PARAKEET_TENSOR_NAMES.at(kind), layer);
    tensor::SetName(t, name);
    // A repeated name would replace the earlier map entry.
    model.tensors[name] = t;
    return t;
  }
};

// Shapes are listed innermost dimension first. Predictor weights use Wp, which drops to F32 when
// the weight type's block size does not divide n_pred_dim. For example, block 32 with P 640 keeps
// W, but P 100 gives F32.
void DeclareWeights(Declarer& dc) {
  parakeet_model& m = dc.pctx.model;
  const parakeet_hparams& hp = m.hparams;
  const tensor::Type W = dc.pctx.wtype;
  const int64_t bs = tensor::BlockSize(W);
  const int64_t P = hp.n_pred_dim;
  const tensor::Type Wp = (bs >= 2 && P % bs != 0) ? tensor::Type::F32 : W;
  const tensor::Type F32 = tensor::Type::F32;
  const int64_t d = hp.n_audio_state, F = hp.n_subsampling_channels, M = hp.n_mels, s = hp.subsampling_factor;
  const int64_t h = hp.n_audio_head, K = hp.n_conv_kernel, V = hp.n_vocab, D = hp.n_tdt_durations;

  // The input width is the band count after subsampling times the channel count. For example, M
  // 128, s 8 and F 256 give 16 * 256 = 4096.
  m.pre_encode[0] = dc.Declare(PARAKEET_TENSOR_PRE_ENCODE_OUT_WEIGHT, 0, W, {(M / s) * F, d});
  m.pre_encode[1] = dc.Declare(PARAKEET_TENSOR_PRE_ENCODE_OUT_BIAS, 0, F32, {d});
  m.pre_encode[2] = dc.Declare(PARAKEET_TENSOR_PRE_ENCODE_CONV_0_WEIGHT, 0, F32, {3, 3, 1, F});
  m.pre_encode[3] = dc.Declare(PARAKEET_TENSOR_PRE_ENCODE_CONV_0_BIAS, 0, F32, {1, 1, F, 1});
  m.pre_encode[4] = dc.Declare(PARAKEET_TENSOR_PRE_ENCODE_CONV_2_WEIGHT, 0, F32, {3, 3, 1, F});
  m.pre_encode[5] = dc.Declare(PARAKEET_TENSOR_PRE_ENCODE_CONV_2_BIAS, 0, F32, {1, 1, F, 1});
  m.pre_encode[6] = dc.Declare(PARAKEET_TENSOR_PRE_ENCODE_CONV_3_WEIGHT, 0, F32, {1, 1, F, F});
  m.pre_encode[7] = dc.Declare(PARAKEET_TENSOR_PRE_ENCODE_CONV_3_BIAS, 0, F32, {1, 1, F, 1});
  m.pre_encode[8] = dc.Declare(PARAKEET_TENSOR_PRE_ENCODE_CONV_5_WEIGHT, 0, F32, {3, 3, 1, F});
  m.pre_encode[9] = dc.Declare(PARAKEET_TENSOR_PRE_ENCODE_CONV_5_BIAS, 0, F32, {1, 1, F, 1});
  m.pre_encode[10] = dc.Declare(PARAKEET_TENSOR_PRE_ENCODE_CONV_6_WEIGHT, 0, F32, {1, 1, F, F});
  m.pre_encode[11] = dc.Declare(PARAKEET_TENSOR_PRE_ENCODE_CONV_6_BIAS, 0, F32, {1, 1, F, 1});

  m.layers_encoder.resize(static_cast<size_t>(hp.n_audio_layer));
  for (int i = 0; i < hp.n_audio_layer; ++i) {
    parakeet_layer_encoder& L = m.layers_encoder[static_cast<size_t>(i)];
    L.norm_ff1_w = dc.Declare(PARAKEET_TENSOR_NORM_FF1_WEIGHT, i, F32, {d});
    L.norm_ff1_b = dc.Declare(PARAKEET_TENSOR_NORM_FF1_BIAS, i, F32, {d});
    L.ff1_linear1_w = dc.Declare(PARAKEET_TENSOR_FF1_LINEAR1_WEIGHT, i, W, {d, 4 * d});
    L.ff1_linear2_w = dc.Declare(PARAKEET_TENSOR_FF1_LINEAR2_WEIGHT, i, W, {4 * d, d});
    L.norm_conv_w = dc.Declare(PARAKEET_TENSOR_NORM_CONV_WEIGHT, i, F32, {d});
    L.norm_conv_b = dc.Declare(PARAKEET_TENSOR_NORM_CONV_BIAS, i, F32, {d});
    L.conv_pw1_w = dc.Declare(PARAKEET_TENSOR_CONV_PW1_WEIGHT, i, W, {d, 2 * d});
    L.conv_dw_w = dc.Declare(PARAKEET_TENSOR_CONV_DW_WEIGHT, i, F32, {K, d});
    L.conv_bn_w = dc.Declare(PARAKEET_TENSOR_CONV_BN_WEIGHT, i, F32, {d});
    L.conv_bn_b = dc.Declare(PARAKEET_TENSOR_CONV_BN_BIAS, i, F32, {d});
    L.conv_bn_mean = dc.Declare(PARAKEET_TENSOR_CONV_BN_RUNNING_MEAN, i, F32, {d});
    L.conv_bn_var = dc.Declare(PARAKEET_TENSOR_CONV_BN_RUNNING_VAR, i, F32, {d});
    L.conv_bn_num_batches = dc.Declare(PARAKEET_TENSOR_CONV_BN_NUM_BATCHES, i, tensor::Type::I32, {1});
    L.conv_pw2_w = dc.Declare(PARAKEET_TENSOR_CONV_PW2_WEIGHT, i, W, {d, d});
    L.norm_attn_w = dc.Declare(PARAKEET_TENSOR_NORM_ATTN_WEIGHT, i, F32, {d});
    L.norm_attn_b = dc.Declare(PARAKEET_TENSOR_NORM_ATTN_BIAS, i, F32, {d});
    L.attn_pos_bias_u = dc.Declare(PARAKEET_TENSOR_ATTN_POS_BIAS_U, i, F32, {d / h, h});
    L.attn_pos_bias_v = dc.Declare(PARAKEET_TENSOR_ATTN_POS_BIAS_V, i, F32, {d / h, h});
    L.attn_q_w = dc.Declare(PARAKEET_TENSOR_ATTN_Q_WEIGHT, i, W, {d, d});
    L.attn_k_w = dc.Declare(PARAKEET_TENSOR_ATTN_K_WEIGHT, i, W, {d, d});
    L.attn_v_w = dc.Declare(PARAKEET_TENSOR_ATTN_V_WEIGHT, i, W, {d, d});
    L.attn_out_w = dc.Declare(PARAKEET_TENSOR_ATTN_OUT_WEIGHT, i, W, {d, d});
    L.attn_pos_w = dc.Declare(PARAKEET_TENSOR_ATTN_POS_WEIGHT, i, W, {d, d});
    L.norm_ff2_w = dc.Declare(PARAKEET_TENSOR_NORM_FF2_WEIGHT, i, F32, {d});
    L.norm_ff2_b = dc.Declare(PARAKEET_TENSOR_NORM_FF2_BIAS, i, F32, {d});
    L.ff2_linear1_w = dc.Declare(PARAKEET_TENSOR_FF2_LINEAR1_WEIGHT, i, W, {d, 4 * d});
    L.ff2_linear2_w = dc.Declare(PARAKEET_TENSOR_FF2_LINEAR2_WEIGHT, i, W, {4 * d, d});
    L.norm_out_w = dc.Declare(PARAKEET_TENSOR_NORM_OUT_WEIGHT, i, F32, {d});
    L.norm_out_b = dc.Declare(PARAKEET_TENSOR_NORM_OUT_BIAS, i, F32, {d});
  }

  // One embedding row per vocabulary entry plus one for the blank.
  m.pred_embed = dc.Declare(PARAKEET_TENSOR_PRED_EMBED_WEIGHT, 0, Wp, {P, V + 1});
  m.layers_lstm.resize(static_cast<size_t>(hp.n_pred_layers));
  for (int i = 0; i < hp.n_pred_layers; ++i) {
    parakeet_lsmt_layer& L = m.layers_lstm[static_cast<size_t>(i)];
    L.weight_ih = dc.Declare(PARAKEET_TENSOR_LSTM_WEIGHT_IH, i, Wp, {P, 4 * P});
    L.weight_hh = dc.Declare(PARAKEET_TENSOR_LSTM_WEIGHT_HH, i, Wp, {P, 4 * P});
    L.bias_h = dc.Declare(PARAKEET_TENSOR_LSTM_BIAS_H, i, F32, {4 * P});
  }
  m.joint_pred_w = dc.Declare(PARAKEET_TENSOR_JOINT_PRED_WEIGHT, 0, Wp, {P, P});
  m.joint_pred_b = dc.Declare(PARAKEET_TENSOR_JOINT_PRED_BIAS, 0, F32, {P});
  m.joint_enc_w = dc.Declare(PARAKEET_TENSOR_JOINT_ENC_WEIGHT, 0, W, {d, P});
  m.joint_enc_b = dc.Declare(PARAKEET_TENSOR_JOINT_ENC_BIAS, 0, F32, {P});
  // Output width V + D + 1: the vocabulary, the blank, then one logit per duration.
  m.joint_net_w = dc.Declare(PARAKEET_TENSOR_JOINT_NET_WEIGHT, 0, Wp, {P, V + D + 1});
  m.joint_net_b = dc.Declare(PARAKEET_TENSOR_JOINT_NET_BIAS, 0, F32, {V + D + 1});
}

// Reads a count of at most n_vocab, then that many length-prefixed pieces with ids assigned in
// file order. A repeated piece maps to its last id. Special tokens are looked up by name with a
// fallback, and are 0 if neither name exists.
bool ReadVocabulary(Reader& in, parakeet_context& pctx) {
  parakeet_vocab& vocab = pctx.vocab;
  const parakeet_hparams& hp = pctx.model.hparams;
  int32_t n = 0;
  if (!in.Value(n)) return EndsEarly("vocabulary");
  if (n < 0 || n > hp.n_vocab) {
    PARAKEET_LOG_ERROR("%s: invalid vocabulary count %d (expected 0 to %d)\n", kLoad, n, hp.n_vocab);
    return false;
  }
  std::string piece;
  for (int32_t i = 0; i < n; ++i) {
    uint32_t len = 0;
    if (!in.Value(len)) return EndsEarly("vocabulary");
    if (len > static_cast<uint32_t>(kMaxPieceLength)) {
      PARAKEET_LOG_ERROR("%s: invalid piece length %u for token %d\n", kLoad, len, i);
      return false;
    }
    // assign leaves exactly len zero bytes, so an empty piece stays "".
    piece.assign(len, '\0');
    if (len == 0) {
      PARAKEET_LOG_WARN("%s: warning: empty-string token in vocab, i = %d\n", kLoad, i);
    } else if (!in.Read(piece.data(), len)) {
      return EndsEarly("vocabulary");
    }
    vocab.token_to_id[piece] = i;
    vocab.id_to_token[i] = piece;
    // Longest piece seen, in bytes.
    vocab.max_token_length = std::max<uint64_t>(vocab.max_token_length, len);
  }

  auto id_of = [&](const char* a, const char* b) -> int32_t {
    auto it = vocab.token_to_id.find(a);
    if (it != vocab.token_to_id.end()) return it->second;
    if (b) {
      it = vocab.token_to_id.find(b);
      if (it != vocab.token_to_id.end()) return it->second;
    }
    return 0;
  };
  vocab.token_unk = id_of("<unk>", nullptr);
  vocab.token_bos = id_of("<s>", "<|startoftranscript|>");
  vocab.token_eos = id_of("</s>", "<|endoftext|>");
  // The blank takes the id just past the last piece read. That id can be below hp.n_vocab when the
  // file lists fewer pieces, while vocab.n_vocab is still set from the header.
  vocab.token_blank = n;
  vocab.id_to_token[n] = "[BLANK]";
  vocab.token_to_id["[BLANK]"] = n;
  vocab.n_vocab = hp.n_vocab;
  PARAKEET_LOG_INFO("%s: loaded vocab with %d tokens (blank_id=%d, unk=%d, bos=%d, eos=%d)\n", kLoad, n,
                    vocab.token_blank, vocab.token_unk, vocab.token_bos, vocab.token_eos);
  return true;
}

// Each record holds n_dims, name length, type, n_dims extents, the name, then raw data. It must
// name a declared tensor of a loadable type with the same element count, exact shape and byte
// size. Host buffers are filled in place; others are staged in scratch and copied with TensorSet.
bool ReadRecords(Reader& in, parakeet_context& pctx, size_t* total_bytes) {
  parakeet_model& model = pctx.model;
  std::set<const tensor::Tensor*> loaded;
  std::vector<char> scratch;
  for (;;) {
    // End of input here, at a record boundary, ends the records normally.
    if (in.loader->eof(in.loader->context)) break;  // end of the records
    int32_t n_dims = 0;
    const size_t got = in.loader->read(in.loader->context, &n_dims, sizeof n_dims);
    if (got == 0) break;  // end of the records
    int32_t name_len = 0;
    int32_t ttype = 0;
    // A short non-zero read of n_dims means a truncated record.
    if (got != sizeof n_dims || !in.Value(name_len) || !in.Value(ttype)) return EndsEarly("tensor records");
    if (n_dims < 0 || n_dims > 4) {
      PARAKEET_LOG_ERROR("%s: invalid n_dims %d in model file (expected 0 <= n_dims <= 4)\n", kLoad, n_dims);
      return false;
    }
    if (ttype < 0 || ttype >= tensor::kTypeCount) {
      PARAKEET_LOG_ERROR("%s: invalid ttype %d in model file (expected 0 <= ttype < %d)\n", kLoad, ttype,
                         tensor::kTypeCount);
      return false;
    }
    // Extents not in the file stay 1, so a 1-D record [d] compares as [d, 1, 1, 1].
    int32_t ne[4] = {1, 1, 1, 1};
    for (int i = 0; i < n_dims; ++i) {
      if (!in.Value(ne[i])) return EndsEarly("tensor records");
    }
    if (name_len < 1 || name_len > kMaxNameLength) {
      PARAKEET_LOG_ERROR("%s: invalid tensor name length %d\n", kLoad, name_len);
      return false;
    }
    std::string name(static_cast<size_t>(name_len), '\0');
    if (!in.Read(name.data(), name.size())) return EndsEarly("tensor records");

    auto it = model.tensors.find(name);
    if (it == model.tensors.end()) {
      PARAKEET_LOG_ERROR("%s: unknown tensor '%s' in model file\n", kLoad, name.c_str());
      return false;
    }
    if (!tensor::TypeSupported(ttype)) {
      PARAKEET_LOG_ERROR("%s: tensor '%s' has type %d, which this build cannot load\n", kLoad, name.c_str(), ttype);
      return false;
    }
    tensor::Tensor* t = it->second;
    int64_t nelements = 1;
    for (int32_t e : ne) {
      // A negative extent or a product that overflows int64 sets -1, which can never match the
      // declared count.
      if (e < 0 || __builtin_mul_overflow(nelements, static_cast<int64_t>(e), &nelements)) {
        nelements = -1;
        break;
      }
    }
    if (nelements != tensor::NumElements(t)) {
      PARAKEET_LOG_ERROR("%s: tensor '%s' has wrong size in model file\n", kLoad, name.c_str());
      PARAKEET_LOG_ERROR("%s: shape: [%d, %d, %d], expected: [%d, %d, %d]\n", kLoad, ne[0], ne[1], ne[2],
                         static_cast<int>(t->ne[0]), static_cast<int>(t->ne[1]), static_cast<int>(t->ne[2]));
      return false;
    }
    if (t->ne[0] != ne[0] || t->ne[1] != ne[1] || t->ne[2] != ne[2] || t->ne[3] != ne[3]) {
      PARAKEET_LOG_ERROR("%s: tensor '%s' has wrong shape in model file: got [%d, %d, %d, %d], expected [%d, %d, %d, %d]\n",
                         kLoad, name.c_str(), ne[0], ne[1], ne[2], ne[3], static_cast<int>(t->ne[0]),
                         static_cast<int>(t->ne[1]), static_cast<int>(t->ne[2]), static_cast<int>(t->ne[3]));
      return false;
    }
    const auto rtype = static_cast<tensor::Type>(ttype);
    const size_t bpe = tensor::TypeSize(rtype);
    // Bytes are elements times the type size over the block size. An F32 tensor of 1024 elements
    // needs 1024 * 4 / 1 = 4096 bytes.
    const size_t record_bytes = static_cast<size_t>(nelements) * bpe / static_cast<size_t>(tensor::BlockSize(t->type));
    if (record_bytes != tensor::NumBytes(t)) {
      PARAKEET_LOG_ERROR("%s: tensor '%s' has wrong size in model file: got %zu, expected %zu\n", kLoad, name.c_str(),
                         tensor::NumBytes(t), static_cast<size_t>(nelements) * bpe);
      return false;
    }
    const size_t nbytes = tensor::NumBytes(t);
    // Host-resident tensors are read straight into their memory, skipping the copy.
    if (t->buffer && t->buffer->IsHost()) {
      if (!in.Read(t->data, nbytes)) return EndsEarlyInTensor(name);
    } else {
      scratch.resize(nbytes);
      if (!in.Read(scratch.data(), nbytes)) return EndsEarlyInTensor(name);
      tensor::TensorSet(t, scratch.data(), 0, nbytes);
    }
    *total_bytes += nbytes;
    // A set, so a tensor repeated in the file counts once; its data is simply overwritten.
    loaded.insert(t);
  }
  // parakeet_model_load compares this with the declared tensor count.
  model.n_loaded = static_cast<int>(loaded.size());
  return true;
}

}  // namespace

// Returns the member for a listed parameter and nullptr for PARAKEET_HPARAM_COUNT or any value
// outside the switch.
int32_t* parakeet_hparams::field(parakeet_hparam which) {
  switch (which) {
    case PARAKEET_HPARAM_N_VOCAB: return &n_vocab;
    case PARAKEET_HPARAM_N_AUDIO_CTX: return &n_audio_ctx;
    case PARAKEET_HPARAM_N_AUDIO_STATE: return &n_audio_state;
    case PARAKEET_HPARAM_N_AUDIO_HEAD: return &n_audio_head;
    case PARAKEET_HPARAM_N_AUDIO_LAYER: return &n_audio_layer;
    case PARAKEET_HPARAM_N_MELS: return &n_mels;
    case PARAKEET_HPARAM_N_FFT: return &n_fft;
    case PARAKEET_HPARAM_SUBSAMPLING_FACTOR: return &subsampling_factor;
    case PARAKEET_HPARAM_N_SUBSAMPLING_CHANNELS: return &n_subsampling_channels;
    case PARAKEET_HPARAM_N_CONV_KERNEL: return &n_conv_kernel;
    case PARAKEET_HPARAM_N_PRED_DIM: return &n_pred_dim;
    case PARAKEET_HPARAM_N_PRED_LAYERS: return &n_pred_layers;
    case PARAKEET_HPARAM_N_TDT_DURATIONS: return &n_tdt_durations;
    case PARAKEET_HPARAM_N_MAX_TOKENS: return &n_max_tokens;
    case PARAKEET_HPARAM_COUNT: break;
  }
  return nullptr;
}

// Sections are read in a fixed order: magic, header, filter bank, window, durations, vocabulary,
// then weight records once buffers exist. Each failure logs and returns false. Exceptions from
// buffer-type choice or context creation propagate to the caller.
bool parakeet_model_load(parakeet_model_loader* loader, parakeet_context& pctx) {
  PARAKEET_LOG_INFO("%s: loading model\n", kLoad);
  const int64_t t_start_us = tensor::TimeUs();
  Reader in{loader};
  parakeet_model& model = pctx.model;
  parakeet_hparams& hp = model.hparams;

  uint32_t magic = 0;
  if (!in.Value(magic)) return EndsEarly("header");
  if (magic != kMagic) {
    PARAKEET_LOG_ERROR("%s: invalid model data (bad magic)\n", kLoad);
    return false;
  }

  // The array order is the on-disk order of the 15 int32 header fields, with ftype seventh.
  int32_t* const header[] = {&hp.n_vocab, &hp.n_audio_ctx, &hp.n_audio_state, &hp.n_audio_head,
                             &hp.n_audio_layer, &hp.n_mels, &hp.ftype, &hp.n_fft, &hp.subsampling_factor,
                             &hp.n_subsampling_channels, &hp.n_conv_kernel, &hp.n_pred_dim, &hp.n_pred_layers,
                             &hp.n_tdt_durations, &hp.n_max_tokens};
  for (int32_t* field : header) {
    if (!in.Value(*field)) return EndsEarly("header");
  }
  if (!ValidateHparams(hp)) return false;

  // The thousands part is the quantisation version and the remainder is the file type code; 2001
  // gives qntvr 2 and code 1.
  const int32_t qntvr = hp.ftype / 1000;
  const int32_t code = hp.ftype % 1000;
  if (!tensor::TypeFromFileType(code, &pctx.wtype)) {
    PARAKEET_LOG_ERROR("%s: invalid model (bad ftype value %d)\n", kLoad, code);
    return false;
  }

  // arch and eps are logged but not read from the file here.
  PARAKEET_LOG_INFO("%s: arch                   = %s\n", kLoad, model.arch.c_str());
  PARAKEET_LOG_INFO("%s: n_vocab                = %d\n", kLoad, hp.n_vocab);
  PARAKEET_LOG_INFO("%s: n_audio_ctx            = %d\n", kLoad, hp.n_audio_ctx);
  PARAKEET_LOG_INFO("%s: n_audio_state          = %d\n", kLoad, hp.n_audio_state);
  PARAKEET_LOG_INFO("%s: n_audio_head           = %d\n", kLoad, hp.n_audio_head);
  PARAKEET_LOG_INFO("%s: n_audio_layer          = %d\n", kLoad, hp.n_audio_layer);
  PARAKEET_LOG_INFO("%s: n_mels                 = %d\n", kLoad, hp.n_mels);
  PARAKEET_LOG_INFO("%s: n_fft                  = %d\n", kLoad, hp.n_fft);
  PARAKEET_LOG_INFO("%s: eps                    = %f\n", kLoad, static_cast<double>(hp.eps));
  PARAKEET_LOG_INFO("%s: ftype                  = %d\n", kLoad, code);
  PARAKEET_LOG_INFO("%s: qntvr                  = %d\n", kLoad, qntvr);
  PARAKEET_LOG_INFO("%s: subsampling_factor     = %d\n", kLoad, hp.subsampling_factor);
  PARAKEET_LOG_INFO("%s: n_subsampling_channels = %d\n", kLoad, hp.n_subsampling_channels);
  PARAKEET_LOG_INFO("%s: n_conv_kernel          = %d\n", kLoad, hp.n_conv_kernel);
  PARAKEET_LOG_INFO("%s: n_pred_dim             = %d\n", kLoad, hp.n_pred_dim);
  PARAKEET_LOG_INFO("%s: n_pred_layers          = %d\n", kLoad, hp.n_pred_layers);
  PARAKEET_LOG_INFO("%s: n_tdt_durations        = %d\n", kLoad, hp.n_tdt_durations);
  PARAKEET_LOG_INFO("%s: n_max_tokens           = %d\n", kLoad, hp.n_max_tokens);

  // Mel filter bank: one row of FFT-bin weights per band.
  {
    parakeet_filters& f = model.filters;
    if (!in.Value(f.n_mel) || !in.Value(f.n_fft)) return EndsEarly("filter bank");
    // The filter bank must be n_mels rows by n_fft / 2 + 1 bins, for example 257 bins for n_fft
    // 512, stored as raw floats.
    const int32_t bins = hp.n_fft / 2 + 1;
    if (f.n_mel != hp.n_mels || f.n_fft != bins) {
      PARAKEET_LOG_ERROR("%s: invalid filter bank %d x %d (expected %d x %d)\n", kLoad, f.n_mel, f.n_fft, hp.n_mels,
                         bins);
      return false;
    }
    f.data.resize(static_cast<size_t>(f.n_mel) * static_cast<size_t>(f.n_fft));
    if (!in.Read(f.data.data(), f.data.size() * sizeof(float))) return EndsEarly("filter bank");
  }

  // Analysis window.
  {
    int32_t n_window = 0;
    if (!in.Value(n_window)) return EndsEarly("window");
    // Any length from 0 to n_fft is accepted. A zero-length window makes the mel front end fall
    // back to its cached Hann window.
    if (n_window < 0 || n_window > hp.n_fft) {
      PARAKEET_LOG_ERROR("%s: invalid window length %d (expected 0 to %d)\n", kLoad, n_window, hp.n_fft);
      return false;
    }
    pctx.window.resize(static_cast<size_t>(n_window));
    if (!in.Read(pctx.window.data(), pctx.window.size() * sizeof(float))) return EndsEarly("window");
    PARAKEET_LOG_INFO("%s: loaded window function with %d samples\n", kLoad, n_window);
  }

  // Duration table.
  {
    model.tdt_durations.resize(static_cast<size_t>(hp.n_tdt_durations));
    for (uint32_t& v : model.tdt_durations) {
      if (!in.Value(v)) return EndsEarly("durations");
      // Durations above INT32_MAX are rejected, so every entry fits a signed int.
      if (v > 2147483647u) {
        PARAKEET_LOG_ERROR("%s: invalid tdt duration %u\n", kLoad, v);
        return false;
      }
    }
    std::string line = std::string(kLoad) + ": loaded tdt_durations: [";
    for (uint32_t v : model.tdt_durations) line += std::to_string(v) + " ";
    line += "]\n";
    PARAKEET_LOG_INFO("%s", line.c_str());
  }

  if (!ReadVocabulary(in, pctx)) return false;

  // Declare the weights on their buffer types, then give each type one buffer.
  Declarer dc{pctx, BufferTypeList(pctx.params), {}, {}};
  // This must run before ReadRecords, which only accepts names that DeclareWeights registered in
  // model.tensors.
  DeclareWeights(dc);
  for (tensor::BufferType* buft : dc.order) {
    tensor::Context* ctx = dc.ctx_of[buft];
    size_t size = 0;
    for (tensor::Tensor* t = ctx->FirstTensor(); t; t = ctx->NextTensor(t)) {
      // This size is only reported if allocation fails. Each tensor's allocation size is rounded
      // up to the alignment; with alignment 32, 100 bytes would count as 128.
      size += (buft->AllocSize(t) + tensor::kBufferAlignment - 1) / tensor::kBufferAlignment * tensor::kBufferAlignment;
    }
    // One buffer holds every tensor of this buffer type's context.
    std::unique_ptr<tensor::Buffer> buffer = tensor::AllocContextTensors(*ctx, buft);
    if (!buffer) {
      PARAKEET_LOG_ERROR("%s: failed to allocate %s buffer of %zu bytes\n", kLoad, buft->Name(), size);
      return false;
    }
    PARAKEET_LOG_INFO("%s: %12s total size = %8.2f MB\n", kLoad, buffer->Name(), buffer->Size() / 1e6);
    model.buffers.push_back(std::move(buffer));
  }

  size_t total_bytes = 0;
  if (!ReadRecords(in, pctx, &total_bytes)) return false;
  PARAKEET_LOG_INFO("%s: model size    = %7.2f MB\n", kLoad, total_bytes / 1e6);

  // Every declared tensor must appear in the file; unknown names were already rejected while
  // reading.
  if (static_cast<size_t>(model.n_loaded) != model.tensors.size()) {
    PARAKEET_LOG_ERROR("%s: ERROR not all tensors loaded from model file - expected %zu, got %d\n", kLoad,
                       model.tensors.size(), model.n_loaded);
    return false;
  }
  // Buffers are tagged as weight storage only after every record has been read.
  for (auto& buffer : model.buffers) buffer->SetUsage(tensor::Buffer::Usage::Weights);
  pctx.t_load_us = tensor::TimeUs() - t_start_us;
  return true;
}
