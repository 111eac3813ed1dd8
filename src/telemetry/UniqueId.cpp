/*
 * Produces operation ids from one process-wide 64-bit Mersenne Twister, seeded once from the
 * system random device and shared under a mutex.
 */
#include "telemetry/UniqueId.h"

#include <cstdint>
#include <mutex>
#include <random>

#include <fmt/format.h>

namespace pexon::benchmark {

namespace {

struct Generator {
  std::mutex mutex;
  std::mt19937_64 engine;
  Generator() {
    std::random_device device("/dev/urandom");
    engine.seed(static_cast<std::uint64_t>(device()));
  }
};

Generator& ProcessGenerator() {
  static Generator generator;
  return generator;
}

}  // namespace

std::string UniqueId() {
  Generator& generator = ProcessGenerator();
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  {
    // Holding the lock across both draws keeps them consecutive even when threads call at once.
    std::lock_guard<std::mutex> lock(generator.mutex);
    first = generator.engine();
    second = generator.engine();
  }
  return fmt::format("{:016x}{:016x}", first, second);
}

}  // namespace pexon::benchmark
