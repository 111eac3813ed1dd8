// Model files through the creation functions: every checked fault with its exact lines, cuts at
// every section boundary and through the records, weight types and placement, and the loader's
// close call, and the refusal of anything but a regular file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <sstream>

#include "ParakeetTestSupport.h"
#include "parakeet/parakeet_internal.h"
#include "parakeet/tensor/testing.h"

namespace {

using parakeet_test::LogLines;
using parakeet_test::MemoryLoader;
using parakeet_test::ModelPath;
using parakeet_test::ReadBytes;

// Every model-load log line starts with kLoad, and every failed creation through the loader ends
// the log with kFailed.
const std::string kLoad = "parakeet_model_load: ";
const std::string kFailed = "parakeet_init_with_params_no_state: failed to load model\n";
// 12 + 2 * 29 + 1 + 3 * 1 + 6 = 80 tensors for a model with two encoder layers and one LSTM layer.
// It follows the same formula the good-file test uses with per-file counts.
constexpr int kTinyRecords = 12 + 2 * 29 + 1 + 3 * 1 + 6;

// Loads `bytes` (or its first `size` bytes) through a counting loader.
parakeet_context* LoadBytes(const std::vector<char>& bytes, size_t size, int* closes,
                            parakeet_context_params params = parakeet_context_default_params()) {
  // MemoryLoader serves only the first `size` bytes, so a smaller size acts as a file cut at that
  // offset.
  MemoryLoader source{&bytes, size};
  parakeet_model_loader loader = source.Loader();
  // The closes counted during init are copied out after it returns, so callers can check that each
  // failed load closed its loader exactly once.
  parakeet_context* ctx = parakeet_init_with_params_no_state(&loader, params);
  *closes = source.closes;
  return ctx;
}

// Each faulty file must give a null context, close its loader once, log its own line and end the
// log with kFailed.
TEST(ParakeetLoader, FaultyFilesFailWithTheirLine) {
  struct Row {
    const char* file;
    std::string line;
  };
  const Row rows[] = {
      {"bad_magic.bin", kLoad + "invalid model data (bad magic)\n"},
      {"ctx5001.bin",
       "parakeet_validate_hparams: invalid Parakeet metadata: n_audio_ctx = 5001, expected > 0 and <= 5000\n. Unsafe "
       "parameter loaded. "},
      {"ctx0.bin",
       "parakeet_validate_hparams: invalid Parakeet metadata: n_audio_ctx = 0, expected > 0 and <= 5000\n. Unsafe "
       "parameter loaded. "},
      {"ftype9.bin", kLoad + "invalid model (bad ftype value 9)\n"},
      {"filter_bins.bin", kLoad + "invalid filter bank 16 x 300 (expected 16 x 257)\n"},
      {"window_long.bin", kLoad + "invalid window length 513 (expected 0 to 512)\n"},
      {"duration_big.bin", kLoad + "invalid tdt duration 2147483648\n"},
      {"vocab_count.bin", kLoad + "invalid vocabulary count 17 (expected 0 to 16)\n"},
      {"piece_long.bin", kLoad + "invalid piece length 5000 for token 0\n"},
      {"five_dims.bin", kLoad + "invalid n_dims 5 in model file (expected 0 <= n_dims <= 4)\n"},
      {"ttype_43.bin", kLoad + "invalid ttype 43 in model file (expected 0 <= ttype < 43)\n"},
      {"ttype_q4.bin", kLoad + "tensor 'joint.pred.bias' has type 2, which this build cannot load\n"},
      {"unknown_name.bin", kLoad + "unknown tensor 'encoder.layers.99.mystery.weight' in model file\n"},
      {"wrong_shape.bin", kLoad +
                              "tensor 'encoder.layers.1.self_attn.pos_bias_u' has wrong shape in model file: got [2, "
                              "8, 1, 1], expected [8, 2, 1, 1]\n"},
      {"missing.bin", kLoad + "ERROR not all tensors loaded from model file - expected " + std::to_string(kTinyRecords) +
                          ", got " + std::to_string(kTinyRecords - 2) + "\n"},
      {"no_records.bin",
       kLoad + "ERROR not all tensors loaded from model file - expected " + std::to_string(kTinyRecords) + ", got 0\n"},
  };
  for (const Row& r : rows) {
    const std::vector<char> bytes = ReadBytes(ModelPath(r.file));
    ASSERT_FALSE(bytes.empty()) << r.file;
    // A fresh LogLines for each row, so Has and Lines().back() see only this load's output.
    LogLines log;
    int closes = 0;
    parakeet_context* ctx = LoadBytes(bytes, bytes.size(), &closes);
    EXPECT_EQ(ctx, nullptr) << r.file;
    parakeet_free(ctx);
    EXPECT_EQ(closes, 1) << r.file;
    EXPECT_TRUE(log.Has(r.line)) << r.file << "\n" << log.All();
    EXPECT_EQ(log.Lines().back(), kFailed) << r.file;
  }
}

// Five dimensions are refused while the record header is read, before the tensor name, so no part
// of that name may appear in the log.
TEST(ParakeetLoader, FiveDimensionsFailBeforeTheName) {
  LogLines log;
  int closes = 0;
  const std::vector<char> bytes = ReadBytes(ModelPath("five_dims.bin"));
  EXPECT_EQ(LoadBytes(bytes, bytes.size(), &closes), nullptr);
  EXPECT_EQ(log.All().find("norm_conv"), std::string::npos);
}

// Each good file must load with its header lines logged, the expected weight type, file type,
// layer count and tensor count, and every weight buffer tagged for Weights.
TEST(ParakeetLoader, GoodFilesLoadWithTheirHeaderLines) {
  struct Row {
    const char* file;
    tensor::Type wtype;
    int ftype;
    int layers;
    int lstm_layers;
    std::vector<std::string> lines;
    int32_t bos;
  };
  const Row rows[] = {
      {"f32.bin", tensor::Type::F32, 0, 2, 1,
       {kLoad + "ftype                  = 0\n", kLoad + "qntvr                  = 0\n",
        kLoad + "arch                   = Parakeet TDT\n", kLoad + "eps                    = 0.000010\n",
        kLoad + "loaded window function with 400 samples\n", kLoad + "loaded tdt_durations: [0 1 2 3 4 ]\n",
        kLoad + "loaded vocab with 16 tokens (blank_id=16, unk=0, bos=0, eos=0)\n",
        "parakeet_init_with_params_no_state: initialized mel cache with n_fft = 512\n"},
       0},
      {"f16_qntvr.bin", tensor::Type::F16, 1, 2, 1,
       {kLoad + "ftype                  = 1\n", kLoad + "qntvr                  = 1\n"}, 0},
      {"f16_two_lstm.bin", tensor::Type::F16, 1, 2, 2, {kLoad + "n_pred_layers          = 2\n"}, 0},
      {"layers17.bin", tensor::Type::F32, 0, 17, 1,
       {"parakeet_validate_hparams: non-standard Parakeet metadata: n_audio_layer = 17, expected 24\n. Transcription "
        "will be affected. "},
       0},
      {"bos_s.bin", tensor::Type::F32, 0, 2, 1,
       {kLoad + "loaded vocab with 16 tokens (blank_id=16, unk=0, bos=14, eos=15)\n"}, 14},
      {"bos_tr.bin", tensor::Type::F32, 0, 2, 1,
       {kLoad + "loaded vocab with 16 tokens (blank_id=16, unk=0, bos=14, eos=15)\n"}, 14},
  };
  for (const Row& r : rows) {
    LogLines log;
    parakeet_context* ctx =
        parakeet_init_from_file_with_params_no_state(ModelPath(r.file).c_str(), parakeet_context_default_params());
    ASSERT_NE(ctx, nullptr) << r.file << "\n" << log.All();
    for (const std::string& line : r.lines) EXPECT_TRUE(log.Has(line)) << r.file << ": " << line << "\n" << log.All();
    EXPECT_EQ(ctx->wtype, r.wtype) << r.file;
    EXPECT_EQ(parakeet_model_ftype(ctx), r.ftype) << r.file;
    EXPECT_EQ(parakeet_model_n_audio_layer(ctx), r.layers) << r.file;
    // For layers17.bin with one LSTM layer this is 12 + 29 * 17 + 1 + 3 + 6 = 515. Both the tensor
    // map size and `n_loaded` must equal it.
    const size_t expected = 12 + 29 * static_cast<size_t>(r.layers) + 1 + 3 * static_cast<size_t>(r.lstm_layers) + 6;
    EXPECT_EQ(ctx->model.tensors.size(), expected) << r.file;
    EXPECT_EQ(ctx->model.n_loaded, static_cast<int>(expected)) << r.file;
    EXPECT_EQ(parakeet_token_bos(ctx), r.bos) << r.file;
    EXPECT_EQ(parakeet_n_vocab(ctx), 16);
    EXPECT_EQ(parakeet_model_n_audio_ctx(ctx), 300);
    EXPECT_EQ(ctx->path_model, ModelPath(r.file));
    for (const auto& buffer : ctx->model.buffers) EXPECT_EQ(buffer->GetUsage(), tensor::Buffer::Usage::Weights);
    parakeet_free(ctx);
  }
}

TEST(ParakeetLoader, Q8WeightsWithAPredictionWidthTheBlockDoesNotDivide) {
  LogLines log;
  parakeet_context* ctx =
      parakeet_init_from_file_with_params_no_state(ModelPath("q8_0.bin").c_str(), parakeet_context_default_params());
  ASSERT_NE(ctx, nullptr) << log.All();
  const parakeet_model& m = ctx->model;
  // These prediction and joint weights are expected as F32, while the pre-encode, encoder and
  // joint_enc weights below keep Q8_0 and the batch counter stays I32.
  for (const tensor::Tensor* t : {m.pred_embed, m.layers_lstm[0].weight_ih, m.layers_lstm[0].weight_hh, m.joint_pred_w,
                                  m.joint_net_w}) {
    EXPECT_EQ(t->type, tensor::Type::F32) << t->name;
  }
  for (const tensor::Tensor* t : {m.pre_encode[0], m.layers_encoder[1].attn_q_w, m.layers_encoder[0].ff1_linear2_w,
                                  m.layers_encoder[0].conv_pw1_w, m.joint_enc_w}) {
    EXPECT_EQ(t->type, tensor::Type::Q8_0) << t->name;
  }
  EXPECT_EQ(m.layers_encoder[0].conv_bn_num_batches->type, tensor::Type::I32);
  parakeet_free(ctx);
}

// What a cut at `offset` must report, from the section list the generator wrote.
std::string ExpectedCutLine(const std::string& sections_path, const std::vector<char>& bytes, size_t offset) {
  // Each line of the sections file is an offset followed by one space and a name. getline keeps
  // that space, hence substr(1).
  std::ifstream in(sections_path);
  std::vector<std::pair<size_t, std::string>> sections;
  size_t at;
  std::string name;
  while (in >> at && std::getline(in, name)) sections.emplace_back(at, name.substr(1));
  // The first five entries act as the ends of the fixed sections: a cut below entry i, and past
  // the earlier entries, lies in fixed[i].
  const char* const fixed[] = {"header", "filter bank", "window", "durations", "vocabulary"};
  for (size_t i = 0; i < 5; ++i) {
    if (offset < sections[i].first) return kLoad + "model file ends early in " + fixed[i] + "\n";
  }
  int complete = 0;
  // From entry 5 on, consecutive entries bound one tensor record each; the final entry serves only
  // as the last record's end.
  for (size_t i = 5; i + 1 < sections.size(); ++i) {
    const size_t start = sections[i].first, end = sections[i + 1].first;
    // A cut exactly at a record start leaves `complete` whole records, which is reported as the
    // not-all-loaded error rather than an early end.
    if (offset == start) break;
    if (offset > start && offset < end) {
      int32_t n_dims, name_len;
      std::memcpy(&n_dims, bytes.data() + start, 4);
      std::memcpy(&name_len, bytes.data() + start + 4, 4);
      // A record is three 4-byte fields, then 4 bytes per dimension, then the name. A cut before
      // that point ends in the record header; a cut after it ends in the named tensor's data.
      const size_t data_start = start + 12 + 4 * static_cast<size_t>(n_dims) + static_cast<size_t>(name_len);
      if (offset < data_start) return kLoad + "model file ends early in tensor records\n";
      return kLoad + "model file ends early in tensor '" + sections[i].second.substr(7) + "'\n";
    }
    // Each record that ends at or before the cut counts as loaded.
    ++complete;
  }
  return kLoad + "ERROR not all tensors loaded from model file - expected " + std::to_string(kTinyRecords) + ", got " +
         std::to_string(complete) + "\n";
}

// The offsets tried are every section boundary and the byte before it, every 53rd byte, and 10
// bytes before the end. Each cut must fail, close the loader once, log the line ExpectedCutLine
// derives and end with kFailed.
TEST(ParakeetLoader, CutFilesFailAtEveryBoundaryAndInsideEveryRecord) {
  const std::string path = ModelPath("f32.bin");
  const std::vector<char> bytes = ReadBytes(path);
  std::vector<size_t> offsets;
  {
    std::ifstream in(path + ".sections");
    size_t at;
    std::string name;
    while (in >> at && std::getline(in, name)) {
      // Offsets equal to the file size are left out, because the whole f32.bin loads successfully.
      if (at < bytes.size()) offsets.push_back(at);
      // Skipped at 0, where `at - 1` would wrap around as size_t.
      if (at > 0) offsets.push_back(at - 1);
    }
  }
  for (size_t o = 0; o < bytes.size(); o += 53) offsets.push_back(o);
  offsets.push_back(bytes.size() - 10);
  for (size_t offset : offsets) {
    LogLines log;
    int closes = 0;
    parakeet_context* ctx = LoadBytes(bytes, offset, &closes);
    ASSERT_EQ(ctx, nullptr) << "cut at " << offset;
    EXPECT_EQ(closes, 1);
    const std::string line = ExpectedCutLine(path + ".sections", bytes, offset);
    ASSERT_TRUE(log.Has(line)) << "cut at " << offset << " expected " << line << "\n" << log.All();
    EXPECT_EQ(log.Lines().back(), kFailed);
  }
  // Ten bytes before the end sits inside the last record's data.
  LogLines log;
  int closes = 0;
  // Repeated on its own to pin the exact tensor name for a cut inside the last record's data.
  EXPECT_EQ(LoadBytes(bytes, bytes.size() - 10, &closes), nullptr);
  EXPECT_TRUE(log.Has(kLoad + "model file ends early in tensor 'joint.joint_net.2.bias'\n")) << log.All();
}

// The same file loaded by path and from memory must give byte-identical tensors, the same window,
// filters and durations, and a path only for the file load.
TEST(ParakeetCreation, FileAndBufferCreationAgree) {
  const std::string path = ModelPath("f16_two_lstm.bin");
  std::vector<char> bytes = ReadBytes(path);
  LogLines log;
  parakeet_context* from_file = parakeet_init_from_file_with_params_no_state(path.c_str(), parakeet_context_default_params());
  parakeet_context* from_buffer =
      parakeet_init_from_buffer_with_params_no_state(bytes.data(), bytes.size(), parakeet_context_default_params());
  ASSERT_NE(from_file, nullptr);
  ASSERT_NE(from_buffer, nullptr);
  EXPECT_TRUE(log.Has("parakeet_init_from_file_with_params_no_state: loading model from '" + path + "'\n"));
  EXPECT_TRUE(log.Has("parakeet_init_from_buffer_with_params_no_state: loading model from buffer\n"));
  EXPECT_EQ(from_buffer->path_model, "");
  ASSERT_EQ(from_file->model.tensors.size(), from_buffer->model.tensors.size());
  for (const auto& [name, t] : from_file->model.tensors) {
    const tensor::Tensor* u = from_buffer->model.tensors.at(name);
    ASSERT_EQ(tensor::NumBytes(t), tensor::NumBytes(u)) << name;
    EXPECT_EQ(std::memcmp(t->data, u->data, tensor::NumBytes(t)), 0) << name;
  }
  EXPECT_EQ(from_file->window, from_buffer->window);
  EXPECT_EQ(from_file->model.filters.data, from_buffer->model.filters.data);
  EXPECT_EQ(from_file->model.tdt_durations, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  parakeet_free(from_file);
  parakeet_free(from_buffer);
}

TEST(ParakeetCreation, MissingPathAndFailedWeightBuffer) {
  // An empty buffer, without an address, ends before the magic number.
  for (std::vector<char> empty : {std::vector<char>(), std::vector<char>(1, 'g')}) {
    LogLines log;
    // The empty vector is passed as nullptr with size 0 and the one-byte buffer is still too
    // short; both end the log with kFailed.
    EXPECT_EQ(parakeet_init_from_buffer_with_params_no_state(empty.empty() ? nullptr : empty.data(), empty.size(),
                                                             parakeet_context_default_params()),
              nullptr);
    EXPECT_EQ(log.Lines().back(), kFailed);
  }
  {
    LogLines log;
    EXPECT_EQ(parakeet_init_from_file_with_params_no_state("/nonexistent/model.bin", parakeet_context_default_params()),
              nullptr);
    EXPECT_EQ(log.Lines().back(), "parakeet_init_from_file_with_params_no_state: failed to open '/nonexistent/model.bin'\n");
  }
  const std::vector<char> bytes = ReadBytes(ModelPath("f32.bin"));
  LogLines log;
  // All CPU allocations fail only around this one load and are restored at once so later tests
  // allocate normally; the loader must still be closed once.
  tensor::CpuBufferType()->FailAllocations(true);
  int closes = 0;
  parakeet_context* ctx = LoadBytes(bytes, bytes.size(), &closes);
  tensor::CpuBufferType()->FailAllocations(false);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(closes, 1);
  EXPECT_NE(log.All().find(kLoad + "failed to allocate CPU buffer of "), std::string::npos) << log.All();
  EXPECT_EQ(log.Lines().back(), kFailed);
}

TEST(ParakeetCreation, ExtraCpuBufferTypeTakesOnlyTheOperationsItSupports) {
  // Registers an extra CPU buffer type that supports only MulMat. Weights whose kind maps to
  // MulMat must be placed in it, and all others in the plain CPU type.
  tensor::BufferType* extra = tensor::testing::RegisterCpuExtraBufferType("CPU_MATMUL", {tensor::Op::MulMat});
  LogLines log;
  parakeet_context* ctx =
      parakeet_init_from_file_with_params_no_state(ModelPath("f16_qntvr.bin").c_str(), parakeet_context_default_params());
  ASSERT_NE(ctx, nullptr) << log.All();
  int on_extra = 0;
  for (const auto& [name, t] : ctx->model.tensors) {
    const std::string kind = name;
    bool matmul = false;
    for (const auto& [k, pattern] : PARAKEET_TENSOR_NAMES) {
      char buf[300];
      // Tensor name patterns take a layer number; layers 0 and 1 cover this two-layer file, and
      // patterns without a number match unchanged.
      for (int layer = 0; layer < 2; ++layer) {
        std::snprintf(buf, sizeof buf, pattern, layer);
        if (kind == buf) matmul = PARAKEET_TENSOR_INFO.at(k) == tensor::Op::MulMat;
      }
    }
    EXPECT_STREQ(t->buffer->Name(), matmul ? "CPU_MATMUL" : "CPU") << name;
    on_extra += matmul;
    (void)extra;
  }
  EXPECT_EQ(on_extra, 1 + 2 * 9 + 2 + 3);  // pre-encode out, 9 per layer, 2 per LSTM layer, 3 in the joint
  EXPECT_NE(log.All().find("  CPU_MATMUL total size = "), std::string::npos) << log.All();
  EXPECT_NE(log.All().find("         CPU total size = "), std::string::npos) << log.All();
  parakeet_free(ctx);
  tensor::testing::ResetRegistrations();  // the buffer types outlive the models placed in them
}

// Three contexts from one file: before the GPU device is registered, after it, and after it with
// use_gpu off.
TEST(ParakeetCreation, GpuDeviceTakesEveryWeightThroughUpload) {
  const std::string path = ModelPath("f32.bin");
  LogLines log;
  parakeet_context* cpu = parakeet_init_from_file_with_params_no_state(path.c_str(), parakeet_context_default_params());
  tensor::testing::RegisterDevice("TestGPU", tensor::DeviceType::Gpu);
  parakeet_context* gpu = parakeet_init_from_file_with_params_no_state(path.c_str(), parakeet_context_default_params());
  parakeet_context_params off = parakeet_context_default_params();
  off.use_gpu = false;
  parakeet_context* no_gpu = parakeet_init_from_file_with_params_no_state(path.c_str(), off);
  ASSERT_NE(cpu, nullptr);
  ASSERT_NE(gpu, nullptr);
  ASSERT_NE(no_gpu, nullptr);
  // The registered test device makes the count 2.
  EXPECT_TRUE(log.Has("parakeet_init_with_params_no_state: devices    = 2\n")) << log.All();
  for (const auto& [name, t] : gpu->model.tensors) {
    EXPECT_STREQ(t->buffer->Name(), "TestGPU") << name;
    EXPECT_FALSE(t->buffer->IsHost());
    const tensor::Tensor* c = cpu->model.tensors.at(name);
    EXPECT_EQ(std::memcmp(t->data, c->data, tensor::NumBytes(t)), 0) << name;
    // With use_gpu false, every weight stays on the CPU even though a GPU device is registered.
    EXPECT_STREQ(no_gpu->model.tensors.at(name)->buffer->Name(), "CPU") << name;
  }
  parakeet_free(cpu);
  parakeet_free(gpu);
  parakeet_free(no_gpu);
  tensor::testing::ResetRegistrations();
}

// Checks the defaults of both parameter structs. The by-ref variants are heap copies freed by
// their own free functions, and every free function accepts nullptr.
TEST(ParakeetCreation, ParametersVersionAndSystemInfo) {
  const parakeet_context_params cp = parakeet_context_default_params();
  EXPECT_TRUE(cp.use_gpu);
  EXPECT_EQ(cp.gpu_device, 0);
  parakeet_context_params* cpr = parakeet_context_default_params_by_ref();
  EXPECT_TRUE(cpr->use_gpu);
  parakeet_free_context_params(cpr);
  parakeet_free_context_params(nullptr);

  const parakeet_full_params fp = parakeet_full_default_params(0);
  // The default thread count stays between 1 and 4.
  EXPECT_GE(fp.n_threads, 1);
  EXPECT_LE(fp.n_threads, 4);
  EXPECT_TRUE(fp.reset_decoder);
  EXPECT_EQ(fp.n_mel_frames, 0);
  EXPECT_EQ(fp.new_segment_callback, nullptr);
  EXPECT_EQ(fp.abort_callback, nullptr);
  parakeet_full_params* fpr = parakeet_full_default_params_by_ref(0);
  EXPECT_EQ(fpr->n_threads, fp.n_threads);
  parakeet_free_params(fpr);
  parakeet_free_params(nullptr);

  EXPECT_STREQ(parakeet_version(), "1.9.5-dev");
  const std::string info = parakeet_print_system_info();
  EXPECT_EQ(info.rfind("PARAKEET : CPU : ", 0), 0u) << info;
  EXPECT_NE(info.find("BLAS = OpenBLAS | "), std::string::npos) << info;
  parakeet_free(nullptr);
}

}  // namespace

// Only a regular file is read as a model: a FIFO (whose open would wait for a writer for good)
// and a folder are refused at once, a missing file as before.
TEST(ParakeetCreation, OnlyARegularFileIsRead) {
  // mkdtemp replaces the XXXXXX in place, so `folder` then names the new directory, which also
  // serves as the folder case.
  char folder[] = "/tmp/parakeet-loader-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string fifo = std::string(folder) + "/model.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string fn = "parakeet_init_from_file_with_params_no_state: ";
  const std::pair<std::string, std::string> rows[] = {
      {fifo, fn + "'" + fifo + "' is not a regular file\n"},
      {folder, fn + "'" + std::string(folder) + "' is not a regular file\n"},
      {std::string(folder) + "/missing.bin", fn + "failed to open '" + std::string(folder) + "/missing.bin'\n"},
  };
  // The FIFO and the folder must be refused as not regular files, and the missing path must still
  // give the failed-to-open line.
  for (const auto& [path, line] : rows) {
    LogLines log;
    EXPECT_EQ(parakeet_init_from_file_with_params_no_state(path.c_str(), parakeet_context_default_params()), nullptr);
    EXPECT_TRUE(log.Has(line)) << log.All();
  }
  ::unlink(fifo.c_str());
  ::rmdir(folder);
}
