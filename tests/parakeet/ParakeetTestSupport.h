#pragma once
// Shared by the runtime's tests: the generated model folder, a log capture on the runtime's
// callback, and a loader over bytes in memory that counts its close calls.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "parakeet/parakeet.h"

namespace parakeet_test {

inline std::string ModelPath(const std::string& name) { return std::string(PARAKEET_TEST_MODELS) + "/" + name; }

inline std::vector<char> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Collects every runtime message while alive; the default callback is back afterwards.
class LogLines {
 public:
  LogLines() { parakeet_log_set(&LogLines::Collect, this); }
  ~LogLines() { parakeet_log_set(nullptr, nullptr); }
  const std::vector<std::string>& Lines() const { return lines_; }
  bool Has(const std::string& line) const {
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }
  std::string All() const {
    std::string s;
    for (const auto& l : lines_) s += l;
    return s;
  }

 private:
  static void Collect(pexon::tensor::LogLevel, const char* text, void* self) {
    static_cast<LogLines*>(self)->lines_.emplace_back(text);
  }
  std::vector<std::string> lines_;
};

// Loader over a byte range; counts close calls.
struct MemoryLoader {
  const std::vector<char>* bytes;
  size_t size;
  size_t offset = 0;
  int closes = 0;

  parakeet_model_loader Loader() {
    parakeet_model_loader l{};
    l.context = this;
    l.read = [](void* c, void* out, size_t n) -> size_t {
      auto* self = static_cast<MemoryLoader*>(c);
      const size_t take = std::min(n, self->size - self->offset);
      std::copy_n(self->bytes->data() + self->offset, take, static_cast<char*>(out));
      self->offset += take;
      return take;
    };
    l.eof = [](void* c) -> bool {
      auto* self = static_cast<MemoryLoader*>(c);
      return self->offset >= self->size;
    };
    l.close = [](void* c) { ++static_cast<MemoryLoader*>(c)->closes; };
    return l;
  }
};

}  // namespace parakeet_test
