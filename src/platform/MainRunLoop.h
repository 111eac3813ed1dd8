#pragma once
// The main thread's run loop: a queue of jobs that other threads post for the main thread, run
// by the frame tick between frames (once per tick, without waiting). Jobs posted while a pass
// runs wait for the next pass.
#include <functional>

namespace pexon::platform {

// Queues a job for the main thread. Safe from any thread.
void PostToMainThread(std::function<void()> job);

// Runs the jobs queued before the call, in posting order, and returns without waiting for more.
// A job that throws leaves the pass; the jobs after it stay queued for the next pass. Returns the
// number of jobs run. Main thread only.
std::size_t RunMainRunLoopOnce();

}  // namespace pexon::platform
