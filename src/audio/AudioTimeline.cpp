/*
 * Mixes up to kMaxSources live sources held in a fixed array of slots. Producers push timestamped
 * stereo into a slot's ring, and the mixer pulls one block from each active slot, fades it, sums
 * it into the play and record buffers by the slot's routing and soft-limits the sums. Slots are
 * claimed and retired under a mutex but read without it through atomics; a retired slot is reused
 * only after at least two more mix passes have begun. For transport-synced sources a generation
 * number ties audio to a video segment: pushes of other generations are dropped, and priming can
 * wait for both buffered audio and primed video. The mixer also publishes per-source playheads and
 * a one-time epoch.
 */
#include "audio/AudioTimeline.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "audio/PcmSegmentRing.h"
#include "logging/Log.h"
#include "platform/Environment.h"
#include "platform/audio/LinearFader.h"
#include "platform/clock/HostTime.h"

namespace pexon::audio {

namespace {

constexpr int kStereo = 2;
// A push stamped within 70 ms of where the previous push ended is snapped to that end, so
// timestamp jitter opens no gaps or overlaps.
constexpr std::int64_t kJitterSnapUs = 70000;
// trackFront keeps its anchor while the ring front steps back by at most this much; a larger step
// back re-anchors.
constexpr std::int64_t kFrontStepBackUs = 70000;
// A lag above 220 ms between the expected and the actual front makes the mixer skip ahead in the
// ring.
constexpr std::int64_t kResyncLagUs = 220000;
// This much audio must be in the ring, together with video primed for the same generation, before
// a source waiting for video may start.
constexpr std::uint32_t kAwaitVideoPrimeFrames = 9600;  // 200 ms

// A linear gain ramp on a source's blocks, so starts, stops and skips do not click.
struct SourceFade {
  platform::audio::LinearFader fader;
  bool wasPlaying = false;

  void init() {
    fader.init(kStereo, 48000);
    wasPlaying = false;
  }

  // Chooses a ramp per block: a fade-in over the whole block after silence, and a fade-out over
  // the received frames when a block comes short. Otherwise it holds unity once at full gain, or
  // keeps rising toward 1 over the block. For example, after silence with frames=480 the gain
  // rises from 0 to 1 across 480 frames.
  void process(float* block, int got, int frames) {
    // An empty block returns before wasPlaying is updated, so the caller clears wasPlaying itself.
    if (got <= 0 || !fader.initialised()) return;
    if (!wasPlaying) {
      fader.setFade(0.0f, 1.0f, static_cast<std::uint64_t>(frames));
    } else if (got < frames) {
      fader.setFade(fader.currentGain(), 0.0f, static_cast<std::uint64_t>(got));
    } else if (fader.currentGain() >= 1.0f) {
      fader.setFade(1.0f, 1.0f, 0);
    } else {
      fader.setFade(fader.currentGain(), 1.0f, static_cast<std::uint64_t>(frames));
    }
    fader.process(block, static_cast<std::uint64_t>(got));
    wasPlaying = got > 0;
  }
};

// Per-source figures kept only while the A/V-sync probe is on.
struct SourceProbe {
  // Silent frames counted while the source waits to prime, reported once as part of the startup
  // gap.
  std::atomic<std::int64_t> silenceBeforePrimeFrames{0};  // mixer
  std::atomic<bool> firstPrimed{false};                    // mixer sets, producer clears
  std::atomic<std::int64_t> registeredHostUs{0};
  std::int64_t firstPushHostUs = 0;                        // producer
  bool startupReported = false;                            // producer
  std::atomic<std::int64_t> lastPushPtsUs{INT64_MIN};
  std::atomic<std::int64_t> predictedEndPtsUs{INT64_MIN};
  std::atomic<std::int64_t> framesWritten{0};
  std::atomic<std::int64_t> expectedPtsUs{INT64_MIN};
  std::atomic<std::int64_t> frontPtsUs{INT64_MIN};
  std::atomic<std::int64_t> framesRequested{0};
  std::atomic<std::int64_t> framesRead{0};
  std::atomic<std::int64_t> framesMissing{0};

  // resetStartup runs on a flush so the startup gap is measured again for the new data; reset also
  // clears the flow counters when a slot is claimed.
  void resetStartup() {
    silenceBeforePrimeFrames.store(0, std::memory_order_relaxed);
    firstPrimed.store(false, std::memory_order_relaxed);
    firstPushHostUs = 0;
    startupReported = false;
  }

  void reset(std::int64_t registeredAt) {
    resetStartup();
    registeredHostUs.store(registeredAt, std::memory_order_relaxed);
    lastPushPtsUs.store(INT64_MIN, std::memory_order_relaxed);
    predictedEndPtsUs.store(INT64_MIN, std::memory_order_relaxed);
    framesWritten.store(0, std::memory_order_relaxed);
    expectedPtsUs.store(INT64_MIN, std::memory_order_relaxed);
    frontPtsUs.store(INT64_MIN, std::memory_order_relaxed);
    framesRequested.store(0, std::memory_order_relaxed);
    framesRead.store(0, std::memory_order_relaxed);
    framesMissing.store(0, std::memory_order_relaxed);
  }
};

struct Slot {
  // find reads `active` and then `id` without the lock. addSource stores id before active, and
  // removeSource clears active before id.
  std::atomic<bool> active{false};
  std::atomic<std::uint32_t> id{0};
  std::atomic<std::uint32_t> routing{0};
  bool retired = false;              // under slotsMutex
  std::int64_t retiredAtPass = 0;    // under slotsMutex
  // Raised by flush requests. The producer discards the ring on its next push and clears the flag,
  // and until then the mixer skips the slot.
  std::atomic<bool> flushPending{false};
  // Set by markSourceEnded and cleared by any push or segment start. While it is set, a short
  // block does not count as underfed.
  std::atomic<bool> ended{false};
  TransportRequest request;
  PcmSegmentRing ring;
  // Producer side.
  std::int64_t lastPushHostUs = 0;
  bool predictedValid = false;
  std::int64_t predictedPts = 0;
  // Moving average of the readable frames, updated on each push; backlogFrames publishes its
  // integer part.
  double backlogAvg = 0.0;
  std::atomic<int> backlogFrames{0};
  // Mixer side.
  TransportConsumer consumer;
  SourceFade fade;
  std::atomic<std::int64_t> underfedBlocks{0};
  SourceProbe probe;
};

template <class T>
void Relaxed(std::atomic<T>& a, T v) {
  a.store(v, std::memory_order_relaxed);
}

}  // namespace

// primedGeneration is set to -1 while the generation is 0, so tryPrime's video test fails until
// markVideoPrimed stores the current generation.
void TransportRequest::reset() {
  syncEnabled.store(false, std::memory_order_release);
  awaitVideo.store(false, std::memory_order_release);
  generation.store(0, std::memory_order_release);
  primedGeneration.store(-1, std::memory_order_release);
}

// Besides restart, clears the ready generation and unlatches the epoch so the next played block
// records a new one.
void TransportConsumer::resetForNewSource() {
  restart();
  readyGeneration.store(kNoGeneration, std::memory_order_release);
  epochLatched.store(false, std::memory_order_release);
  epochHostUs = 0;
  epochPlayheadUs = 0;
  epochBufferedUs = 0;
  epochOutputLatencyUs = 0;
}

// Forgets priming and the anchor so the mixer must prime and anchor again; the epoch stays
// latched.
void TransportConsumer::restart() {
  primed = false;
  anchored = false;
  anchorMixUs = 0;
  anchorPtsUs = 0;
  lastFrontUs = INT64_MIN;
  playheadUs.store(INT64_MIN, std::memory_order_release);
  playheadGeneration.store(kNoGeneration, std::memory_order_release);
}

// Unsynced sources prime on one mix block of audio. Synced ones waiting for video need
// kAwaitVideoPrimeFrames plus video primed for the current generation, and they clear awaitVideo
// once they prime; otherwise one block suffices. readyGeneration is stored only when the source
// primes with that generation's video primed.
bool TransportConsumer::tryPrime(TransportRequest& request, std::uint32_t available) {
  const bool sync = request.syncEnabled.load(std::memory_order_acquire);
  const auto generation = static_cast<std::int32_t>(request.generation.load(std::memory_order_acquire));
  const bool videoPrimed = request.primedGeneration.load(std::memory_order_acquire) == generation;
  if (!sync) {
    primed = available >= static_cast<std::uint32_t>(AudioTimeline::kMixBlockFrames);
    return primed;
  }
  if (request.awaitVideo.load(std::memory_order_acquire)) {
    primed = available >= kAwaitVideoPrimeFrames && videoPrimed;
    if (primed) request.awaitVideo.store(false, std::memory_order_release);
  } else {
    primed = available >= static_cast<std::uint32_t>(AudioTimeline::kMixBlockFrames);
  }
  if (primed && videoPrimed) {
    readyGeneration.store(static_cast<std::uint32_t>(generation), std::memory_order_release);
  }
  return primed;
}

// Returns the expected front time and the lag, expected minus actual. For example, anchored at mix
// 1,000,000 µs with pts 5,000,000, at mix 1,300,000 the expected front is 5,300,000, so a front of
// 5,000,000 lags by 300,000 µs. When not anchored, or after a larger step back, it re-anchors with
// lag 0.
std::pair<std::int64_t, std::int64_t> TransportConsumer::trackFront(std::int64_t frontUs,
                                                                    std::int64_t mixClockUs) {
  std::pair<std::int64_t, std::int64_t> result;
  if (anchored && (lastFrontUs == INT64_MIN || frontUs >= lastFrontUs - kFrontStepBackUs)) {
    const std::int64_t expected = mixClockUs + anchorPtsUs - anchorMixUs;
    result = {expected, expected - frontUs};
  } else {
    anchored = true;
    anchorMixUs = mixClockUs;
    anchorPtsUs = frontUs;
    result = {frontUs, 0};
  }
  lastFrontUs = frontUs;
  return result;
}

// Gives the frames to drop so a late source catches up. There are none at a lag of 220 ms or less,
// or when the ring holds no more than one block; otherwise the lag in frames is capped so one
// block stays readable. For example, a 300,000 µs lag at 48000 Hz is 14400 frames, and with 10000
// available and 480-frame blocks it skips 9520.
std::int64_t SkipAheadFrames(std::int64_t lagUs, std::int64_t available, std::int64_t blockFrames,
                             int rate) {
  if (lagUs <= kResyncLagUs || blockFrames >= available) return 0;
  const std::int64_t lagFrames = lagUs * rate / 1000000;
  return std::max<std::int64_t>(0, std::min(available - blockFrames, lagFrames));
}

// __restrict promises the compiler that dst and src do not overlap.
void MixInto(float* __restrict dst, const float* __restrict src, int n) {
  for (int i = 0; i < n; ++i) dst[i] += src[i];
}

// Samples at or below 0.9 in magnitude are untouched, and larger ones are bent with tanh toward
// 1.0, so finite outputs stay below 1.0. For example, 1.2 becomes 0.9 + 0.1·tanh(3) ≈ 0.9995.
void SoftLimit(float* x, int n) {
  constexpr float kThreshold = 0.9f;
  constexpr float kKnee = 1.0f - 0.9f;
  constexpr int kGroup = 8;
  int i = 0;
  for (; i + kGroup <= n; i += kGroup) {
    // Most groups are below the knee: find that without a branch per sample.
    float peak = 0.0f;
    for (int j = 0; j < kGroup; ++j) peak = std::max(peak, std::fabs(x[i + j]));
    if (peak <= kThreshold) continue;
    for (int j = 0; j < kGroup; ++j) {
      const float a = std::fabs(x[i + j]);
      if (a > kThreshold) {
        x[i + j] = std::copysign(kThreshold + kKnee * std::tanh((a - kThreshold) / kKnee), x[i + j]);
      }
    }
  }
  // The tail shorter than a group is handled sample by sample.
  for (; i < n; ++i) {
    const float a = std::fabs(x[i]);
    if (a > kThreshold) x[i] = std::copysign(kThreshold + kKnee * std::tanh((a - kThreshold) / kKnee), x[i]);
  }
}

struct AudioTimeline::Impl {
  explicit Impl(bool probe) : probeEnabled(probe) {}

  // Linear scan over all slots. Ids are handed out from 1 upward, so 0 matches nothing.
  Slot* find(std::uint32_t id) {
    if (id == 0) return nullptr;
    for (Slot& s : slots) {
      if (s.active.load(std::memory_order_acquire) && s.id.load(std::memory_order_acquire) == id) {
        return &s;
      }
    }
    return nullptr;
  }
  // Casts away const only to share the scan; the scan writes nothing.
  const Slot* find(std::uint32_t id) const { return const_cast<Impl*>(this)->find(id); }

  const bool probeEnabled;
  std::array<Slot, kMaxSources> slots;
  std::mutex slotsMutex;
  std::uint32_t nextSourceId = 1;  // under slotsMutex
  std::atomic<int> sampleRate{48000};
  std::atomic<std::int64_t> clockGapReanchorCount{0};
  std::atomic<std::int64_t> outputLatencyUs{0};
  std::atomic<std::int64_t> mixPassCount{0};
  std::function<void()> sourceAdded;
  TimelineDiagnostics diagnostics;
  alignas(32) float scratch[kMixBlockFrames * kStereo] = {};  // mixer thread only
};

AudioTimeline::AudioTimeline(bool probeEnabled) : impl_(std::make_unique<Impl>(probeEnabled)) {}
AudioTimeline::AudioTimeline() : AudioTimeline(AvSyncProbeEnabled()) {}
AudioTimeline::~AudioTimeline() = default;

// Claims the first slot that is inactive and not recently retired, and resets its producer and
// mixer state. It then publishes the id before setting active. Returns 0 when no slot is free or
// the ring cannot be reset.
std::uint32_t AudioTimeline::addSource(std::uint32_t routing) {
  std::lock_guard<std::mutex> lock(impl_->slotsMutex);
  const std::int64_t pass = impl_->mixPassCount.load(std::memory_order_acquire);
  Slot* slot = nullptr;
  for (Slot& s : impl_->slots) {
    if (s.active.load(std::memory_order_acquire)) continue;
    // A mix pass that began before the removal is done with the slot before the slot is reset for
    // reuse.
    if (s.retired && pass - s.retiredAtPass < 2) continue;
    slot = &s;
    break;
  }
  if (slot == nullptr) {
    PEXON_ERROR("audio", "[AudioTimeline] No free source slots (max={})", kMaxSources);
    return 0;
  }
  // The ring is reset before the slot becomes visible, so a failed reset leaves the slot free.
  if (!slot->ring.resetForNewSource()) return 0;
  Relaxed(slot->routing, routing);
  slot->retired = false;
  Relaxed(slot->flushPending, false);
  Relaxed(slot->ended, false);
  slot->request.reset();
  slot->lastPushHostUs = 0;
  slot->predictedValid = false;
  slot->predictedPts = 0;
  slot->backlogAvg = 0.0;
  Relaxed(slot->backlogFrames, 0);
  slot->consumer.resetForNewSource();
  slot->fade.init();
  Relaxed<std::int64_t>(slot->underfedBlocks, 0);
  slot->probe.reset(impl_->probeEnabled ? HostTimeNowUs() : 0);
  const std::uint32_t id = impl_->nextSourceId++;
  slot->id.store(id, std::memory_order_release);
  slot->active.store(true, std::memory_order_release);
  PEXON_INFO("audio", "[AudioTimeline] Added source {} (ring buffer, {}ms, bus=0x{:x})", id, 1000,
             routing);
  // The hook runs with slotsMutex held, so it must not call the timeline's locking methods.
  if (impl_->sourceAdded) impl_->sourceAdded();
  return id;
}

bool AudioTimeline::hasActiveSource() const {
  for (const Slot& s : impl_->slots) {
    if (s.active.load(std::memory_order_acquire)) return true;
  }
  return false;
}

void AudioTimeline::setSourceAddedHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(impl_->slotsMutex);
  impl_->sourceAdded = std::move(hook);
}

// Clears active before id so find stops returning the slot, and records the pass count that gates
// reuse. The ring is left as it is until the slot is claimed again.
void AudioTimeline::removeSource(std::uint32_t id) {
  std::lock_guard<std::mutex> lock(impl_->slotsMutex);
  Slot* slot = impl_->find(id);
  if (slot == nullptr) return;
  slot->active.store(false, std::memory_order_release);
  slot->retiredAtPass = impl_->mixPassCount.load(std::memory_order_acquire);
  slot->retired = true;
  slot->id.store(0, std::memory_order_release);
  Relaxed(slot->backlogFrames, 0);
  PEXON_INFO("audio", "[AudioTimeline] Removed source {}", id);
}

void AudioTimeline::pushAudio(std::uint32_t id, TimeUs<MediaClockTag> pts, const float* samples,
                              int frames, int channels, std::optional<TimeUs<HostClockTag>> hostTime,
                              std::uint32_t generation) {
  // Producer path: drops empty input, unknown ids and, for synced sources, any generation but the
  // current one. It then performs a pending flush, handles a host-clock gap, snaps the timestamp,
  // writes the ring and updates the backlog and probe figures.
  if (samples == nullptr || frames <= 0) return;
  Slot* s = impl_->find(id);
  if (s == nullptr) return;
  if (s->request.syncEnabled.load(std::memory_order_acquire) &&
      generation != s->request.generation.load(std::memory_order_acquire)) {
    return;
  }
  const int rate = impl_->sampleRate.load(std::memory_order_relaxed);
  const bool probe = impl_->probeEnabled;
  // Any push cancels an earlier end mark.
  s->ended.store(false, std::memory_order_release);
  const std::int64_t now = hostTime ? hostTime->count() : HostTimeNowUs();

  // The producer carries out the flush the mixer is waiting for, then clears the flag so the mixer
  // reads the slot again.
  if (s->flushPending.load(std::memory_order_acquire)) {
    s->ring.discardWritten();
    s->lastPushHostUs = 0;
    s->predictedValid = false;
    s->probe.resetStartup();
    s->flushPending.store(false, std::memory_order_release);
  }
  // A host-time jump that ClassifyClockJump, called with 10000 and 2000000, rates as a gap drops
  // the written data and the prediction, and the jump is counted.
  if (s->lastPushHostUs != 0 &&
      ClassifyClockJump(s->lastPushHostUs, now, 10000, 2000000).first == ClockJumpKind::Gap) {
    s->ring.discardWritten();
    s->predictedValid = false;
    impl_->clockGapReanchorCount.fetch_add(1, std::memory_order_relaxed);
  }
  s->lastPushHostUs = now;

  // For example, at 48000 Hz a 480-frame push at 1,000,000 µs predicts 1,010,000. A next push
  // stamped 1,012,000 is within 70 ms and is written at 1,010,000.
  std::int64_t mediaUs = pts.count();
  if (s->predictedValid && std::llabs(mediaUs - s->predictedPts) < kJitterSnapUs) {
    mediaUs = s->predictedPts;
  }
  // A non-positive rate leaves the previous prediction as it was.
  if (rate > 0) {
    s->predictedPts = mediaUs + static_cast<std::int64_t>(frames) * 1000000 / rate;
    s->predictedValid = true;
  }
  // The ring may take fewer frames than given; with the probe on, the shortfall is recorded as a
  // drop.
  const int taken = s->ring.write(mediaUs, samples, frames, channels, generation, rate);

  const double readable = static_cast<double>(s->ring.readableFrames());
  // Each push gives the new reading a weight of 0.05. For example, from 0 a steady 1000 readable
  // frames gives 50 after one push and 1000·(1−0.95^n) after n pushes.
  s->backlogAvg = s->backlogAvg * 0.95 + readable * 0.05;
  s->backlogFrames.store(static_cast<int>(s->backlogAvg), std::memory_order_relaxed);

  impl_->diagnostics.reportRtSkips(rate);
  if (!probe) return;
  if (s->probe.firstPushHostUs == 0) s->probe.firstPushHostUs = now;
  Relaxed(s->probe.lastPushPtsUs, mediaUs);
  Relaxed(s->probe.predictedEndPtsUs, s->predictedValid ? s->predictedPts : INT64_MIN);
  s->probe.framesWritten.fetch_add(taken, std::memory_order_relaxed);
  if (taken < frames) {
    impl_->diagnostics.recordDrop(frames - taken, rate);
  } else {
    impl_->diagnostics.foldRtFills(rate);
  }
  // The startup gap is reported once, on the first push after the mixer has primed this source.
  if (!s->probe.startupReported && s->probe.firstPrimed.load(std::memory_order_acquire)) {
    s->probe.startupReported = true;
    impl_->diagnostics.reportStartupGap(
        s->probe.silenceBeforePrimeFrames.load(std::memory_order_relaxed),
        s->probe.registeredHostUs.load(std::memory_order_relaxed), s->probe.firstPushHostUs, rate);
  }
}

void AudioTimeline::pullMixed(float* play, float* record, int frames, int channels,
                              std::int64_t mixClockUs) {
  // Mixer path, one call per block. Both outputs are zeroed and the pass is counted before the
  // format check, so slot-reuse counting continues even for blocks that stay silent.
  if (play == nullptr || frames <= 0 || channels <= 0) return;
  const std::size_t samples = static_cast<std::size_t>(frames) * channels;
  std::memset(play, 0, samples * sizeof(float));
  if (record != nullptr) std::memset(record, 0, samples * sizeof(float));
  impl_->mixPassCount.fetch_add(1, std::memory_order_acq_rel);
  // The sources' rings hold stereo blocks of at most one mix block.
  if (channels != kStereo || frames > kMixBlockFrames) return;

  const int rate = impl_->sampleRate.load(std::memory_order_relaxed);
  const bool probe = impl_->probeEnabled;
  float* scratch = impl_->scratch;
  int playContributors = 0;
  int recordContributors = 0;

  for (Slot& s : impl_->slots) {
    // Slots waiting for a flush are skipped whole, since the producer will discard their ring.
    if (!s.active.load(std::memory_order_acquire) || s.flushPending.load(std::memory_order_acquire)) {
      continue;
    }
    TransportConsumer& c = s.consumer;
    // A pending ring discard is applied here by the reader. The consumer then primes and anchors
    // anew, and the fade restarts from silence.
    if (s.ring.applyPendingDiscard()) {
      c.restart();
      s.fade.wasPlaying = false;
    }
    std::int64_t available = s.ring.readableFrames();
    // Until it primes, a source adds nothing to the mix; the probe counts those frames as silence.
    if (!c.primed) {
      if (!c.tryPrime(s.request, static_cast<std::uint32_t>(available))) {
        if (probe) s.probe.silenceBeforePrimeFrames.fetch_add(frames, std::memory_order_relaxed);
        continue;
      }
      if (probe) s.probe.firstPrimed.store(true, std::memory_order_release);
    }

    // INT64_MIN means no front time, and then tracking and skipping are left out.
    std::int64_t front = s.ring.frontMediaUs(rate);
    std::int64_t expected = INT64_MIN;
    if (front != INT64_MIN) {
      const auto [exp, lag] = c.trackFront(front, mixClockUs);
      expected = exp;
      const std::int64_t skip = SkipAheadFrames(lag, available, frames, rate);
      if (skip > 0) {
        // After a skip the fade restarts from silence, and the front is read again so the playhead
        // below matches the new read position.
        s.ring.skip(skip);
        s.fade.wasPlaying = false;
        impl_->diagnostics.countRtSkip(skip);
        available -= skip;
        front = s.ring.frontMediaUs(rate);
      }
    }
    if (probe) {
      Relaxed(s.probe.expectedPtsUs, expected);
      Relaxed(s.probe.frontPtsUs, front);
      s.probe.framesRequested.fetch_add(frames, std::memory_order_relaxed);
    }
    // A block counts as underfed only when the source is anchored and not ended, and the ring has
    // no front or fewer frames than asked.
    if (c.anchored && !s.ended.load(std::memory_order_acquire) &&
        (front == INT64_MIN || available < frames)) {
      s.underfedBlocks.fetch_add(1, std::memory_order_relaxed);
    }

    const int got = s.ring.read(scratch, frames);
    if (probe) {
      s.probe.framesRead.fetch_add(got, std::memory_order_relaxed);
      s.probe.framesMissing.fetch_add(frames - got, std::memory_order_relaxed);
    }
    if (got >= 1) {
      // The generation of the last frame read becomes the published playhead generation.
      const std::uint32_t generation = s.ring.generationOfFrame(s.ring.readPosition() - 1);
      if (generation != kNoGeneration) c.playheadGeneration.store(generation, std::memory_order_release);
      if (front != INT64_MIN && rate > 0) {
        // The playhead is the front taken before this read minus one frame in whole µs; for
        // example, a front of 2,000,000 at 48000 Hz gives 2,000,000 − 20 = 1,999,980.
        const std::int64_t playhead = front - 1000000 / rate;
        c.playheadUs.store(playhead, std::memory_order_release);
        // The epoch latches once per claimed slot; flushes and restarts keep the first one.
        if (!c.epochLatched.load(std::memory_order_relaxed)) {
          c.epochHostUs = HostTimeNowUs();
          c.epochPlayheadUs = playhead;
          c.epochBufferedUs = static_cast<std::int64_t>(s.ring.readableFrames()) * 1000000 / rate;
          c.epochOutputLatencyUs = impl_->outputLatencyUs.load(std::memory_order_relaxed);
          c.epochLatched.store(true, std::memory_order_release);
        }
      }
    }
    // A short block is padded with silence to its full length; for example, 300 of 480 frames
    // leaves 180 zeroed.
    if (got > 0 && got < frames) {
      std::memset(scratch + static_cast<std::size_t>(got) * kStereo, 0,
                  static_cast<std::size_t>(frames - got) * kStereo * sizeof(float));
      if (probe) impl_->diagnostics.countRtFill(frames - got);
    }
    // The fade covers only the received frames, so a short block fades out over them.
    s.fade.process(scratch, got, frames);
    if (got < 1) {
      s.fade.wasPlaying = false;
      continue;
    }
    // The routing bits choose the outputs, so a source may feed play, record, both or neither.
    const std::uint32_t routing = s.routing.load(std::memory_order_relaxed);
    if (routing & kAudioRoutePlayback) {
      MixInto(play, scratch, got * kStereo);
      ++playContributors;
    }
    if (record != nullptr && (routing & kAudioRouteRecord)) {
      MixInto(record, scratch, got * kStereo);
      ++recordContributors;
    }
  }
  // Play is limited only when two or more sources summed into it, and record whenever any source
  // fed it.
  if (playContributors > 1) SoftLimit(play, static_cast<int>(samples));
  if (record != nullptr && recordContributors >= 1) SoftLimit(record, static_cast<int>(samples));
}

// Only raises the flag. The discard happens on the producer's next push; until then the mixer
// skips the slot and sourceBufferedUs reports 0.
void AudioTimeline::flushSource(std::uint32_t id) {
  Slot* s = impl_->find(id);
  if (s == nullptr) return;
  s->flushPending.store(true, std::memory_order_release);
  s->ended.store(false, std::memory_order_release);
  PEXON_INFO("audio", "[AudioTimeline] Flush requested for source {}", id);
}

// Flushes and at once publishes mediaTime as the playhead, so readers see the new position before
// any new audio plays.
void AudioTimeline::anchorSourceFull(std::uint32_t id, TimeUs<MediaClockTag> mediaTime) {
  Slot* s = impl_->find(id);
  if (s == nullptr) return;
  flushSource(id);
  s->consumer.playheadUs.store(mediaTime.count(), std::memory_order_release);
}

void AudioTimeline::markSourceEnded(std::uint32_t id) {
  if (Slot* s = impl_->find(id)) s->ended.store(true, std::memory_order_release);
}

void AudioTimeline::enableTransportSync(std::uint32_t id) {
  if (Slot* s = impl_->find(id)) s->request.syncEnabled.store(true, std::memory_order_release);
}

// Clears video priming and readiness before storing the new generation, after which pushes of
// other generations are dropped. With preserve the buffered audio keeps playing. Without it the
// ring is flushed, the playhead generation cleared, and priming waits for kAwaitVideoPrimeFrames
// of new audio plus the matching video.
void AudioTimeline::beginTransportSegment(std::uint32_t id, std::uint32_t generation, bool preserve) {
  Slot* s = impl_->find(id);
  if (s == nullptr) return;
  s->request.primedGeneration.store(-1, std::memory_order_release);
  s->consumer.readyGeneration.store(kNoGeneration, std::memory_order_release);
  s->request.generation.store(generation, std::memory_order_release);
  s->ended.store(false, std::memory_order_release);
  if (preserve) {
    s->request.awaitVideo.store(false, std::memory_order_release);
  } else {
    s->request.awaitVideo.store(true, std::memory_order_release);
    s->consumer.playheadGeneration.store(kNoGeneration, std::memory_order_release);
    s->flushPending.store(true, std::memory_order_release);
  }
  PEXON_INFO("audio", "[AudioTimeline] Begin transport source={} gen={} preserve={}", id, generation,
             preserve);
}

void AudioTimeline::markVideoPrimed(std::uint32_t id, std::uint32_t generation) {
  Slot* s = impl_->find(id);
  if (s == nullptr) return;
  // A mark for any generation but the current one is ignored.
  if (generation == s->request.generation.load(std::memory_order_acquire)) {
    s->request.primedGeneration.store(static_cast<std::int32_t>(generation), std::memory_order_release);
  }
}

std::uint32_t AudioTimeline::sourceReadyGeneration(std::uint32_t id) const {
  const Slot* s = impl_->find(id);
  return s ? s->consumer.readyGeneration.load(std::memory_order_acquire) : kNoGeneration;
}

std::uint32_t AudioTimeline::sourcePlayheadGeneration(std::uint32_t id) const {
  const Slot* s = impl_->find(id);
  return s ? s->consumer.playheadGeneration.load(std::memory_order_acquire) : kNoGeneration;
}

std::optional<std::int64_t> AudioTimeline::sourcePlayhead(std::uint32_t id) const {
  const Slot* s = impl_->find(id);
  if (s == nullptr) return std::nullopt;
  const std::int64_t p = s->consumer.playheadUs.load(std::memory_order_acquire);
  // INT64_MIN means no playhead has been published yet.
  if (p == INT64_MIN) return std::nullopt;
  return p;
}

std::optional<std::int64_t> AudioTimeline::sourceAudiblePlayhead(std::uint32_t id) const {
  const auto p = sourcePlayhead(id);
  if (!p) return std::nullopt;
  // Subtracts the output latency; for example, a playhead of 5,000,000 with 40,000 µs latency
  // gives 4,960,000.
  return *p - impl_->outputLatencyUs.load(std::memory_order_relaxed);
}

std::int64_t AudioTimeline::sourceBufferedUs(std::uint32_t id) const {
  const Slot* s = impl_->find(id);
  const int rate = impl_->sampleRate.load(std::memory_order_relaxed);
  // Converts readable frames to µs; for example, 4800 frames at 48000 Hz is 100,000. It is 0 for
  // unknown ids, a non-positive rate or a pending flush.
  if (s == nullptr || rate <= 0 || s->flushPending.load(std::memory_order_acquire)) return 0;
  return static_cast<std::int64_t>(s->ring.readableFrames()) * 1000000 / rate;
}

SourceEpochSnapshot AudioTimeline::sourceEpochSnapshot(std::uint32_t id) const {
  SourceEpochSnapshot out;
  const Slot* s = impl_->find(id);
  // The acquire load pairs with the mixer's release store, so the plain epoch fields read below
  // are the ones written before latching.
  if (s == nullptr || !s->consumer.epochLatched.load(std::memory_order_acquire)) return out;
  out.latched = true;
  out.hostUs = s->consumer.epochHostUs;
  out.playheadUs = s->consumer.epochPlayheadUs;
  out.bufferedUs = s->consumer.epochBufferedUs;
  out.outputLatencyUs = s->consumer.epochOutputLatencyUs;
  return out;
}

std::int64_t AudioTimeline::underfedBlocks(std::uint32_t id) const {
  const Slot* s = impl_->find(id);
  return s ? s->underfedBlocks.load(std::memory_order_relaxed) : 0;
}

SourceFlowSnapshot AudioTimeline::sourceFlowSnapshot(std::uint32_t id) const {
  SourceFlowSnapshot out;
  const Slot* s = impl_->find(id);
  if (s == nullptr) return out;
  const SourceProbe& p = s->probe;
  out.valid = true;
  out.lastPushPtsUs = p.lastPushPtsUs.load(std::memory_order_relaxed);
  out.predictedEndPtsUs = p.predictedEndPtsUs.load(std::memory_order_relaxed);
  out.framesWritten = p.framesWritten.load(std::memory_order_relaxed);
  out.expectedPtsUs = p.expectedPtsUs.load(std::memory_order_relaxed);
  out.frontPtsUs = p.frontPtsUs.load(std::memory_order_relaxed);
  out.framesRequested = p.framesRequested.load(std::memory_order_relaxed);
  out.framesRead = p.framesRead.load(std::memory_order_relaxed);
  out.framesMissing = p.framesMissing.load(std::memory_order_relaxed);
  return out;
}

LiveDriftSnapshot AudioTimeline::liveDriftSnapshot() const { return impl_->diagnostics.liveDrift(); }

// Largest smoothed backlog among the active sources; 0 when none is active.
int AudioTimeline::deepestBacklogFrames() const {
  int deepest = 0;
  for (const Slot& s : impl_->slots) {
    if (s.active.load(std::memory_order_acquire)) {
      deepest = std::max(deepest, s.backlogFrames.load(std::memory_order_relaxed));
    }
  }
  return deepest;
}

int AudioTimeline::ringCapacityFrames() const { return static_cast<int>(PcmSegmentRing::kLiveFrames); }

std::int64_t AudioTimeline::clockGapReanchorCount() const {
  return impl_->clockGapReanchorCount.load(std::memory_order_relaxed);
}

int AudioTimeline::sampleRate() const { return impl_->sampleRate.load(std::memory_order_relaxed); }
void AudioTimeline::setSampleRate(int rate) { impl_->sampleRate.store(rate, std::memory_order_relaxed); }
void AudioTimeline::setOutputLatencyUs(std::int64_t us) {
  // Negative latencies are stored as 0.
  impl_->outputLatencyUs.store(std::max<std::int64_t>(0, us), std::memory_order_relaxed);
}

}  // namespace pexon::audio
