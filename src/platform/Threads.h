#pragma once
#include <cstdint>
#include <string>

namespace pexon::platform {

// Names the calling thread (Linux keeps 15 bytes of it). With `registerWithLog` the logging
// library also learns the thread's id now, for the "[%t]" field of its later lines.
void NameCurrentThread(const char* name, bool registerWithLog = true);
inline void NameCurrentThread(const std::string& name, bool registerWithLog = true) {
  NameCurrentThread(name.c_str(), registerWithLog);
}

// The calling thread's system name.
std::string CurrentThreadName();

// Moves the calling thread to background priority (nice 19); logs a warning when refused.
void LowerToBackgroundPriority();

// Raises the calling thread to audio-class priority (nice -10; never a real-time policy). When the
// system refuses, logs a warning on "audio" and the thread keeps its default priority.
void RaiseToAudioPriority();

// The time-constraint scheduling of a frame period, in clock units of the given timebase.
struct TimeConstraintPolicy {
  std::uint32_t period = 0;
  std::uint32_t computation = 0;
  std::uint32_t constraint = 0;
  bool preemptible = true;
};
TimeConstraintPolicy TimeConstraintPolicyFor(double periodMs, std::uint32_t timebaseNumer,
                                             std::uint32_t timebaseDenom);

// Real-time scheduling of the calling thread for the life of the object (the frame loop).
// On Linux: SCHED_FIFO where permitted; otherwise a warning and default scheduling.
class FramePacingPriority {
 public:
  explicit FramePacingPriority(double periodMs);
  ~FramePacingPriority();
  FramePacingPriority(const FramePacingPriority&) = delete;
  FramePacingPriority& operator=(const FramePacingPriority&) = delete;

  bool applied() const { return applied_; }
  const TimeConstraintPolicy& policy() const { return policy_; }

 private:
  bool applied_ = false;
  TimeConstraintPolicy policy_;
  int previousPolicy_ = 0;
  int previousPriority_ = 0;
};

struct OsDescription {
  std::string name;
  std::string version;
  std::string build;
  std::string release;
  std::string raw;
};

// Describes the operating system for crash reports (uname on Linux).
OsDescription DescribeThisOs();

}  // namespace pexon::platform
