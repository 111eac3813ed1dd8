// The runtime end to end on generated models: states and backends, the mel front end, the encoder
// and decoding against the numpy reference, hand-crafted decoder models and the interface rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "parakeet/parakeet_internal.h"
#include "parakeet/tensor/testing.h"
#include "tests/parakeet/ParakeetTestSupport.h"

using parakeet_test::LogLines;
using parakeet_test::ModelPath;

namespace {

std::vector<float> ReadFloats(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

parakeet_context_params CpuParams() {
  parakeet_context_params p = parakeet_context_default_params();
  p.use_gpu = false;
  return p;
}

struct ContextDeleter {
  void operator()(parakeet_context* c) const { parakeet_free(c); }
};
using ContextPtr = std::unique_ptr<parakeet_context, ContextDeleter>;

ContextPtr Load(const std::string& name, bool with_state = true) {
  parakeet_log_set([](pexon::tensor::LogLevel, const char*, void*) {}, nullptr);
  parakeet_context* c = with_state ? parakeet_init_from_file_with_params(ModelPath(name).c_str(), CpuParams())
                                   : parakeet_init_from_file_with_params_no_state(ModelPath(name).c_str(), CpuParams());
  parakeet_log_set(nullptr, nullptr);
  return ContextPtr(c);
}

parakeet_full_params Params() {
  parakeet_full_params p = parakeet_full_default_params(0);
  p.n_threads = 2;
  return p;
}

}  // namespace

TEST(ParakeetRuntime, FullOnZerosRuns) {
  ContextPtr ctx = Load("f32.bin");
  ASSERT_NE(ctx, nullptr);
  std::vector<float> zeros(16000, 0.0f);
  EXPECT_EQ(parakeet_full(ctx.get(), Params(), zeros.data(), static_cast<int>(zeros.size())), 0);
  EXPECT_EQ(parakeet_n_len(ctx.get()), 101);
}
