// A speech model file as the runtime reads it, from memory: any bytes either load as a model
// (on the CPU) or are refused with a message, never a crash. The loader's messages are dropped.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "parakeet/parakeet.h"

namespace {

void Drop(pexon::tensor::LogLevel, const char*, void*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (parakeet_log_set(Drop, nullptr), true);
  (void)quiet;
  // The loader reads from a buffer it may not change; a copy keeps the input's bounds exact.
  std::vector<std::uint8_t> bytes(data, data + size);
  parakeet_context_params params = parakeet_context_default_params();
  params.use_gpu = false;
  if (parakeet_context* context = parakeet_init_from_buffer_with_params_no_state(bytes.data(), bytes.size(), params)) {
    parakeet_free(context);
  }
  return 0;
}
