// The runtime end to end on generated models: states and backends, the mel front end, the encoder
// and decoding against the numpy reference, hand-crafted decoder models and the interface rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "parakeet/parakeet_internal.h"
#include "parakeet/tensor/testing.h"
#include "tests/parakeet/ParakeetTestSupport.h"

using parakeet_test::LogLines;
using parakeet_test::ModelPath;

namespace {

// Reads a whole file as raw native-endian floats. Trailing bytes that don't fill a whole float are
// dropped, and a missing file gives an empty vector.
std::vector<float> ReadFloats(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// Contexts built with these params never ask for a GPU. Tests therefore run on the CPU backend
// unless they build their own params.
parakeet_context_params CpuParams() {
  parakeet_context_params p = parakeet_context_default_params();
  p.use_gpu = false;
  return p;
}

// Lets ContextPtr release a context through parakeet_free when it leaves scope, including when an
// ASSERT returns early from a test.
struct ContextDeleter {
  void operator()(parakeet_context* c) const { parakeet_free(c); }
};
using ContextPtr = std::unique_ptr<parakeet_context, ContextDeleter>;

// Load messages go to a no-op callback, and then the default callback is restored. with_state
// false builds a context with no state, which the timings test relies on. A failed load yields a
// null ContextPtr, which callers check.
ContextPtr Load(const std::string& name, bool with_state = true) {
  parakeet_log_set([](pexon::tensor::LogLevel, const char*, void*) {}, nullptr);
  parakeet_context* c = with_state ? parakeet_init_from_file_with_params(ModelPath(name).c_str(), CpuParams())
                                   : parakeet_init_from_file_with_params_no_state(ModelPath(name).c_str(), CpuParams());
  parakeet_log_set(nullptr, nullptr);
  return ContextPtr(c);
}

// Default full-run params with two threads; every decode test starts from these.
parakeet_full_params Params() {
  parakeet_full_params p = parakeet_full_default_params(0);
  p.n_threads = 2;
  return p;
}

// Reference data lives under ref_<dir> in the models folder, e.g. Ref("f32", "mel.f32") reads
// ref_f32/mel.f32.
std::vector<float> Ref(const std::string& dir, const std::string& file) {
  return ReadFloats(ModelPath("ref_" + dir) + "/" + file);
}

// Copies ne[0] floats per frame for n_enc_frames frames, so the vector's length matches a
// reference dump of the same frames.
std::vector<float> EncOut(parakeet_state* state) {
  const auto d = static_cast<size_t>(state->enc_out->ne[0]);
  std::vector<float> out(d * static_cast<size_t>(state->n_enc_frames));
  pexon::tensor::TensorGet(state->enc_out, out.data(), 0, out.size() * sizeof(float));
  return out;
}

// |a - b| within tol relative to max(1, |b|), reporting the first offender.
void ExpectClose(const std::vector<float>& got, const std::vector<float>& want, double tol) {
  // Being ASSERTs in a void helper, a failure ends only this function; the calling test keeps
  // running with the failure recorded.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // Checked first so a NaN or infinity is reported as non-finite rather than as a distance.
    ASSERT_TRUE(std::isfinite(got[i])) << "at " << i;
    // The tolerance grows with the reference once it passes 1: with tol 1e-3, a want of 5 allows
    // 5e-3 and a want of 0.2 allows 1e-3.
    ASSERT_LE(std::fabs(got[i] - want[i]), tol * std::max(1.0, std::fabs(static_cast<double>(want[i]))))
        << "at " << i << ": " << got[i] << " vs " << want[i];
  }
}

// Records what the runtime reports through each callback of a full run. It also scripts the two
// callbacks that steer the run: begin decides whether encoding starts, and abort_after picks the
// poll that aborts.
struct Recorder {
  std::vector<int> progress;
  std::vector<parakeet_token_data> tokens;
  int segments = 0;
  // -1 never equals a poll count, which starts at 1, so by default the run is never aborted.
  int abort_after = -1;
  int polls = 0;
  bool begin = true;

  // Points every callback's user data at this Recorder, so the Recorder must outlive any run that
  // uses the returned params.
  parakeet_full_params Attach(parakeet_full_params p) {
    p.progress_callback = [](parakeet_context*, parakeet_state*, int32_t v, void* u) {
      static_cast<Recorder*>(u)->progress.push_back(v);
    };
    p.progress_callback_user_data = this;
    p.token_callback = [](parakeet_context*, parakeet_state*, const parakeet_token_data* t, void* u) {
      static_cast<Recorder*>(u)->tokens.push_back(*t);
    };
    p.token_callback_user_data = this;
    p.new_segment_callback = [](parakeet_context*, parakeet_state*, int32_t n, void* u) {
      // Adds up the counts passed in, so segments is the total of new segments over the run, not
      // the number of callback calls.
      static_cast<Recorder*>(u)->segments += n;
    };
    p.new_segment_callback_user_data = this;
    p.encoder_begin_callback = [](parakeet_context*, parakeet_state*, void* u) { return static_cast<Recorder*>(u)->begin; };
    p.encoder_begin_callback_user_data = this;
    p.abort_callback = [](void* u) {
      auto* self = static_cast<Recorder*>(u);
      // Counts every poll and asks to abort on exactly the abort_after-th one; later polls return
      // false again.
      return ++self->polls == self->abort_after;
    };
    p.abort_callback_user_data = this;
    return p;
  }
};

}  // namespace

// ---- states and backends ----

TEST(ParakeetState, CpuOnlyWithoutGpu) {
  // Capture starts before init so the load and backend messages are seen.
  LogLines log;
  // Even with use_gpu off, the log still reports the GPU probe. The state ends with a single CPU
  // backend.
  parakeet_context* ctx = parakeet_init_from_file_with_params(ModelPath("f32.bin").c_str(), CpuParams());
  ASSERT_NE(ctx, nullptr);
  EXPECT_TRUE(log.Has("parakeet_backend_init_gpu: no GPU found\n")) << log.All();
  ASSERT_EQ(ctx->state->backends.size(), 1u);
  EXPECT_EQ(ctx->state->backends[0]->GetDevice()->GetType(), pexon::tensor::DeviceType::Cpu);
  // The decode compute buffer size is reported during init.
  EXPECT_NE(log.All().find("parakeet_init_state: compute buffer (decode) = "), std::string::npos);
  parakeet_free(ctx);
}

TEST(ParakeetState, GpuChoiceAndAcceleratorOrder) {
  namespace testing_reg = pexon::tensor::testing;
  // Registering a fake GPU changes what init finds until ResetRegistrations runs at the end.
  pexon::tensor::Device* gpu = testing_reg::RegisterDevice("TestGPU", pexon::tensor::DeviceType::Gpu);
  {
    LogLines log;
    parakeet_context_params p = parakeet_context_default_params();
    // Asks for GPU index 1 while only one GPU is registered. Init then logs that no GPU was found
    // and keeps just one backend.
    p.gpu_device = 1;
    parakeet_context* ctx = parakeet_init_from_file_with_params(ModelPath("f32.bin").c_str(), p);
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(log.Has("parakeet_backend_init_gpu: no GPU found\n")) << log.All();
    EXPECT_EQ(ctx->state->backends.size(), 1u);
    parakeet_free(ctx);
  }
  // With an accelerator added, default params produce three backends in the order GPU,
  // accelerator, CPU. Model weights (pre_encode[0] here) land on the GPU.
  pexon::tensor::Device* npu = testing_reg::RegisterDevice("TestNPU", pexon::tensor::DeviceType::Accelerator);
  {
    LogLines log;
    parakeet_context* ctx =
        parakeet_init_from_file_with_params(ModelPath("f32.bin").c_str(), parakeet_context_default_params());
    ASSERT_NE(ctx, nullptr);
    EXPECT_NE(log.All().find("parakeet_backend_init_gpu: found GPU device "), std::string::npos) << log.All();
    EXPECT_NE(log.All().find("TestGPU (type: 1, cnt: 0)\n"), std::string::npos) << log.All();
    EXPECT_TRUE(log.Has("parakeet_backend_init_gpu: using TestGPU backend\n")) << log.All();
    EXPECT_TRUE(log.Has("parakeet_backend_init: using TestNPU backend\n")) << log.All();
    ASSERT_EQ(ctx->state->backends.size(), 3u);
    EXPECT_EQ(ctx->state->backends[0]->GetDevice(), gpu);
    EXPECT_EQ(ctx->state->backends[1]->GetDevice(), npu);
    EXPECT_EQ(ctx->state->backends[2]->GetDevice()->GetType(), pexon::tensor::DeviceType::Cpu);
    EXPECT_EQ(ctx->model.pre_encode[0]->buffer->Type()->GetDevice(), gpu);
    std::vector<float> zeros(16000, 0.0f);
    // A full run on one second of silence must succeed with this set of backends.
    EXPECT_EQ(parakeet_full(ctx, Params(), zeros.data(), 16000), 0);
    parakeet_free(ctx);
  }
  // Clears the fake devices so later tests see only the CPU.
  testing_reg::ResetRegistrations();
}

TEST(ParakeetState, FreshStateDecodesLikeAReset) {
  ContextPtr ctx = Load("f32.bin");
  ASSERT_NE(ctx, nullptr);
  const std::vector<float> input = Ref("f32", "input.f32");
  // ids[0] comes from a fresh state decoded without a reset, and ids[1] from one with
  // reset_decoder on. Equal lists show that a new state starts like a reset decoder.
  std::vector<int32_t> ids[2];
  for (int reset = 0; reset < 2; ++reset) {
    parakeet_state* st = parakeet_init_state(ctx.get());
    ASSERT_NE(st, nullptr);
    parakeet_full_params p = Params();
    p.reset_decoder = reset == 1;
    ASSERT_EQ(parakeet_full_with_state(ctx.get(), st, p, input.data(), static_cast<int>(input.size())), 0);
    for (const auto& t : st->decoded_tokens) ids[reset].push_back(t.id);
    parakeet_free_state(st);
  }
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_FALSE(ids[0].empty());
}

// ---- mel front end ----

TEST(ParakeetMel, FrameCounts) {
  ContextPtr ctx = Load("f32.bin");
  ASSERT_NE(ctx, nullptr);
  const struct {
    int samples;
    int frames;
  } cases[] = {{16000, 101}, {240000, 1501}, {480000, 3001}, {159, 1}, {0, 1}};
  for (const auto& c : cases) {
    std::vector<float> x(static_cast<size_t>(c.samples), 0.1f);
    ASSERT_EQ(parakeet_pcm_to_mel(ctx.get(), x.data(), c.samples, 2), 0);
    EXPECT_EQ(parakeet_n_len(ctx.get()), c.frames) << c.samples;
  }
}

// A model file without a window uses the periodic Hann table of n_fft samples.
TEST(ParakeetMel, HannWindowWhenTheFileHasNone) {
  ContextPtr ctx = Load("window0.bin");
  ASSERT_NE(ctx, nullptr);
  // An empty window confirms that the model brought no table, so the mel below uses the generated
  // Hann window.
  EXPECT_TRUE(ctx->window.empty());
  const std::vector<float> input = Ref("hann", "input.f32");
  ASSERT_EQ(parakeet_pcm_to_mel(ctx.get(), input.data(), static_cast<int>(input.size()), 2), 0);
  ExpectClose(ctx->state->mel.data, Ref("hann", "mel.f32"), 1e-3);
}

TEST(ParakeetMel, MatchesReferenceAndThreadCounts) {
  ContextPtr ctx = Load("f32.bin");
  ASSERT_NE(ctx, nullptr);
  const std::vector<float> input = Ref("f32", "input.f32");
  ASSERT_EQ(input.size(), 16000u);
  ASSERT_EQ(parakeet_pcm_to_mel(ctx.get(), input.data(), 16000, 1), 0);
  // Copied, because the next call overwrites the state's spectrogram.
  const std::vector<float> one = ctx->state->mel.data;
  ExpectClose(one, Ref("f32", "mel.f32"), 1e-3);
  ASSERT_EQ(parakeet_pcm_to_mel(ctx.get(), input.data(), 16000, 4), 0);
  // Four threads must give a bit-for-bit copy of the one-thread spectrogram, not merely a close
  // one.
  EXPECT_EQ(ctx->state->mel.data, one);
  // A thread count of zero is rejected with std::length_error rather than a return code.
  EXPECT_THROW(parakeet_pcm_to_mel(ctx.get(), input.data(), 16000, 0), std::length_error);
}

TEST(ParakeetMel, ShortInputsStayFinite) {
  ContextPtr ctx = Load("f32.bin");
  ASSERT_NE(ctx, nullptr);
  // All lengths are below 320 samples, down to a single sample. A sine keeps the input from being
  // constant.
  for (int n : {1, 100, 160, 319}) {
    std::vector<float> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) x[static_cast<size_t>(i)] = std::sin(0.3f * static_cast<float>(i));
    ASSERT_EQ(parakeet_pcm_to_mel(ctx.get(), x.data(), n, 3), 0);
    for (float v : ctx->state->mel.data) ASSERT_TRUE(std::isfinite(v)) << n;
  }
}

// ---- encoder ----

// Seeded models on the reference's spectrogram; a chunk shorter than its window (padded keys
// masked); and 8193 encoder frames, where attention takes the banded form.
TEST(ParakeetEncoder, MatchesReference) {
  const struct {
    const char* model;
    const char* ref;
    const char* mel;
    int window;  // 0: the input's length
    int frames;
  } cases[] = {{"f32.bin", "f32", "mel.f32", 0, 13},
               {"seed2.bin", "seed2", "mel.f32", 0, 19},
               {"f32.bin", "chunk", "mel_in.f32", 300, 38},
               {"f32.bin", "band", "mel_in.f32", 0, 8193}};
  for (const auto& c : cases) {
    ContextPtr ctx = Load(c.model);
    ASSERT_NE(ctx, nullptr);
    const std::vector<float> mel = Ref(c.ref, c.mel);
    // The references hold 16 bands per frame, so the frame count is the float count divided by 16.
    const int n_len = static_cast<int>(mel.size() / 16);
    ASSERT_EQ(parakeet_set_mel(ctx.get(), mel.data(), n_len, 16), 0);
    // The encode schedule is prepared for the case's window, or for the whole input when the
    // window is 0. Encoding then runs at offset 0 with four threads.
    ASSERT_TRUE(parakeet_ensure_encode_sched(*ctx, *ctx->state, c.window ? c.window : n_len));
    ASSERT_EQ(parakeet_encode(ctx.get(), 0, 4), 0);
    // The f32 case turns 101 mel frames into 13 encoder frames, one per 8 rounded up.
    EXPECT_EQ(ctx->state->n_enc_frames, c.frames) << c.ref;
    ExpectClose(EncOut(ctx->state), Ref(c.ref, "enc.f32"), 1e-3);
  }
}

TEST(ParakeetEncoder, GraphShapesAcrossTheAttentionLimit) {
  ContextPtr ctx = Load("f32.bin");
  ASSERT_NE(ctx, nullptr);
  parakeet_state& st = *ctx->state;
  // Encoder state is set up once with 16 bands and 8193, the largest T below, so every window can
  // build its graph on it.
  ASSERT_TRUE(parakeet_enc_state_init(st, st.backends.front().get(), 16, 8193));
  const struct {
    int window;
    int64_t T, mask_cols, n_pos;
    bool local;
  } cases[] = {{3000, 375, 375, 749, false}, {65536, 8192, 8192, 16383, false}, {65537, 8193, 257, 257, true}};
  for (const auto& c : cases) {
    // Only enc_window changes between cases, and the graph is rebuilt from it each time.
    st.enc_window = c.window;
    pexon::tensor::Graph* g = parakeet_build_graph_encode(*ctx, st);
    ASSERT_NE(g, nullptr);
    pexon::tensor::Tensor* out = pexon::tensor::GraphGetTensor(g, "encoder_out");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->ne[1], c.T) << c.window;
    pexon::tensor::Tensor* mask = pexon::tensor::GraphGetTensor(g, "attn_mask");
    EXPECT_EQ(mask->ne[0], c.mask_cols) << c.window;
    EXPECT_EQ(mask->ne[1], c.T) << c.window;
    EXPECT_EQ(pexon::tensor::GraphGetTensor(g, "pos_emb")->ne[1], c.n_pos) << c.window;
    pexon::tensor::Tensor* local = pexon::tensor::GraphGetTensor(g, "local_mask");
    EXPECT_EQ(local != nullptr, c.local) << c.window;
    if (local) {
      EXPECT_EQ(local->ne[0], 512);
      EXPECT_EQ(local->ne[1], 256);
    }
  }
}

TEST(ParakeetEncoder, OffsetsPastTheEndAndNegative) {
  ContextPtr ctx = Load("f32.bin");
  ASSERT_NE(ctx, nullptr);
  const std::vector<float> mel = Ref("f32", "mel.f32");
  ASSERT_EQ(parakeet_set_mel(ctx.get(), mel.data(), 101, 16), 0);
  ASSERT_TRUE(parakeet_ensure_encode_sched(*ctx, *ctx->state, 101));
  // Offset 200 lies past the 101 frames. The output must equal encoding an all-zero spectrogram
  // from the start, so frames past the end read as zeros.
  ASSERT_EQ(parakeet_encode(ctx.get(), 200, 2), 0);
  const std::vector<float> past = EncOut(ctx->state);
  std::vector<float> zeros(mel.size(), 0.0f);
  ASSERT_EQ(parakeet_set_mel(ctx.get(), zeros.data(), 101, 16), 0);
  // The schedule prepared above is reused, since the frame count hasn't changed.
  ASSERT_EQ(parakeet_encode(ctx.get(), 0, 2), 0);
  EXPECT_EQ(EncOut(ctx->state), past);

  LogLines log;
  // A negative offset makes evaluation fail; the call returns -1 and logs a line.
  EXPECT_EQ(parakeet_encode(ctx.get(), -1, 2), -1);
  EXPECT_TRUE(log.Has("parakeet_encode: failed to eval\n")) << log.All();
}

// ---- decoding ----

namespace {

// Everything one scripted run yields: the return code, the mel length, and segment texts and
// tokens read back through the public getters. It also holds the recorder's callback log.
struct Decoded {
  int result = 0;
  int n_len = 0;
  std::vector<std::string> texts;
  std::vector<std::vector<parakeet_token_data>> segments;
  Recorder rec;
};

// Decodes one second of silence with the Recorder attached, checks that every segment spans frame
// 0 to n_len, and copies out texts and tokens. With keep set, the context is handed to the caller
// instead of being freed on return.
Decoded RunScripted(const std::string& model, parakeet_context** keep = nullptr) {
  Decoded d;
  ContextPtr ctx = Load(model);
  EXPECT_NE(ctx, nullptr);
  // EXPECT rather than ASSERT, since ASSERT can't return a Decoded. The empty result then fails
  // the caller's own checks.
  if (!ctx) return d;
  std::vector<float> zeros(16000, 0.0f);
  d.result = parakeet_full(ctx.get(), d.rec.Attach(Params()), zeros.data(), 16000);
  d.n_len = parakeet_n_len(ctx.get());
  for (int i = 0; i < parakeet_full_n_segments(ctx.get()); ++i) {
    d.texts.emplace_back(parakeet_full_get_segment_text(ctx.get(), i));
    EXPECT_EQ(parakeet_full_get_segment_t0(ctx.get(), i), 0);
    EXPECT_EQ(parakeet_full_get_segment_t1(ctx.get(), i), d.n_len);
    std::vector<parakeet_token_data> toks;
    for (int j = 0; j < parakeet_full_n_tokens(ctx.get(), i); ++j) toks.push_back(parakeet_full_get_token_data(ctx.get(), i, j));
    d.segments.push_back(toks);
  }
  if (keep) *keep = ctx.release();
  return d;
}

}  // namespace

TEST(ParakeetDecode, ScriptedSequenceWithPunctuationPinned) {
  Decoded d = RunScripted("script_hello.bin");
  ASSERT_EQ(d.result, 0);
  ASSERT_EQ(d.texts, std::vector<std::string>{"hello world."});
  ASSERT_EQ(d.segments[0].size(), 4u);
  const struct {
    int id, frame, duration;
    int64_t t0, t1;
    bool word_start;
  } want[] = {{1, 0, 2, 0, 16, true}, {2, 2, 1, 16, 24, false}, {3, 3, 3, 24, 48, true}, {5, 6, 1, 48, 48, false}};
  for (size_t i = 0; i < 4; ++i) {
    const parakeet_token_data& t = d.segments[0][i];
    EXPECT_EQ(t.id, want[i].id) << i;
    EXPECT_EQ(t.frame, want[i].frame) << i;
    EXPECT_EQ(t.duration, want[i].duration) << i;
    EXPECT_EQ(t.t0, want[i].t0) << i;
    EXPECT_EQ(t.t1, want[i].t1) << i;
    EXPECT_EQ(t.word_start, want[i].word_start) << i;
    EXPECT_GT(t.p, 0.99f);
    EXPECT_NEAR(std::exp(t.logp), t.p, 1e-6);
  }
  // The callback saw the times before refinement.
  ASSERT_EQ(d.rec.tokens.size(), 4u);
  // Before refinement the last token ran from 48 to 56: frame 6 times 8, plus one frame for its
  // duration of 1.
  EXPECT_EQ(d.rec.tokens[3].t0, 48);
  EXPECT_EQ(d.rec.tokens[3].t1, 56);
  EXPECT_EQ(d.rec.segments, 1);
}

TEST(ParakeetDecode, PeriodFirstKeepsItsTimes) {
  Decoded d = RunScripted("script_period_first.bin");
  ASSERT_EQ(d.segments.size(), 1u);
  ASSERT_EQ(d.segments[0].size(), 2u);
  EXPECT_EQ(d.segments[0][0].t0, 0);
  EXPECT_EQ(d.segments[0][0].t1, 16);
  EXPECT_EQ(d.segments[0][1].t0, 16);
  EXPECT_EQ(d.segments[0][1].t1, 24);
  // A leading period keeps its own 0 to 16 span instead of being collapsed to zero length.
  EXPECT_EQ(d.texts[0], ". world");
}

TEST(ParakeetDecode, DurationFourOnZeros) {
  Decoded d = RunScripted("script_a4.bin");
  ASSERT_EQ(d.result, 0);
  EXPECT_EQ(d.n_len, 101);
  ASSERT_EQ(d.texts, std::vector<std::string>{"a a a a"});
  // Duration 4 advances four frames per token, and frame k gives t0 = 8k, so frames 0, 4, 8, 12
  // map to 0, 32, 64, 96.
  const int64_t frames[] = {0, 4, 8, 12}, t0[] = {0, 32, 64, 96}, t1[] = {32, 64, 96, 128};
  ASSERT_EQ(d.segments[0].size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(d.segments[0][i].frame, frames[i]);
    EXPECT_EQ(d.segments[0][i].t0, t0[i]);
    EXPECT_EQ(d.segments[0][i].t1, t1[i]);
  }
}

TEST(ParakeetDecode, DurationZeroEmitsTenPerFrame) {
  Decoded d = RunScripted("script_a0.bin");
  ASSERT_EQ(d.segments.size(), 1u);
  ASSERT_EQ(d.segments[0].size(), 130u);
  // A zero duration stays on the same frame. Frame i / 10 shows the decoder moves on after ten
  // tokens per frame, so 130 tokens cover frames 0 to 12.
  for (size_t i = 0; i < 130; ++i) EXPECT_EQ(d.segments[0][i].frame, static_cast<int>(i / 10)) << i;
}

TEST(ParakeetDecode, BlankSpecialEqualAndJump) {
  {
    // All-blank output gives no text, no segments and no token callbacks.
    Decoded d = RunScripted("script_blank.bin");
    EXPECT_EQ(d.result, 0);
    EXPECT_TRUE(d.texts.empty());
    EXPECT_EQ(d.rec.segments, 0);
    EXPECT_TRUE(d.rec.tokens.empty());
  }
  {
    // Special tokens still reach the token callback, four of them here, but leave no text or
    // segment.
    Decoded d = RunScripted("script_special.bin");
    EXPECT_EQ(d.result, 0);
    EXPECT_TRUE(d.texts.empty());
    EXPECT_EQ(d.rec.segments, 0);
    EXPECT_EQ(d.rec.tokens.size(), 4u);
  }
  {
    Decoded d = RunScripted("script_equal.bin");
    ASSERT_FALSE(d.rec.tokens.empty());
    EXPECT_EQ(d.rec.tokens[0].id, 0);
    EXPECT_EQ(d.rec.tokens[0].duration_index, 0);
  }
  {
    // One token of duration 40 at frame 0 ends at 320, eight per frame.
    Decoded d = RunScripted("script_jump.bin");
    ASSERT_EQ(d.rec.tokens.size(), 1u);
    EXPECT_EQ(d.rec.tokens[0].duration, 40);
    EXPECT_EQ(d.rec.tokens[0].t1, 320);
  }
}

TEST(ParakeetDecode, ContinuedDecodeStartsWithASpace) {
  parakeet_context* raw = nullptr;
  Decoded first = RunScripted("script_hello.bin", &raw);
  ContextPtr ctx(raw);
  ASSERT_NE(ctx, nullptr);
  std::vector<float> zeros(16000, 0.0f);
  parakeet_full_params p = Params();
  // The decoder is kept across runs. The new segment starts with a space and holds only this run's
  // 4 tokens, while decoded_tokens has grown to 8.
  p.reset_decoder = false;
  ASSERT_EQ(parakeet_full(ctx.get(), p, zeros.data(), 16000), 0);
  ASSERT_EQ(parakeet_full_n_segments(ctx.get()), 1);
  EXPECT_STREQ(parakeet_full_get_segment_text(ctx.get(), 0), " hello world.");
  EXPECT_EQ(parakeet_full_n_tokens(ctx.get(), 0), 4);
  EXPECT_EQ(ctx->state->decoded_tokens.size(), 8u);
}

TEST(ParakeetDecode, SeededModelsFollowTheReference) {
  for (const char* name : {"f32", "seed2"}) {
    ContextPtr ctx = Load(std::string(name) + ".bin");
    ASSERT_NE(ctx, nullptr);
    const std::vector<float> mel = Ref(name, "mel.f32");
    ASSERT_EQ(parakeet_set_mel(ctx.get(), mel.data(), static_cast<int>(mel.size() / 16), 16), 0);
    // Null samples with length 0 decode the spectrogram set just above instead of computing a new
    // one.
    ASSERT_EQ(parakeet_full(ctx.get(), Params(), nullptr, 0), 0);
    std::ifstream in(ModelPath(std::string("ref_") + name) + "/tokens.txt");
    int id = 0, frame = 0, dur = 0;
    double margin = 0;
    size_t i = 0;
    const auto& got = ctx->state->decoded_tokens;
    // Each reference line holds an id, a frame, a duration and a margin; tokens are compared in
    // order.
    while (in >> id >> frame >> dur >> margin) {
      ASSERT_LT(i, got.size()) << name;
      EXPECT_EQ(got[i].id, id) << name << " token " << i;
      EXPECT_EQ(got[i].frame, frame) << name << " token " << i;
      EXPECT_EQ(got[i].duration, dur) << name << " token " << i;
      ++i;
      if (margin <= 1e-3) break;  // past a near tie the two may part ways
    }
    // At least one token must have been compared, so an empty or missing tokens.txt fails.
    EXPECT_GT(i, 0u) << name;
  }
}

// ---- interface ----

TEST(ParakeetInterface, RoutesByInputLength) {
  ContextPtr ctx = Load("f32.bin");
  ASSERT_NE(ctx, nullptr);
  // n_audio_ctx frames is the boundary. At exactly that length the run reports progress 0 only,
  // and one frame beyond it also reports 100. In both cases enc_window becomes the full mel
  // length.
  const int n_ctx = parakeet_n_audio_ctx(ctx.get());
  for (int extra : {0, 1}) {
    std::vector<float> mel(static_cast<size_t>(n_ctx + extra) * 16, 0.5f);
    ASSERT_EQ(parakeet_set_mel(ctx.get(), mel.data(), n_ctx + extra, 16), 0);
    Recorder rec;
    ASSERT_EQ(parakeet_full(ctx.get(), rec.Attach(Params()), nullptr, 0), 0);
    EXPECT_EQ(rec.progress, extra ? std::vector<int>({0, 100}) : std::vector<int>({0})) << extra;
    EXPECT_EQ(ctx->state->enc_window, n_ctx + extra);
  }
}

TEST(ParakeetInterface, CallbackFailuresAndAbort) {
  ContextPtr ctx = Load("script_hello.bin");
  ASSERT_NE(ctx, nullptr);
  std::vector<float> zeros(16000, 0.0f);
  {
    Recorder rec;
    rec.begin = false;
    LogLines log;
    // A begin callback returning false stops the run with -6 and a log line.
    EXPECT_EQ(parakeet_full(ctx.get(), rec.Attach(Params()), zeros.data(), 16000), -6);
    EXPECT_TRUE(log.Has("parakeet_chunk: encoder_begin_callback returned false - aborting\n")) << log.All();
  }
  {
    Recorder rec;
    rec.abort_after = 5;  // encode, priming, first joint step, its prediction, the next joint step
    LogLines log;
    // Aborting on the fifth poll returns -7 after one token (id 1) has been decoded, and no
    // segment is published.
    EXPECT_EQ(parakeet_full(ctx.get(), rec.Attach(Params()), zeros.data(), 16000), -7);
    EXPECT_TRUE(log.Has("parakeet_chunk: failed to decode\n")) << log.All();
    ASSERT_EQ(ctx->state->decoded_tokens.size(), 1u);
    EXPECT_EQ(ctx->state->decoded_tokens[0].id, 1);
    EXPECT_EQ(parakeet_full_n_segments(ctx.get()), 0);
  }
  {
    Recorder rec;
    rec.abort_after = 1;
    // Aborting on the very first poll, during encode, returns -6 like a refused begin.
    EXPECT_EQ(parakeet_full(ctx.get(), rec.Attach(Params()), zeros.data(), 16000), -6);
  }
}

TEST(ParakeetInterface, EmptySpectrogramAndTokenText) {
  ContextPtr ctx = Load("script_hello.bin");
  ASSERT_NE(ctx, nullptr);
  // On a fresh context with no spectrogram set, a run on null and 0 still succeeds.
  EXPECT_EQ(parakeet_full(ctx.get(), Params(), nullptr, 0), 0);
  std::vector<float> zeros(16000, 0.0f);
  ASSERT_EQ(parakeet_full(ctx.get(), Params(), zeros.data(), 16000), 0);
  ASSERT_EQ(parakeet_full_n_segments(ctx.get()), 1);
  // The piece text keeps its U+2581 word marker.
  EXPECT_STREQ(parakeet_full_get_token_text(ctx.get(), 0, 0), "\u2581hel");
  EXPECT_EQ(parakeet_full_get_token_id(ctx.get(), 0, 2), 3);
  EXPECT_GT(parakeet_full_get_token_p(ctx.get(), 0, 2), 0.99f);
  // An id outside the vocabulary reads as an empty piece, kept from then on.
  ctx->state->result_all[0].tokens[0].id = 99;
  EXPECT_STREQ(parakeet_full_get_token_text(ctx.get(), 0, 0), "");
  EXPECT_EQ(ctx->vocab.id_to_token.count(99), 1u);
}

TEST(ParakeetInterface, SetMelChecksBands) {
  ContextPtr ctx = Load("f32.bin");
  ASSERT_NE(ctx, nullptr);
  std::vector<float> mel(20 * 16, 1.0f);
  ASSERT_EQ(parakeet_set_mel(ctx.get(), mel.data(), 20, 16), 0);
  LogLines log;
  // The band count must match the model's 16. A mismatch returns -1 and leaves the earlier
  // spectrogram and its length untouched.
  EXPECT_EQ(parakeet_set_mel(ctx.get(), mel.data(), 16, 15), -1);
  EXPECT_TRUE(log.Has("parakeet_set_mel_with_state: invalid number of mel bands: 15 (expected 16)\n")) << log.All();
  EXPECT_EQ(parakeet_n_len(ctx.get()), 20);
  EXPECT_EQ(ctx->state->mel.data, mel);
}

TEST(ParakeetInterface, TimingsAndVersion) {
  EXPECT_STREQ(parakeet_version(), "1.9.5-dev");
  {
    ContextPtr bare = Load("f32.bin", false);
    ASSERT_NE(bare, nullptr);
    // Without a state there is nothing to report, so the timings are null.
    EXPECT_EQ(parakeet_get_timings(bare.get()), nullptr);
  }
  ContextPtr ctx = Load("script_hello.bin");
  ASSERT_NE(ctx, nullptr);
  std::vector<float> zeros(16000, 0.0f);
  ASSERT_EQ(parakeet_full(ctx.get(), Params(), zeros.data(), 16000), 0);
  // The returned struct belongs to the caller, who releases it with std::free.
  parakeet_timings* t = parakeet_get_timings(ctx.get());
  ASSERT_NE(t, nullptr);
  EXPECT_GE(t->encode_ms, 0.0f);
  std::free(t);
  EXPECT_EQ(ctx->state->n_encode, 1);
  // One encode, four sampled tokens, and five predictions, one more than the samples.
  EXPECT_EQ(ctx->state->n_sample, 4);
  EXPECT_EQ(ctx->state->n_predict, 5);

  LogLines log;
  parakeet_print_timings(ctx.get());
  const char* const prefixes[] = {"\n", "parakeet_print_timings:     load time = ",
                                  "parakeet_print_timings:     fallbacks =   0 p /   0 h\n",
                                  "parakeet_print_timings:      mel time = ", "parakeet_print_timings:   sample time = ",
                                  "parakeet_print_timings:   encode time = ", "parakeet_print_timings:   decode time = ",
                                  "parakeet_print_timings:  predict time = ", "parakeet_print_timings:    - build     = ",
                                  "parakeet_print_timings:    - alloc     = ", "parakeet_print_timings:    - compute   = ",
                                  "parakeet_print_timings:    total time = "};
  // The print emits exactly these twelve lines, each starting with its prefix. Entry 4 is the
  // sample time, which must show the 4 runs.
  ASSERT_EQ(log.Lines().size(), std::size(prefixes));
  for (size_t i = 0; i < std::size(prefixes); ++i) {
    EXPECT_EQ(log.Lines()[i].rfind(prefixes[i], 0), 0u) << log.Lines()[i];
  }
  EXPECT_NE(log.Lines()[4].find("/     4 runs ("), std::string::npos) << log.Lines()[4];
  // Resetting zeroes the counters, n_encode among them.
  parakeet_reset_timings(ctx.get());
  EXPECT_EQ(ctx->state->n_encode, 0);
}
