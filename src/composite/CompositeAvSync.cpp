// A/V-sync snapshot lines: with PEXON_AVSYNC_PROBE on, the per-tick video update logs where the
// picture and the sound of each playing file stand. Runs on the frame loop under the shared engine
// lock; the per-source flags, countdown and probe are touched only there. Nothing here changes
// playback.
#include <cmath>
#include <cstdlib>
#include <limits>

#include "composite/CompositeEngine.h"
#include "logging/Log.h"
#include "platform/Environment.h"
#include "video/AudioLink.h"

namespace {

constexpr const char* kLog = "composite";
// Number of HIRES lines in a burst: a large offset starts one, and each later large offset starts
// it again from the full count.
constexpr int32_t kHiresBurst = 90;
// Absolute offset, in ms, at or above which a HIRES burst starts.
constexpr double kHiresThresholdMs = 40.0;
// Cap on the requested snapshot rate; any higher rate is clamped to this, giving a 10 ms interval.
constexpr double kMaxSnapshotHz = 100.0;
// Slack added at the ±1 ms and 33.3 ms boundaries so that rounding from whole microseconds cannot
// push an exact boundary value across.
constexpr double kBoundaryResidueMs = 1e-9;

// Microseconds to seconds, for log output only.
double Sec(int64_t us) { return double(us) * 0.000001; }

// Sample frames at the given rate to ms: 4800 frames at 48000 Hz give 100 ms. A rate of 0 or below
// yields 0 instead of dividing by zero.
double FramesToMs(int64_t frames, int rate) { return rate > 0 ? double(frames) * 1000.0 / double(rate) : 0.0; }

// The instant a frame stands for, halfway through its display time; every comparison with an audio
// playhead uses it.
int64_t Midpoint(const pexon::video::TimedVideoFrame& frame) {
  return frame.mediaPtsUs.count() + frame.durationUs / 2;
}

// The interval between snapshots, in seconds, from PEXON_AVSYNC_SNAPSHOT_HZ.
double SnapshotIntervalSec() {
  // Read once, on the first call; later changes to the environment are not seen.
  static const double interval = [] {
    const std::optional<std::string> value = pexon::platform::EnvironmentVariable("PEXON_AVSYNC_SNAPSHOT_HZ");
    return pexon::composite::AvSyncSnapshotInterval(value);
  }();
  return interval;
}

}  // namespace

namespace pexon::composite {

// Absent, empty, unparsable, non-finite or non-positive text gives 1 s. Otherwise the interval is
// 1 / min(rate, 100): "4" gives 0.25 s and "500" gives 0.01 s. strtod takes the leading number, so
// "5Hz" reads as 5.
double AvSyncSnapshotInterval(const std::optional<std::string>& rateText) {
  if (!rateText || rateText->empty()) return 1.0;
  const char* begin = rateText->c_str();
  char* end = nullptr;
  const double rate = std::strtod(begin, &end);
  if (end == begin || !std::isfinite(rate) || rate <= 0.0) return 1.0;
  return 1.0 / std::min(rate, kMaxSnapshotHz);
}

}  // namespace pexon::composite

// Writes the current time into nowSec on every call, due or not, so the caller stamps the snapshot
// with the very instant that was compared. A stored time of 0 means no snapshot yet, so the first
// call is always due.
bool CompositeEngine::ShouldEmitAvSyncSnapshot(double& nowSec) {
  nowSec = double(pexon::video::MediaHostNowUs()) * 0.000001;
  const double last = m_lastAvSyncSnapshotSec.load(std::memory_order_relaxed);
  // With a 0.25 s interval and the last snapshot at 10.0 s, a call at 10.2 s is skipped; a call at
  // 10.3 s is due and stores 10.3.
  if (last != 0.0 && nowSec - last < SnapshotIntervalSec()) return false;
  m_lastAvSyncSnapshotSec.store(nowSec, std::memory_order_relaxed);
  return true;
}

// Engine-wide lines not tied to any layer: clock re-anchors, ring drift, prime depth, the last
// cold-start gap, output latency and, when the output FIFO probe is enabled, its counters.
void CompositeEngine::EmitAvSyncTimelineSnapshot() const {
  // Everything here is the audio engine's; without one bound there is nothing to report.
  const std::shared_ptr<pexon::video::AudioLink> audio = pexon::video::CurrentAudioLink();
  if (!audio) return;
  const pexon::video::LiveDriftSnapshot drift = audio->liveDriftSnapshot();
  const int rate = audio->timelineSampleRate();
  const int64_t outputLatencyUs = audio->audioOutputLatencyUs().first;
  const pexon::video::OutputFifoProbeSnapshot fifo = audio->outputFifoProbeSnapshot();

  PEXON_INFO(kLog, "[avsync] ===== LIVE A/V STAGE SNAPSHOT =====");
  PEXON_INFO(kLog,
             "[avsync] [CLK]    reference-clock re-anchors (audio gap/wake) = {} (monotonic ref clock; climbing => "
             "sleep/wake or long stall)",
             audio->clockGapReanchorCount());
  // An invalid drift snapshot is reported as a balanced ring, with no drop or fill so far.
  if (drift.valid) {
    PEXON_INFO(kLog,
               "[avsync] [RING]   open-loop FIFO drift = {:+.2f} ms (peak {:.2f}); dropped={} filled={} frames (+ = "
               "audio AHEAD via drops, - = BEHIND via fills)",
               drift.driftMs, drift.maxAbsDriftMs, drift.droppedFrames, drift.filledFrames);
  } else {
    PEXON_INFO(kLog, "[avsync] [RING]   open-loop FIFO drift = no drop/fill yet (ring balanced so far)");
  }
  // Backlog and capacity come as frames and are shown in ms at the timeline sample rate.
  PEXON_INFO(kLog, "[avsync] [BUFFER] buffer-to-slowest prime depth = {:.0f} ms / {:.0f} ms cap",
             FramesToMs(audio->deepestBacklogFrames(), rate), FramesToMs(audio->ringCapacityFrames(), rate));
  // Logged only when a cold-start gap was measured.
  if (drift.startupGapUs > 0) {
    PEXON_INFO(kLog, "[avsync] [START]  last cold-start audio gap = {:.1f} ms (silence before first audio primed)",
               double(drift.startupGapUs) / 1000.0);
  }
  PEXON_INFO(kLog, "[avsync] [OUT]    output device ring latency = {:.1f} ms (the audible playhead already subtracts this)",
             double(outputLatencyUs) / 1000.0);
  if (fifo.enabled) {
    PEXON_INFO(kLog,
               "[avsync] [OUTFIFO] mixer_gap_high={:.1f} ms fifo_low={} frames ({:.1f} ms) underruns={} "
               "mixer_clock_lag={:+.1f} ms catchup_high={:.1f} ms catchup_iterations={} catchup_output_skipped={:.1f} ms",
               double(fifo.maxTickGapUs) / 1000.0, fifo.minFifoFrames, FramesToMs(fifo.minFifoFrames, rate),
               fifo.underrunCallbacks, double(fifo.mixClockLagUs) / 1000.0, double(fifo.maxLateUs) / 1000.0,
               fifo.lateTicks, FramesToMs(fifo.skippedFrames, rate));
  }
}

// Per-layer dispatcher. Epoch and HIRES lines are checked on every call for a source with audio.
// snapshotDue gates the rest and picks one line set: a presentation snapshot for audio with a
// frame, a video-only line for a frame without audio, or an audio-only line for audio without a
// frame. With neither, nothing is logged.
void CompositeEngine::EmitAvSyncLayerTelemetry(const std::string& layerId, VideoSource& source,
                                               const pexon::video::FrameCache::FrameResult& result,
                                               pexon::TimeUs<pexon::HostClockTag> presentTime, bool snapshotDue,
                                               double snapshotSec) const {
  const bool audio = source.audioSourceId() != 0 && source.audioLink();
  if (audio) {
    EmitAvSyncEpochSnapshots(layerId, source, result, presentTime);
    EmitAvSyncHiresSnapshot(layerId, source, result);
  }
  if (!snapshotDue) return;
  if (audio && result.hasFrame) {
    EmitAvSyncPresentationSnapshot(layerId, source, result, snapshotSec);
  } else if (!audio && result.hasFrame) {
    EmitAvSyncVideoOnlySnapshot(layerId, result);
  } else if (audio) {
    EmitAvSyncAudioOnlySnapshot(layerId, source);
  }
}

// Each epoch line is logged once per source, guarded by flags in the source's snapshot state. The
// audio one waits until the link reports the source latched, so it may appear several ticks after
// the video one. The wall time is logged as the target as well.
void CompositeEngine::EmitAvSyncEpochSnapshots(const std::string& layerId, VideoSource& source,
                                               const pexon::video::FrameCache::FrameResult& result,
                                               pexon::TimeUs<pexon::HostClockTag> presentTime) const {
  VideoSource::AvSyncSnapshotState& state = source.avSyncSnapshot();
  const pexon::video::AudioLink& audio = *source.audioLink();
  if (result.hasFrame && !state.videoEpochLogged) {
    const int64_t mid = Midpoint(result.frame);
    PEXON_INFO(kLog,
               "[avsync] [VEPOCH:{}] wall={}us vid_media={}us target={}us out_latency={}us (video program anchor: "
               "picture for media {:.3f}s selected at program wall now; output latency is sink-only)",
               layerId, presentTime.count(), mid, presentTime.count(), audio.audioOutputLatencyFullUs(), Sec(mid));
    state.videoEpochLogged = true;
  }
  if (!state.audioEpochLogged) {
    const pexon::video::SourceEpochSnapshot epoch = audio.sourceEpochSnapshot(source.audioSourceId());
    if (epoch.latched) {
      PEXON_INFO(kLog,
                 "[avsync] [AEPOCH:{}] wall={}us aud_media={}us buffered={}us out_latency={}us (audio mix-playhead "
                 "lock: mix reached media {:.3f}s at wall now; output latency only derives the audible diagnostic)",
                 layerId, epoch.hostUs, epoch.playheadUs, epoch.bufferedUs, epoch.outputLatencyUs,
                 Sec(epoch.playheadUs));
      state.audioEpochLogged = true;
    }
  }
}

// Logs on every tick whose offset is 40 ms or more and keeps logging for the rest of the burst. An
// offset of 50 ms sets the countdown to 90, logs and leaves 89; later ticks at 10 ms still log
// until it reaches 0. Ticks with a missing playhead or a generation mismatch are skipped and do
// not count down.
void CompositeEngine::EmitAvSyncHiresSnapshot(const std::string& layerId, VideoSource& source,
                                              const pexon::video::FrameCache::FrameResult& result) const {
  if (!result.hasFrame) return;
  const pexon::video::AudioLink& audio = *source.audioLink();
  const uint32_t id = source.audioSourceId();
  const std::optional<int64_t> playhead = audio.sourcePlayhead(id);
  const uint32_t generation = audio.sourcePlayheadGeneration(id);
  if (!playhead || generation == pexon::video::kNoGeneration || generation != result.frame.generation) return;
  const int64_t mid = Midpoint(result.frame);
  const double direct = double(*playhead - mid) * 0.001;
  VideoSource::AvSyncSnapshotState& state = source.avSyncSnapshot();
  if (std::abs(direct) >= kHiresThresholdMs) {
    state.hiresCountdown = kHiresBurst;
  } else if (state.hiresCountdown <= 0) {
    return;
  }
  PEXON_INFO(kLog, "[avsync] [HIRES:{}] wall={}us direct={:+.1f}ms vpts={:.3f}s aud={:.3f}s gen={}", layerId,
             pexon::video::MediaHostNowUs(), direct, Sec(mid), Sec(*playhead), result.frame.generation);
  --state.hiresCountdown;
}

// Needs both mix and audible playheads and a generation that is set and equal to the frame's. The
// tick is recorded into the probe before the summary is read, so the summary includes this sample.
void CompositeEngine::EmitAvSyncPresentationSnapshot(const std::string& layerId, VideoSource& source,
                                                     const pexon::video::FrameCache::FrameResult& result,
                                                     double snapshotSec) const {
  const pexon::video::AudioLink& audio = *source.audioLink();
  const uint32_t id = source.audioSourceId();
  const std::optional<int64_t> mix = audio.sourcePlayhead(id);
  const std::optional<int64_t> audible = audio.sourceAudiblePlayhead(id);
  const uint32_t generation = audio.sourcePlayheadGeneration(id);
  if (!mix || !audible || generation == pexon::video::kNoGeneration || generation != result.frame.generation) return;
  const AvSyncPlayheads playheads{Midpoint(result.frame), *mix, *audible};
  VideoSource::AvSyncSnapshotState& state = source.avSyncSnapshot();
  state.probe.RecordPresentTick(snapshotSec, Sec(playheads.video), Sec(playheads.mix));
  PEXON_INFO(kLog, "[avsync] [PHASE:{}] wall_s={:.3f} mix_s={:.3f} audible_s={:.3f} vpts_s={:.3f}", layerId,
             snapshotSec, Sec(playheads.mix), Sec(playheads.audible), Sec(playheads.video));
  EmitAvSyncSourceSnapshot(layerId, id, playheads, source.cache().newestMediaPts(), result.frame.generation,
                           state.probe);
}

// Fetches the audio link afresh and returns if none is bound. The offset label uses the probe's
// latest sample with a ±1 ms dead band: 1.0 ms is "in sync" and 1.2 ms is "AHEAD".
void CompositeEngine::EmitAvSyncSourceSnapshot(const std::string& layerId, uint32_t audioSourceId,
                                               const AvSyncPlayheads& playheads,
                                               std::optional<pexon::TimeUs<pexon::MediaClockTag>> newestMediaPts,
                                               uint32_t generation,
                                               const pexon::avsync::LivePlaybackPtsProbe& probe) const {
  const std::shared_ptr<pexon::video::AudioLink> audio = pexon::video::CurrentAudioLink();
  if (!audio) return;
  const pexon::avsync::PtsSummary summary = probe.GetSummary();
  const double offset = summary.latestMs;
  // Offsets come from whole microseconds through seconds; a rounding residue must not move an
  // offset that sits exactly on a boundary across it.
  const char* label = offset > 1.0 + kBoundaryResidueMs    ? "program audio AHEAD of video (leads)"
                      : offset < -1.0 - kBoundaryResidueMs ? "program audio BEHIND video (lags)"
                                                           : "in sync";
  // Screen against speakers: the audible playhead minus the frame midpoint, in ms.
  const double perceived = double(playheads.audible - playheads.video) / 1000.0;
  PEXON_INFO(kLog,
             "[avsync] [A/V:{}] offset = {:+.1f} ms ({}); peak {:.1f} ms, creep {:+.1f} ms over {} samples (program "
             "video vs program audio); perceived={:+.1f} ms (screen vs speakers) [vpts={:.3f}s aud={:.3f}s] gen={}",
             layerId, offset, label, summary.maxAbsMs, summary.changeMs, summary.count, perceived,
             Sec(playheads.video), Sec(playheads.mix), generation);
  PEXON_INFO(kLog, "[avsync] [PLACE:{}] underrun_holds={}", layerId, audio->underfedBlocks(audioSourceId));
  const pexon::video::SourceFlowSnapshot flow = audio->sourceFlowSnapshot(audioSourceId);
  // SOURCEFLOW is logged only when the snapshot is valid and both positions are known; the lead is
  // the last push minus the expected position.
  if (flow.valid && flow.lastPushPtsUs != pexon::video::kUnknownPosition &&
      flow.expectedPtsUs != pexon::video::kUnknownPosition) {
    PEXON_INFO(kLog,
               "[avsync] [SOURCEFLOW:{}] producer_pts={:.3f}s producer_next={:.3f}s consumer_expected={:.3f}s "
               "consumer_front={:.3f}s producer_lead={:+.1f}ms frames producer={} requested={} delivered={} fallback={}",
               layerId, Sec(flow.lastPushPtsUs), Sec(flow.predictedEndPtsUs), Sec(flow.expectedPtsUs),
               Sec(flow.frontPtsUs), double(flow.lastPushPtsUs - flow.expectedPtsUs) / 1000.0, flow.framesWritten,
               flow.framesRequested, flow.framesRead, flow.framesMissing);
  }
  const double buffered = double(audio->sourceBufferedUs(audioSourceId)) / 1000.0;
  // Read-ahead is the newest cached frame's pts minus the mix playhead; without any cached frame a
  // drained-ring line is logged instead.
  if (newestMediaPts) {
    PEXON_INFO(kLog,
               "[avsync] [BUFDYN:{}] video read-ahead = {:+.1f} ms (newest frame pts - mix playhead; cache horizon {} "
               "frames) | audio buffered = {:.1f} ms",
               layerId, double(newestMediaPts->count() - playheads.mix) / 1000.0,
               pexon::video::FrameCache::kCapacityFrames, buffered);
  } else {
    PEXON_INFO(kLog,
               "[avsync] [BUFDYN:{}] video read-ahead = (ring drained -- no buffered frame ahead) | audio buffered = "
               "{:.1f} ms",
               layerId, buffered);
  }
  const char* hint = nullptr;
  // Up to 33.3 ms counts as within tolerance. Above that, the ring is blamed when its drift
  // magnitude exceeds half the offset: for an 80 ms offset, a drift of 50 ms (over 40) points to
  // the ring, while 30 ms points to the presentation path.
  if (std::abs(offset) <= 33.3 + kBoundaryResidueMs) {
    hint = "within 1-frame tolerance -- no actionable desync this sample.";
  } else {
    const pexon::video::LiveDriftSnapshot drift = audio->liveDriftSnapshot();
    if (drift.valid && std::abs(drift.driftMs) > 0.5 * std::abs(offset)) {
      hint = "open-loop ring: drop/fill drift tracks the offset -- producer/consumer rate mismatch; the ring is "
             "over/underrunning.";
    } else {
      hint = "program present/pacing path: offset grows while the ring is balanced -- suspect presentation cadence "
             "or source mapping, not physical output latency.";
    }
  }
  PEXON_INFO(kLog, "[avsync] [HINT:{}]  {}", layerId, hint);
}

// Logs the frame's start pts, not its midpoint.
void CompositeEngine::EmitAvSyncVideoOnlySnapshot(const std::string& layerId,
                                                  const pexon::video::FrameCache::FrameResult& result) const {
  PEXON_INFO(kLog, "[avsync] [VONLY:{}] video-only present: vpts = {:.3f}s (no audio source; freeze guard)", layerId,
             Sec(result.frame.mediaPtsUs.count()));
}

// Logs nothing when the link has no playhead for the source.
void CompositeEngine::EmitAvSyncAudioOnlySnapshot(const std::string& layerId, const VideoSource& source) const {
  const std::optional<int64_t> playhead = source.audioLink()->sourcePlayhead(source.audioSourceId());
  if (!playhead) return;
  PEXON_INFO(kLog,
             "[avsync] [AONLY:{}] audio-only: playhead = {:.3f}s buffered = {:.1f} ms (no video frame; progress guard)",
             layerId, Sec(*playhead), double(source.audioLink()->sourceBufferedUs(source.audioSourceId())) / 1000.0);
}
