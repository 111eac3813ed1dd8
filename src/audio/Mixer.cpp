/*
 * Runs the mixing loop on its own thread. Each tick pulls one block from the timeline and hands
 * the record mix to the bridge while the microphone records. It then queues the playback mix into
 * the output FIFO and waits until a deadline advanced by a period that follows the FIFO fill. run
 * repeats tick and, once enough idle ticks pass, calls sleepWhileIdle, which may pause the device
 * and block until wake or stop. After a wake, tick restarts the device once the preroll is queued
 * or the preroll wait runs out. Health counters are written only when the probe is enabled.
 */
#include "audio/Mixer.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "logging/Log.h"
#include "platform/Environment.h"
#include "platform/Threads.h"

namespace pexon::audio {

namespace {
// A deadline more than 2 s in the past is abandoned rather than caught up tick by tick.
constexpr std::int64_t kStallUs = 2000000;
// A tick more than 10 ms past its deadline counts as late.
constexpr std::int64_t kLateUs = 10000;
// The record-start lag check runs 80 ticks after recording begins, about 0.8 s at 10 ms a tick.
constexpr int kLagCheckTicks = 80;
constexpr std::int64_t kHealthyLagUs = 51000;
constexpr int kFullFifoWaits = 4;
// As long as the start-up waits for the preroll before it starts the device anyway.
constexpr std::int64_t kPrerollWaitUs = 300000;

std::int64_t FramesToUs(std::int64_t frames) { return frames * 1000000 / kMixSampleRate; }

void StoreMax(std::atomic<std::int64_t>& a, std::int64_t v) {
  if (v > a.load(std::memory_order_relaxed)) a.store(v, std::memory_order_relaxed);
}
void StoreMin(std::atomic<std::int64_t>& a, std::int64_t v) {
  if (v < a.load(std::memory_order_relaxed)) a.store(v, std::memory_order_relaxed);
}
}  // namespace

void MixerHealth::reset(std::int64_t fifoFrames) {
  maxTickGapUs.store(0, std::memory_order_relaxed);
  minFifoFrames.store(fifoFrames, std::memory_order_relaxed);
  mixClockLagUs.store(0, std::memory_order_relaxed);
  maxLateUs.store(0, std::memory_order_relaxed);
  lateTicks.store(0, std::memory_order_relaxed);
  skippedFrames.store(0, std::memory_order_relaxed);
}

Mixer::Mixer(AudioTimeline& timeline, RecordingBridge& bridge, PlaybackOutput& output, MicCapture& mic,
             platform::Clock& clock)
    : timeline_(timeline),
      bridge_(bridge),
      output_(output),
      mic_(mic),
      clock_(clock),
      playBlock_(new float[static_cast<std::size_t>(kMixBlockFrames) * kMixChannels]()),
      recordBlock_(new float[static_cast<std::size_t>(kMixBlockFrames) * kMixChannels]()) {}

Mixer::~Mixer() { stop(); }

std::int64_t Mixer::NextPeriodUs(std::int64_t fill) {
  // More than 96 frames (2 ms at 48 kHz) below the preroll, the next tick comes early to refill.
  if (fill < static_cast<std::int64_t>(kOutputPrerollFrames) - 96) return 8000;
  // Assuming 10 ms per 480-frame block, a fill 48 frames under the preroll gives -1000 us, so the
  // period is 9 ms. A fill 240 frames above gives 5000 us, which is capped to a 12 ms period.
  const std::int64_t extra =
      (fill - static_cast<std::int64_t>(kOutputPrerollFrames)) * kMixTickUs / kMixBlockFrames;
  return kMixTickUs + std::min<std::int64_t>(extra, 2000);
}

void Mixer::start() {
  // A second start while the thread exists does nothing.
  if (thread_.joinable()) return;
  probeEnabled_ = AvSyncProbeEnabled();
  running_.store(true, std::memory_order_release);
  thread_ = std::thread([this] { run(); });
}

void Mixer::stop() {
  {
    // running_ is cleared under waitMutex_, so a waiter that has just checked its predicate cannot
    // miss the notify.
    std::lock_guard<std::mutex> lock(waitMutex_);
    running_.store(false, std::memory_order_release);
  }
  waitCv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Mixer::wake() {
  {
    std::lock_guard<std::mutex> lock(waitMutex_);
    wakeRequested_ = true;
  }
  waitCv_.notify_all();
}

bool Mixer::waitFor(std::int64_t us) {
  if (us > 0 && isRunning()) {
    clock_.WaitForEvent(us, [this](std::int64_t timeoutUs) {
      std::unique_lock<std::mutex> lock(waitMutex_);
      // The predicate checks only for stop, so a wake does not shorten this wait.
      return waitCv_.wait_for(lock, std::chrono::microseconds(timeoutUs), [this] { return !isRunning(); });
    });
  }
  return isRunning();
}

void Mixer::beginTicks() {
  running_.store(true, std::memory_order_release);
  startUs_ = clock_.NowUs();
  deadlineUs_ = startUs_ + kMixTickUs;
  ticks_ = 0;
  previousNowUs_ = startUs_;
  capturingBefore_ = false;
  lagCheckTick_ = -1;
}

void Mixer::run() {
  platform::NameCurrentThread("audio-mixer");
  platform::RaiseToAudioPriority();
  PEXON_INFO("audio", "[AudioEngine] Mixer thread started");
  restartSchedule();
  ticks_ = 0;
  idleTicks_ = 0;
  while (isRunning()) {
    tick();
    // A false return means stop arrived while the thread slept.
    if (idleSleepTicks_ > 0 && idleTicks_ >= idleSleepTicks_ && !sleepWhileIdle()) break;
  }
  PEXON_INFO("audio", "[AudioEngine] Mixer thread stopped");
}

void Mixer::restartSchedule() {
  startUs_ = clock_.NowUs();
  deadlineUs_ = startUs_ + kMixTickUs;
  previousNowUs_ = startUs_;
  capturingBefore_ = false;
  lagCheckTick_ = -1;
}

bool Mixer::sleepWhileIdle() {
  idleTicks_ = 0;
  // When the device plays its sound, the idle count restarts but the mixer keeps ticking.
  if (!output_.discardsSound()) return true;
  {
    std::lock_guard<std::mutex> lock(waitMutex_);
    // The flag is cleared before the source check. A source added before the clear is seen by the
    // check, and one added after it sets the flag, so the wait below returns.
    wakeRequested_ = false;
  }
  // A source added since the last tick keeps the mixer going.
  if (timeline_.hasActiveSource() || mic_.isRecording()) return true;
  // Every queued block is silence by now: the idle run outlasts the FIFO and the device ring.
  output_.stopDevice();
  output_.discardQueued();
  asleep_.store(true, std::memory_order_release);
  PEXON_DEBUG("audio", "[AudioEngine] Mixer idle: playback paused until a source plays");
  {
    std::unique_lock<std::mutex> lock(waitMutex_);
    // There is no timeout: only wake or stop ends the sleep.
    waitCv_.wait(lock, [this] { return wakeRequested_ || !isRunning(); });
    wakeRequested_ = false;
  }
  asleep_.store(false, std::memory_order_release);
  if (!isRunning()) return false;
  PEXON_DEBUG("audio", "[AudioEngine] Mixer resumed: a source was added");
  restartSchedule();
  // A non-negative resumedUs_ makes each tick try startDeviceOncePrerolled, and the preroll wait
  // is measured from this time.
  resumedUs_ = startUs_;
  if (probeEnabled_) health_.reset(kOutputFifoFrames);
  return true;
}

void Mixer::startDeviceOncePrerolled(std::int64_t now) {
  const std::uint32_t queued = output_.queuedFrames();
  if (queued >= kOutputPrerollFrames) {
    PEXON_INFO("audio", "[AudioEngine] Output FIFO prerolled: {} frames", queued);
  } else if (now - resumedUs_ < kPrerollWaitUs) {
    return;
  } else {
    PEXON_WARN("audio", "[AudioEngine] Output FIFO preroll timed out at {} of {} frames; starting device anyway",
               queued, kOutputPrerollFrames);
  }
  // Setting -1 stops tick from calling this again until the next wake.
  resumedUs_ = -1;
  output_.startDevice();
}

void Mixer::tick() {
  const std::int64_t now = clock_.NowUs();
  if (probeEnabled_) {
    // The first tick has no earlier tick to measure a gap from.
    if (ticks_ > 0) StoreMax(health_.maxTickGapUs, now - previousNowUs_);
    StoreMin(health_.minFifoFrames, output_.queuedFrames());
  }
  previousNowUs_ = now;

  const bool capturing = mic_.isRecording();
  std::uint64_t session = 0;
  if (capturing) {
    session = bridge_.openSession();
    // On the first recording tick, the start time and tick are recorded and the lag check is
    // scheduled.
    if (!capturingBefore_) {
      recordStartHostUs_ = now;
      recordStartTick_ = ticks_;
      lagCheckTick_ = ticks_ + kLagCheckTicks;
    }
  }
  timeline_.pullMixed(playBlock_.get(), capturing ? recordBlock_.get() : nullptr, kMixBlockFrames,
                      kMixChannels, ticks_ * kMixTickUs);
  if (capturing) {
    bridge_.writeRecordBus(recordBlock_.get(), kMixBlockFrames, kMixChannels, TimeUs<HostClockTag>{now},
                           session);
  }
  // Lateness is measured against this tick's deadline before the deadline is advanced.
  queueForDevice(now - deadlineUs_ > kLateUs);
  if (resumedUs_ >= 0) startDeviceOncePrerolled(now);
  // Any recording or active source resets the idle run.
  if (idleSleepTicks_ > 0) idleTicks_ = capturing || timeline_.hasActiveSource() ? 0 : idleTicks_ + 1;

  if (capturing && ticks_ == lagCheckTick_) {
    lagCheckTick_ = -1;
    const std::int64_t elapsed = now - recordStartHostUs_;
    // For example, 80 ticks of 480 frames is 800 ms of mixed audio. An elapsed time of 830 ms
    // gives a 30 ms lag, which is healthy.
    const std::int64_t lag = elapsed - FramesToUs((ticks_ - recordStartTick_) * kMixBlockFrames);
    if (std::llabs(lag) < kHealthyLagUs) {
      PEXON_INFO("audio", "[avsync] record-start mixer phase lag = {} ms (healthy; mic warm-attach OK)", lag / 1000);
    } else {
      PEXON_WARN("audio", "[avsync] record-start mixer phase lag = {} ms over {} ms -- a HAL stall returned (is the mic warm?)",
                 lag / 1000, elapsed / 1000);
    }
  }

  const std::int64_t fill = output_.queuedFrames();
  if (probeEnabled_) StoreMin(health_.minFifoFrames, fill);
  const std::int64_t period = NextPeriodUs(fill);
  if (probeEnabled_) {
    health_.mixClockLagUs.store(clock_.NowUs() - startUs_ - FramesToUs((ticks_ + 1) * kMixBlockFrames),
                                std::memory_order_relaxed);
  }
  // The deadline advances from itself, not from now, so short delays are absorbed by the next
  // wait.
  deadlineUs_ += period;
  if (clock_.NowUs() - deadlineUs_ > kStallUs) {
    PEXON_WARN("audio", "[AudioEngine] Mixer stalled past {} ms; resuming from now", kStallUs / 1000);
    // Restarts the schedule one tick from now after a stall.
    deadlineUs_ = clock_.NowUs() + kMixTickUs;
  }
  const std::int64_t wait = deadlineUs_ - clock_.NowUs();
  if (wait > 0) {
    waitFor(wait);
  } else if (wait < -kLateUs && probeEnabled_) {
    StoreMax(health_.maxLateUs, -wait);
    health_.lateTicks.fetch_add(1, std::memory_order_relaxed);
  }
  ++ticks_;
  capturingBefore_ = capturing;
}

void Mixer::queueForDevice(bool late) {
  // A late tick whose FIFO already holds the preroll drops this block to catch up.
  if (late && output_.queuedFrames() >= kOutputPrerollFrames) {
    if (probeEnabled_) health_.skippedFrames.fetch_add(kMixBlockFrames, std::memory_order_relaxed);
    return;
  }
  std::uint32_t done = 0;
  int waits = 0;
  while (done < static_cast<std::uint32_t>(kMixBlockFrames)) {
    const std::uint32_t n = output_.write(playBlock_.get() + static_cast<std::size_t>(done) * kMixChannels,
                                          kMixBlockFrames - done);
    done += n;
    if (done >= static_cast<std::uint32_t>(kMixBlockFrames)) break;
    // A partial write retries at once with the remainder.
    if (n > 0) continue;
    // After four tick-long waits on a full FIFO, or on stop, the rest of the block is dropped.
    if (waits >= kFullFifoWaits || !isRunning()) break;
    ++waits;
    if (!waitFor(kMixTickUs)) break;
  }
}

}  // namespace pexon::audio
