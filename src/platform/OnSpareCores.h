#pragma once
// A scope around CPU work of a speech model. On this platform the scheduler needs no hint, so
// it does nothing.
#include <cstdint>

namespace pexon::platform {

class OnSpareCores {
 public:
  OnSpareCores() = default;
  ~OnSpareCores() = default;
  OnSpareCores(const OnSpareCores&) = delete;
  OnSpareCores& operator=(const OnSpareCores&) = delete;

 private:
  [[maybe_unused]] std::int32_t state_ = 0;
};

}  // namespace pexon::platform
