/*
 * Gives each calling thread its own alternate signal stack through a thread_local object. The
 * object maps the memory and registers it on the thread's first call. When the thread exits, it
 * unregisters the stack and unmaps it.
 */
#include "platform/SignalStack.h"

#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>

namespace pexon::platform {

namespace {

// Room for the fatal handler's formatting and backtrace, whatever the system minimum is.
constexpr std::size_t kSignalStackBytes = 256 * 1024;

class ThreadSignalStack {
 public:
  ThreadSignalStack() {
    // Uses the larger of 256 KiB and the system's SIGSTKSZ.
    const std::size_t size = std::max<std::size_t>(kSignalStackBytes, static_cast<std::size_t>(SIGSTKSZ));
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    // If mmap or sigaltstack fails, the thread has no alternate stack and memory_ stays null, so
    // the destructor does nothing.
    if (memory == MAP_FAILED) return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = size;
    if (::sigaltstack(&stack, nullptr) != 0) {
      ::munmap(memory, size);
      return;
    }
    memory_ = memory;
    size_ = size;
  }

  ~ThreadSignalStack() {
    if (memory_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    // The memory is unmapped only after the stack has been disabled; if disabling fails, the
    // mapping is kept rather than freeing a stack that is still registered.
    if (::sigaltstack(&off, nullptr) == 0) ::munmap(memory_, size_);
  }

  ThreadSignalStack(const ThreadSignalStack&) = delete;
  ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

 private:
  void* memory_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

// The thread_local object is built only on the first call in each thread, which makes later calls
// no-ops.
void EnsureSignalStack() { thread_local ThreadSignalStack stack; }

}  // namespace pexon::platform
