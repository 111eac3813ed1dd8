#pragma once
// Turns the timeline into sound: every 10 ms on the "audio-mixer" thread one 480-frame block is
// pulled, the record mix goes to the record bus while the microphone records, and the playback
// mix is queued into the output FIFO. The pace follows the host clock and the FIFO fill.
// When the playback device throws its sound away, the mixer may sleep while idle: after a run of
// ticks with no source and no recording it pauses that device, empties the FIFO (silence only)
// and waits, without a timeout, until a source is added; then it mixes again and restarts the
// device once the FIFO holds its preroll, as at start-up, so every block keeps its latency.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "audio/AudioTimeline.h"
#include "audio/MicCapture.h"
#include "audio/PlaybackOutput.h"
#include "audio/RecordingBridge.h"
#include "platform/clock/Clock.h"

namespace pexon::audio {

// Mixer health, kept only while the A/V-sync probe is on.
struct MixerHealth {
  std::atomic<std::int64_t> maxTickGapUs{0};
  std::atomic<std::int64_t> minFifoFrames{kOutputFifoFrames};
  std::atomic<std::int64_t> mixClockLagUs{0};
  std::atomic<std::int64_t> maxLateUs{0};
  std::atomic<std::int64_t> lateTicks{0};
  std::atomic<std::int64_t> skippedFrames{0};
  void reset(std::int64_t fifoFrames);
};

// One second without sound: longer than the FIFO and the device ring take to drain.
inline constexpr std::int64_t kIdleTicksBeforeSleep = 100;

class Mixer {
 public:
  Mixer(AudioTimeline& timeline, RecordingBridge& bridge, PlaybackOutput& output, MicCapture& mic,
        platform::Clock& clock = platform::AppClock());
  ~Mixer();
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  void start();
  void stop();
  bool isRunning() const { return running_.load(std::memory_order_acquire); }

  // Lets the thread sleep after `ticks` idle ticks (0: never). Set before `start`.
  void setIdleSleepAfter(std::int64_t ticks) { idleSleepTicks_ = ticks; }
  // True while the thread sleeps for want of sound.
  bool isAsleep() const { return asleep_.load(std::memory_order_acquire); }
  // Wakes a sleeping thread (a source was added); harmless otherwise.
  void wake();

  MixerHealth& health() { return health_; }
  const MixerHealth& health() const { return health_; }

  // The next tick's period for the FIFO fill after queueing: 8 ms when 2 ms below the preroll,
  // else 10 ms plus up to 2 ms as the fill rises above it.
  static std::int64_t NextPeriodUs(std::int64_t fill);

  // The pieces of the thread body, also driven directly by tests on a manual clock:
  // `beginTicks` sets the running flag and the schedule, `tick` runs one tick, `endTicks` clears
  // the flag.
  void beginTicks();
  void tick();
  void endTicks() { running_.store(false, std::memory_order_release); }
  bool waitFor(std::int64_t us);
  void queueForDevice(bool late);

 private:
  void run();
  void restartSchedule();
  // Sleeps until woken when the FIFO's device discards its sound; false when stopping.
  bool sleepWhileIdle();
  void startDeviceOncePrerolled(std::int64_t now);

  AudioTimeline& timeline_;
  RecordingBridge& bridge_;
  PlaybackOutput& output_;
  MicCapture& mic_;
  platform::Clock& clock_;

  std::thread thread_;
  std::atomic<bool> running_{false};
  std::mutex waitMutex_;
  std::condition_variable waitCv_;
  bool probeEnabled_ = false;
  bool wakeRequested_ = false;  // under waitMutex_
  std::atomic<bool> asleep_{false};
  std::int64_t idleSleepTicks_ = 0;
  MixerHealth health_;

  // Mixer thread only.
  std::unique_ptr<float[]> playBlock_;
  std::unique_ptr<float[]> recordBlock_;
  std::int64_t startUs_ = 0;
  std::int64_t deadlineUs_ = 0;
  std::int64_t ticks_ = 0;
  std::int64_t previousNowUs_ = 0;
  bool capturingBefore_ = false;
  std::int64_t recordStartHostUs_ = 0;
  std::int64_t recordStartTick_ = 0;
  std::int64_t lagCheckTick_ = -1;
  std::int64_t idleTicks_ = 0;
  std::int64_t resumedUs_ = -1;  // set from a wake until the device runs again
};

}  // namespace pexon::audio
