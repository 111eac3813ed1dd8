/*
 * Provides helpers to name the current thread, change its scheduling and describe the OS. Naming a
 * thread also gives it an alternate signal stack. The nice-value helpers act on the calling
 * thread's kernel id. FramePacingPriority switches the thread to SCHED_FIFO for its lifetime and
 * restores the previous policy and priority when destroyed.
 */
#include "platform/Threads.h"
#include "platform/SignalStack.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <spdlog/details/os.h>

#include "logging/Log.h"

namespace pexon::platform {

void NameCurrentThread(const char* name, bool registerWithLog) {
  // Every named engine thread can report a stack overflow.
  EnsureSignalStack();
  if (name == nullptr) return;
  char shortName[16];
  // Linux thread names hold 16 bytes with the terminator, so names are cut to 15 characters;
  // "parent-watchdog" fits exactly.
  std::strncpy(shortName, name, sizeof(shortName) - 1);
  shortName[sizeof(shortName) - 1] = '\0';
  // A failure to set the name is ignored.
  pthread_setname_np(pthread_self(), shortName);
  if (registerWithLog) {
    (void)spdlog::details::os::thread_id();
  }
}

std::string CurrentThreadName() {
  char buf[64] = {0};
  // Returns an empty name when the query fails.
  if (pthread_getname_np(pthread_self(), buf, sizeof(buf)) != 0) return {};
  return std::string(buf);
}

void LowerToBackgroundPriority() {
  // The kernel thread id from gettid makes setpriority change this thread alone rather than the
  // whole process.
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  // 19 is the lowest priority a nice value can give.
  if (setpriority(PRIO_PROCESS, tid, 19) != 0) {
    PEXON_WARN("transcription",
               "[ThreadPriority] pthread_set_qos_class_self_np failed (errno={}); thread stays at "
               "default scheduling priority",
               errno);
  }
}

void RaiseToAudioPriority() {
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  // A negative nice value usually needs privilege; without it the call fails and the thread keeps
  // its priority.
  if (setpriority(PRIO_PROCESS, tid, -10) != 0) {
    PEXON_WARN("audio",
               "[ThreadPriority] pthread_set_qos_class_self_np failed (errno={}); thread stays at "
               "default scheduling priority",
               errno);
  }
}

TimeConstraintPolicy TimeConstraintPolicyFor(double periodMs, std::uint32_t timebaseNumer,
                                             std::uint32_t timebaseDenom) {
  TimeConstraintPolicy p;
  // A zero numerator is replaced by 1 to avoid dividing by zero.
  if (timebaseNumer == 0) timebaseNumer = 1;
  // scale is timebase ticks per millisecond; with 1/1 it is 1,000,000, so a 16.67 ms period
  // becomes 16,670,000 ticks with a computation of 8,335,000.
  const double scale = 1000000.0 * static_cast<double>(timebaseDenom) / static_cast<double>(timebaseNumer);
  p.period = static_cast<std::uint32_t>(periodMs * scale);
  p.computation = static_cast<std::uint32_t>(periodMs * 0.5 * scale);
  p.constraint = static_cast<std::uint32_t>(periodMs * scale);
  p.preemptible = true;
  return p;
}

FramePacingPriority::FramePacingPriority(double periodMs)
    : policy_(TimeConstraintPolicyFor(periodMs, 1, 1)) {
  sched_param previous{};
  if (pthread_getschedparam(pthread_self(), &previousPolicy_, &previous) == 0) {
    // If the query fails, the previous policy and priority keep their member defaults.
    previousPriority_ = previous.sched_priority;
  }
  sched_param rt{};
  // Even the lowest FIFO priority runs ahead of normally scheduled threads; the switch usually
  // needs privilege, and without it applied_ stays false.
  rt.sched_priority = sched_get_priority_min(SCHED_FIFO);
  const int kr = pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt);
  if (kr == 0) {
    applied_ = true;
  } else {
    PEXON_WARN("frame",
               "[ThreadPriority] thread_policy_set(TIME_CONSTRAINT) failed (kr={}); the frame loop "
               "keeps its default scheduling",
               kr);
  }
}

FramePacingPriority::~FramePacingPriority() {
  // Scheduling is restored only if the constructor's switch succeeded.
  if (!applied_) return;
  sched_param back{};
  back.sched_priority = previousPriority_;
  // pthread_self makes this act on the destroying thread, so the object must be destroyed on the
  // thread that created it.
  const int kr = pthread_setschedparam(pthread_self(), previousPolicy_, &back);
  if (kr != 0) {
    PEXON_WARN("frame",
               "[ThreadPriority] thread_policy_set(STANDARD) failed (kr={}); the thread stays real-time",
               kr);
  }
}

OsDescription DescribeThisOs() {
  OsDescription d;
  utsname u{};
  // If uname fails, the description keeps its default fields.
  if (uname(&u) == 0) {
    d.name = u.sysname;
    d.version = u.release;
    d.build = u.version;
  }
  return d;
}

}  // namespace pexon::platform
