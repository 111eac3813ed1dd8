/*
 * Loads a voice-activity network from a blob read through a loader's callbacks. The header and
 * each record's rank, type, shape and name are checked against a fixed table before any weight is
 * copied into tensors, and the recurrent weights are also kept as plain float copies.
 * SpeechProbabilities runs batches of windows through a feed-forward graph, built once per context
 * and reused: spectrum, magnitudes, four convolutions, the LSTM's input transform. It then steps
 * the LSTM on the CPU window by window, carrying its state. SegmentsFromProbabilities turns the
 * probabilities into padded sample ranges, and the C-style functions wrap both and report
 * centiseconds.
 */
#include "transcription/vad/WhisperVad.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "logging/Log.h"
#include "parakeet/tensor/tensor.h"

namespace tensor = pexon::tensor;

namespace {

// Compared with the blob's first four bytes read as a native-order uint32.
constexpr std::uint32_t kMagic = 0x67676d6c;  // "lmgg"
constexpr int kHop = 128;                     // the basis convolution's stride
constexpr int kFrames = 4;                    // basis frames per window
constexpr int kBins = 129;                    // magnitudes per frame
constexpr int kHidden = 128;                  // the LSTM's width
constexpr int kBatchWindows = 256;            // windows per feed-forward graph (about 8 s)

// One expected record: its rank, its name, and its extents. Extents past the rank are 1 and are
// never read from the blob.
struct Record {
  const char* name;
  int dims;
  std::int64_t ne[3];
};

// The blob's tensors in file order, extents fastest first.
constexpr Record kRecords[] = {
    {"stft.forward_basis_buffer", 3, {256, 1, 258}},
    {"encoder.0.reparam_conv.weight", 3, {3, 129, 128}},
    {"encoder.0.reparam_conv.bias", 1, {128, 1, 1}},
    {"encoder.1.reparam_conv.weight", 3, {3, 128, 64}},
    {"encoder.1.reparam_conv.bias", 1, {64, 1, 1}},
    {"encoder.2.reparam_conv.weight", 3, {3, 64, 64}},
    {"encoder.2.reparam_conv.bias", 1, {64, 1, 1}},
    {"encoder.3.reparam_conv.weight", 3, {3, 64, 128}},
    {"encoder.3.reparam_conv.bias", 1, {128, 1, 1}},
    {"decoder.rnn.weight_ih", 2, {128, 512, 1}},
    {"decoder.rnn.weight_hh", 2, {128, 512, 1}},
    {"decoder.rnn.bias_ih", 1, {512, 1, 1}},
    {"decoder.rnn.bias_hh", 1, {512, 1, 1}},
    {"decoder.decoder.2.weight", 3, {1, 128, 1}},
    {"decoder.decoder.2.bias", 1, {1, 1, 1}},
};
constexpr int kRecordCount = static_cast<int>(std::size(kRecords));
// Indices into kRecords and whisper_vad_context::w, so this order must match the table's order.
enum Weight { kBasis, kConv0, kBias0, kConv1, kBias1, kConv2, kBias2, kConv3, kBias3, kWih, kWhh, kBih, kBhh, kOut, kOutBias };

// Reads the blob front to back. Any read past the end throws std::runtime_error, which init turns
// into a null context. It keeps only a reference, so the vector must outlive the reader.
class BlobReader {
 public:
  explicit BlobReader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  template <typename T>
  T Take() {
    Need(sizeof(T));
    T value;
    std::memcpy(&value, bytes_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return value;
  }
  // The returned pointer points into the vector and stays valid only while that vector lives
  // unchanged.
  const std::uint8_t* TakeBytes(std::size_t n) {
    Need(n);
    const std::uint8_t* p = bytes_.data() + at_;
    at_ += n;
    return p;
  }
  bool AtEnd() const { return at_ == bytes_.size(); }

 private:
  void Need(std::size_t n) const {
    // Written as a subtraction because at_ never exceeds size(), so the test cannot overflow the
    // way at_ + n could.
    if (n > bytes_.size() - at_) throw std::runtime_error("the model ends early");
  }
  const std::vector<std::uint8_t>& bytes_;
  std::size_t at_ = 0;
};

}  // namespace

// Owns the weight tensors, the float copies used by the CPU recurrence, the backend, and the
// cached batch graph. Released with whisper_vad_free.
struct whisper_vad_context {
  std::unique_ptr<tensor::Context> weights;
  std::unique_ptr<tensor::Buffer> buffer;
  tensor::Tensor* w[kRecordCount] = {};
  std::vector<float> whh;     // 512 x 128, row per gate unit
  std::vector<float> bias;    // bias_ih + bias_hh
  std::vector<float> out;     // 128
  float outBias = 0.0f;
  std::unique_ptr<tensor::Backend> backend;
  // The feed-forward graph over one batch of windows, built on first use and reused.
  std::unique_ptr<tensor::Context> graphContext;
  std::unique_ptr<tensor::Buffer> graphBuffer;
  tensor::Graph* graph = nullptr;
  tensor::Tensor* input = nullptr;
  tensor::Tensor* gates = nullptr;
};

// Parallel arrays of segment starts and ends in centiseconds, one entry per segment.
struct whisper_vad_segments {
  std::vector<float> t0;
  std::vector<float> t1;
};

// Fields in declaration order: four threads, the GPU flag set, device 0.
whisper_vad_context_params whisper_vad_default_context_params() { return {4, true, 0}; }

whisper_vad_params whisper_vad_default_params() { return {0.5f, 250, 100, std::numeric_limits<float>::max(), 30, 0.1f}; }

// The whole blob is gathered in 64 KiB chunks until the loader reports eof or a read returns 0.
// The loader is closed once, before parsing, so it is released whatever the blob holds. A null
// loader returns null without any call.
whisper_vad_context* whisper_vad_init_with_params(whisper_vad_model_loader* loader, whisper_vad_context_params params) {
  std::vector<std::uint8_t> bytes;
  if (loader == nullptr) return nullptr;
  std::uint8_t chunk[65536];
  while (!loader->eof(loader->context)) {
    const std::size_t got = loader->read(loader->context, chunk, sizeof(chunk));
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  loader->close(loader->context);

  auto ctx = std::make_unique<whisper_vad_context>();
  try {
    BlobReader r(bytes);
    // The header is magic, version, sample rate, window and context, and must be version 1 at
    // 16000 Hz with this file's window and context sizes.
    if (r.Take<std::uint32_t>() != kMagic) throw std::runtime_error("no voice-activity model magic");
    const auto version = r.Take<std::int32_t>();
    const auto rate = r.Take<std::int32_t>();
    const auto window = r.Take<std::int32_t>();
    const auto context = r.Take<std::int32_t>();
    if (version != 1 || rate != 16000 || window != pexon::transcription::vad::kWindow ||
        context != pexon::transcription::vad::kContext) {
      throw std::runtime_error("a voice-activity model of another version or shape");
    }
    // Sized by TensorOverhead for the records plus four spare.
    ctx->weights = std::make_unique<tensor::Context>(tensor::TensorOverhead() * (kRecordCount + 4));
    std::vector<const std::uint8_t*> data(kRecordCount);
    for (int i = 0; i < kRecordCount; ++i) {
      const Record& want = kRecords[i];
      // Each record is: rank, name length, type (0 required), one int32 extent per rank, the name
      // bytes, then count floats. The first bias, for example, has rank 1, extent 128, and so 512
      // data bytes.
      const auto dims = r.Take<std::int32_t>();
      const auto nameLength = r.Take<std::int32_t>();
      const auto type = r.Take<std::int32_t>();
      if (dims != want.dims || type != 0 || nameLength != static_cast<std::int32_t>(std::strlen(want.name))) {
        throw std::runtime_error(std::string("unexpected record where ") + want.name + " belongs");
      }
      std::int64_t ne[3] = {1, 1, 1};
      std::int64_t count = 1;
      for (int d = 0; d < dims; ++d) {
        ne[d] = r.Take<std::int32_t>();
        if (ne[d] != want.ne[d]) throw std::runtime_error(std::string("wrong shape of ") + want.name);
        count *= ne[d];
      }
      if (std::memcmp(r.TakeBytes(static_cast<std::size_t>(nameLength)), want.name, static_cast<std::size_t>(nameLength)) != 0) {
        throw std::runtime_error(std::string("unexpected name where ") + want.name + " belongs");
      }
      // Only pointers into the blob are kept while records are checked. The weights are copied
      // after every record, and the end of the blob, have passed and the buffer exists.
      data[i] = r.TakeBytes(static_cast<std::size_t>(count) * sizeof(float));
      ctx->w[i] = ctx->weights->NewTensor(tensor::Type::F32, dims, ne);
      tensor::SetName(ctx->w[i], want.name);
    }
    if (!r.AtEnd()) throw std::runtime_error("bytes after the last record");
    ctx->buffer = tensor::AllocContextTensors(*ctx->weights, tensor::CpuBufferType());
    if (!ctx->buffer) throw std::runtime_error("no memory for the weights");
    for (int i = 0; i < kRecordCount; ++i) tensor::TensorSet(ctx->w[i], data[i], 0, tensor::NumBytes(ctx->w[i]));

    // Copies a record's raw floats straight from the blob into a vector of the tensor's element
    // count.
    auto floats = [&](int i) {
      std::vector<float> v(static_cast<std::size_t>(tensor::NumElements(ctx->w[i])));
      std::memcpy(v.data(), data[i], v.size() * sizeof(float));
      return v;
    };
    ctx->whh = floats(kWhh);
    // The two recurrent biases are summed once, so each step adds one 512-value vector: four gates
    // of 128 units.
    ctx->bias = floats(kBih);
    const std::vector<float> bhh = floats(kBhh);
    for (std::size_t i = 0; i < ctx->bias.size(); ++i) ctx->bias[i] += bhh[i];
    ctx->out = floats(kOut);
    ctx->outBias = floats(kOutBias)[0];
    ctx->backend = tensor::CpuBackendInit();
    if (!ctx->backend) throw std::runtime_error("no CPU backend");
    // At least one thread, even for a zero or negative n_threads.
    ctx->backend->SetThreads(std::max(1, params.n_threads));
  } catch (const std::exception& e) {
    PEXON_ERROR("transcription", "whisper_vad_init_with_params: {}", e.what());
    return nullptr;
  }
  // Ownership passes to the caller, who frees it with whisper_vad_free.
  return ctx.release();
}

void whisper_vad_free(whisper_vad_context* ctx) { delete ctx; }

namespace pexon::transcription::vad {

namespace {

// One convolution of a channel-fastest sequence [C, L, N] with a kernel [3, C, OC] (padding 1),
// bias added and ReLU applied: the result is [OC, L', N], channel fastest.
tensor::Tensor* ConvRelu(tensor::Context& c, tensor::Tensor* x, tensor::Tensor* kernel, tensor::Tensor* bias,
                         int stride, std::int64_t windows) {
  // Length is moved to the fastest axis for Im2Col1d. The columns [C*3, L'*N] are then multiplied
  // by the kernel seen as [C*3, OC], giving [OC, L'*N], and the bias is added before ReLU.
  const std::int64_t channels = x->ne[0];
  tensor::Tensor* seq = tensor::Cont(c, tensor::Permute(c, x, 1, 0, 2, 3));  // [L, C, N]
  tensor::Tensor* cols = tensor::Im2Col1d(c, kernel, seq, stride, 1, 1);    // [C*3, L', N]
  const std::int64_t outLength = cols->ne[1];
  tensor::Tensor* flat = tensor::Reshape2d(c, cols, channels * 3, outLength * windows);
  tensor::Tensor* w = tensor::Reshape2d(c, kernel, channels * 3, kernel->ne[2]);
  tensor::Tensor* y = tensor::Relu(c, tensor::Add(c, tensor::MulMat(c, w, flat), bias));
  return tensor::Reshape3d(c, y, kernel->ne[2], outLength, windows);
}

// Builds the feed-forward graph of one batch: the windows' samples in, the LSTM's input
// transform of every window out.
void BuildGraph(whisper_vad_context& vad) {
  // Room for up to 96 tensor descriptions plus a 256-node graph.
  const std::int64_t windows = kBatchWindows;
  const std::size_t mem = tensor::TensorOverhead() * 96 + tensor::GraphOverhead(256);
  vad.graphContext = std::make_unique<tensor::Context>(mem);
  tensor::Context& c = *vad.graphContext;
  // Each window's input is 640 samples: 64 of context, 512 of window, and 64 reflected.
  tensor::Tensor* x = c.NewTensor3d(tensor::Type::F32, kWindow + 2 * kContext, 1, windows);
  tensor::Tensor* basis = vad.w[kBasis];
  // The 256-tap basis at stride 128 without padding gives (640 - 256) / 128 + 1 = 4 frames per
  // window.
  tensor::Tensor* cols = tensor::Im2Col1d(c, basis, x, kHop, 0, 1);  // [256, 4, N]
  tensor::Tensor* spec = tensor::MulMat(c, tensor::Reshape2d(c, basis, 256, 258),
                                        tensor::Reshape2d(c, cols, 256, kFrames * windows));  // [258, 4N]
  // The basis produces 258 values per frame. The first 129 are read as real parts and the next
  // 129, offset by kBins floats, as imaginary parts.
  tensor::Tensor* re = tensor::View2d(c, spec, kBins, kFrames * windows, spec->nb[1], 0);
  tensor::Tensor* im = tensor::View2d(c, spec, kBins, kFrames * windows, spec->nb[1], kBins * sizeof(float));
  tensor::Tensor* mag = tensor::Sqrt(c, tensor::Add(c, tensor::Mul(c, re, re), tensor::Mul(c, im, im)));
  tensor::Tensor* h = tensor::Reshape3d(c, mag, kBins, kFrames, windows);
  // Frame length through the layers, with kernel 3 and padding 1: 4 at stride 1 stays 4, stride 2
  // gives 2, stride 2 gives 1, and stride 1 keeps 1.
  h = ConvRelu(c, h, vad.w[kConv0], vad.w[kBias0], 1, windows);
  h = ConvRelu(c, h, vad.w[kConv1], vad.w[kBias1], 2, windows);
  h = ConvRelu(c, h, vad.w[kConv2], vad.w[kBias2], 2, windows);
  h = ConvRelu(c, h, vad.w[kConv3], vad.w[kBias3], 1, windows);  // [128, 1, N]
  // Only the input transform is in the graph. The recurrence depends on the previous window, so it
  // runs sequentially on the CPU.
  tensor::Tensor* gates = tensor::MulMat(c, vad.w[kWih], tensor::Reshape2d(c, h, kHidden, windows));  // [512, N]
  tensor::SetInput(x);
  tensor::SetOutput(gates);
  tensor::Graph* graph = tensor::NewGraph(c, 256);
  if (graph == nullptr) throw std::runtime_error("the detector's graph does not fit");
  tensor::BuildForwardExpand(graph, gates);
  // Allocated only after the graph is complete; the graph, input and gates then stay for the
  // context's life.
  vad.graphBuffer = tensor::AllocContextTensors(c, tensor::CpuBufferType());
  if (!vad.graphBuffer) throw std::runtime_error("no memory for the detector");
  vad.graph = graph;
  vad.input = x;
  vad.gates = gates;
}

// The LSTM's input transform (512 values) of each window in `inputs` (640 samples each, a whole
// batch; windows past the real ones are zeros).
std::vector<float> InputGates(whisper_vad_context& vad, const std::vector<float>& inputs) {
  // Built lazily on the first call; later calls only set the input and compute, so the graph is
  // shared state.
  if (vad.graph == nullptr) BuildGraph(vad);
  // inputs must hold a full batch of 640 × 256 floats.
  tensor::TensorSet(vad.input, inputs.data(), 0, inputs.size() * sizeof(float));
  if (!vad.backend->Compute(vad.graph)) throw std::runtime_error("the detector's graph failed");
  // 512 gate values for each of the 256 windows, including the zero padding windows the caller
  // ignores.
  std::vector<float> out(static_cast<std::size_t>(4 * kHidden * kBatchWindows));
  tensor::TensorGet(vad.gates, out.data(), 0, out.size() * sizeof(float));
  return out;
}

float Sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

}  // namespace

std::vector<float> SpeechProbabilities(whisper_vad_context* ctx, std::span<const float> samples) {
  if (ctx == nullptr) throw std::runtime_error("no voice-activity model");
  // Windows are the ceiling of samples / 512. For example, 1000 samples give 2 windows, the second
  // with 488 real samples and 24 zeros. Empty input gives no windows and an empty result.
  const std::int64_t total = static_cast<std::int64_t>((samples.size() + kWindow - 1) / kWindow);
  std::vector<float> probabilities;
  probabilities.reserve(static_cast<std::size_t>(total));
  // The LSTM state starts from zero on every call and carries over from window to window, across
  // batches too.
  std::vector<float> hidden(kHidden, 0.0f);
  std::vector<float> cell(kHidden, 0.0f);
  std::vector<float> g(4 * kHidden);
  std::vector<float> window(kWindow);
  // The first window's leading 64 samples are zeros.
  float context[kContext] = {};
  constexpr int kInput = kWindow + 2 * kContext;
  for (std::int64_t first = 0; first < total; first += kBatchWindows) {
    const std::int64_t windows = std::min<std::int64_t>(kBatchWindows, total - first);
    // Cleared per batch, so the slots after the last real window stay zero. Their outputs are
    // never read, because the second loop stops at windows.
    std::vector<float> inputs(static_cast<std::size_t>(kInput) * kBatchWindows, 0.0f);
    for (std::int64_t w = 0; w < windows; ++w) {
      const std::size_t at = static_cast<std::size_t>((first + w) * kWindow);
      // Short only for the last window; at is always below size because every window index is
      // below total.
      const std::size_t n = std::min<std::size_t>(kWindow, samples.size() - at);
      std::fill(window.begin(), window.end(), 0.0f);
      std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), n, window.begin());
      float* in = inputs.data() + w * kInput;
      std::copy_n(context, kContext, in);
      std::copy(window.begin(), window.end(), in + kContext);
      // Reflect the last 64 samples beyond the end (the edge sample itself is not repeated).
      const int last = kContext + kWindow - 1;
      // last is 575, so k = 1 writes in[576] from in[574], and k = 64 writes in[639] from in[511].
      for (int k = 1; k <= kContext; ++k) in[last + k] = in[last - k];
      // The next window's context is this window's last 64 samples, including any zero padding.
      std::copy(window.end() - kContext, window.end(), context);
    }
    const std::vector<float> inputGates = InputGates(*ctx, inputs);
    for (std::int64_t w = 0; w < windows; ++w) {
      const float* xg = inputGates.data() + w * 4 * kHidden;
      // Each gate unit j gets its input transform, plus the folded bias, plus row j of whh dotted
      // with the previous hidden state.
      for (int j = 0; j < 4 * kHidden; ++j) {
        const float* row = ctx->whh.data() + static_cast<std::size_t>(j) * kHidden;
        float sum = xg[j] + ctx->bias[static_cast<std::size_t>(j)];
        for (int k = 0; k < kHidden; ++k) sum += row[k] * hidden[static_cast<std::size_t>(k)];
        g[static_cast<std::size_t>(j)] = sum;
      }
      float logit = ctx->outBias;
      for (int k = 0; k < kHidden; ++k) {
        // The 512 values are read as four 128-unit blocks in the order input, forget, cell
        // candidate, output.
        const float i = Sigmoid(g[static_cast<std::size_t>(k)]);
        const float f = Sigmoid(g[static_cast<std::size_t>(kHidden + k)]);
        const float cc = std::tanh(g[static_cast<std::size_t>(2 * kHidden + k)]);
        const float o = Sigmoid(g[static_cast<std::size_t>(3 * kHidden + k)]);
        cell[static_cast<std::size_t>(k)] = f * cell[static_cast<std::size_t>(k)] + i * cc;
        hidden[static_cast<std::size_t>(k)] = o * std::tanh(cell[static_cast<std::size_t>(k)]);
        // The output layer applies ReLU to the new hidden state, then takes a dot product with out
        // plus outBias; the sigmoid of that is the window's probability.
        logit += ctx->out[static_cast<std::size_t>(k)] * std::max(0.0f, hidden[static_cast<std::size_t>(k)]);
      }
      probabilities.push_back(Sigmoid(logit));
    }
  }
  return probabilities;
}

std::vector<SampleSegment> SegmentsFromProbabilities(std::span<const float> probabilities, std::int64_t n_samples,
                                                     const whisper_vad_params& params) {
  // Milliseconds become samples at 16 per ms (16 kHz): the default 250 ms is 4000 samples.
  const std::int64_t minSpeech = static_cast<std::int64_t>(params.min_speech_duration_ms) * 16;
  const std::int64_t minSilence = static_cast<std::int64_t>(params.min_silence_duration_ms) * 16;
  const std::int64_t pad = static_cast<std::int64_t>(params.speech_pad_ms) * 16;
  const double maxSeconds = params.max_speech_duration_s;
  // A limit applies only when finite and below 1e9 seconds, so the default float max means
  // unlimited.
  const bool limited = std::isfinite(maxSeconds) && maxSeconds < 1e9;
  const std::int64_t maxSpeech = limited ? static_cast<std::int64_t>(maxSeconds * 16000.0) : 0;
  const std::int64_t overlap = static_cast<std::int64_t>(params.samples_overlap * 16000.0f);
  // Hysteresis: speech starts at threshold but ends only below threshold - 0.15, which is 0.35 for
  // the default 0.5. Windows in between keep a segment open and leave any pending end in place.
  const float endThreshold = params.threshold - 0.15f;

  std::vector<SampleSegment> found;
  bool inSpeech = false;
  std::int64_t start = 0;
  std::int64_t possibleEnd = -1;
  // Segments shorter than minSpeech are dropped. Each close resets the pending end and leaves
  // speech.
  auto close = [&](std::int64_t end) {
    if (end - start >= minSpeech) found.push_back({start, end});
    inSpeech = false;
    possibleEnd = -1;
  };
  for (std::size_t i = 0; i < probabilities.size(); ++i) {
    const std::int64_t at = static_cast<std::int64_t>(i) * kWindow;
    const float p = probabilities[i];
    if (p >= params.threshold) {
      possibleEnd = -1;
      if (!inSpeech) {
        inSpeech = true;
        start = at;
        // The window that opens a segment skips the length and silence checks.
        continue;
      }
    }
    // A segment that reaches maxSpeech is closed at this window. If the window is still speech,
    // the next segment starts overlap samples earlier (0.1 s is 1600 samples); otherwise speech
    // ends here.
    if (inSpeech && limited && maxSpeech > 0 && at - start >= maxSpeech) {
      close(at);
      if (p >= params.threshold) {
        inSpeech = true;
        start = std::max<std::int64_t>(0, at - overlap);
      }
      continue;
    }
    if (inSpeech && p < endThreshold) {
      if (possibleEnd < 0) possibleEnd = at;
      // The first low window marks the pending end, and the segment closes there once minSilence
      // samples have passed. For example, with 1600 and an end at 10240, windows at 10752, 11264
      // and 11776 wait, and 12288 (2048 past) closes the segment at 10240.
      if (at - possibleEnd >= minSilence) close(possibleEnd);
    }
  }
  // A segment still open at the end runs to n_samples, since ends are exclusive.
  if (inSpeech) close(n_samples);

  // Padding: only the first segment's begin is padded here; later begins are moved by the previous
  // segment's step. A gap narrower than two pads is split halfway, so with 480-sample pads a 600
  // gap moves each side by 300. Ends are clamped to n_samples.
  for (std::size_t i = 0; i < found.size(); ++i) {
    SampleSegment& s = found[i];
    if (i == 0) s.begin = std::max<std::int64_t>(0, s.begin - pad);
    if (i + 1 < found.size()) {
      SampleSegment& next = found[i + 1];
      const std::int64_t silence = next.begin - s.end;
      if (silence < 2 * pad) {
        s.end += silence / 2;
        next.begin = std::max<std::int64_t>(0, next.begin - silence / 2);
      } else {
        s.end = std::min(n_samples, s.end + pad);
        next.begin = std::max<std::int64_t>(0, next.begin - pad);
      }
    } else {
      s.end = std::min(n_samples, s.end + pad);
    }
  }
  return found;
}

}  // namespace pexon::transcription::vad

whisper_vad_segments* whisper_vad_segments_from_samples(whisper_vad_context* ctx, whisper_vad_params params,
                                                        const float* samples, int n_samples) {
  // A negative count, or null samples with a positive count, returns null; null samples with a
  // count of 0 are accepted.
  if (ctx == nullptr || (samples == nullptr && n_samples > 0) || n_samples < 0) return nullptr;
  try {
    const std::span<const float> input(samples, static_cast<std::size_t>(n_samples));
    const std::vector<float> p = pexon::transcription::vad::SpeechProbabilities(ctx, input);
    auto result = std::make_unique<whisper_vad_segments>();
    for (const auto& s : pexon::transcription::vad::SegmentsFromProbabilities(p, n_samples, params)) {
      // Samples to centiseconds: 16000 / 100 = 160 per centisecond, so 4000 samples become 25.
      result->t0.push_back(static_cast<float>(s.begin) / 160.0f);
      result->t1.push_back(static_cast<float>(s.end) / 160.0f);
    }
    return result.release();
  } catch (const std::exception& e) {
    PEXON_ERROR("transcription", "whisper_vad_segments_from_samples: {}", e.what());
    return nullptr;
  }
}

int whisper_vad_segments_n_segments(whisper_vad_segments* segments) {
  // A null set counts as empty.
  return segments ? static_cast<int>(segments->t0.size()) : 0;
}
float whisper_vad_segments_get_segment_t0(whisper_vad_segments* segments, int i) {
  // i must be below whisper_vad_segments_n_segments of a non-null set; neither is checked here.
  return segments->t0[static_cast<std::size_t>(i)];
}
float whisper_vad_segments_get_segment_t1(whisper_vad_segments* segments, int i) {
  return segments->t1[static_cast<std::size_t>(i)];
}
// Deleting null does nothing.
void whisper_vad_free_segments(whisper_vad_segments* segments) { delete segments; }
