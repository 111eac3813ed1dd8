#pragma once
// A per-thread alternate stack for fatal-signal handlers, so that a thread which overflowed its
// own stack can still report the crash.

namespace pexon::platform {

// Gives the calling thread an alternate signal stack (once; later calls do nothing). It is
// released when the thread ends. Handlers installed with SA_ONSTACK run on it.
void EnsureSignalStack();

}  // namespace pexon::platform
