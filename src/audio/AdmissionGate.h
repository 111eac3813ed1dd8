#pragma once
// Lets real-time callbacks act on a value (a session number, a source id) while the gate is
// open, and lets the closer wait for callbacks already inside. Writers never wait.
#include <atomic>
#include <cstdint>

namespace pexon::audio {

class AdmissionGate {
 public:
  void open(std::int64_t value) { admitted_.store(value, std::memory_order_seq_cst); }

  // A writer counts itself inside and then reads the admitted value (0: closed); it acts only
  // on a non-zero value and must `leave` in every case.
  std::int64_t enter() {
    inside_.fetch_add(1, std::memory_order_seq_cst);
    return admitted_.load(std::memory_order_seq_cst);
  }
  void leave() { inside_.fetch_sub(1, std::memory_order_seq_cst); }

  std::int64_t admitted() const { return admitted_.load(std::memory_order_seq_cst); }

  // Closes the gate, waits until no writer is inside and returns the value that was admitted.
  // A wait of over 100 ms is logged on "audio" under `name`.
  std::int64_t close(const char* name);

 private:
  std::atomic<std::int64_t> admitted_{0};
  std::atomic<std::int32_t> inside_{0};
};

}  // namespace pexon::audio
