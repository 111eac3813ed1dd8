/*
 * Writes the start-up and production-rate diagnostics of a media source, and each method returns
 * at once unless pexon::audio::AvSyncProbeEnabled reports the probe on. The prepare loggers keep
 * no state and write one line per event. The producer telemetry adds video frames and audio
 * resample results into running sums; once more than kWindowUs of host time has passed since the
 * window opened, it logs the rates over that window, resets the sums and opens the next window at
 * the current time. The per-block audio checks log sample blocks that look broken and conversion
 * steps that run slow.
 */
#include "video/MediaSourceTelemetry.h"

#include <algorithm>
#include <cmath>

#include "logging/Log.h"
#include "platform/Environment.h"

namespace pexon::video {
namespace {

// A window closes on the first call whose elapsed time exceeds this, so at 1'000'000 us or more;
// at exactly 999'999 us it keeps accumulating.
constexpr std::int64_t kWindowUs = 999'999;

// duration_cast truncates toward zero, so 1'500 ns of steady-clock time counts as 1 us.
std::int64_t WholeMicros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

}  // namespace

void MediaSourcePrepareTelemetry::logSeekRequested(const std::string& logId, std::int64_t targetUs,
                                                   std::int64_t nowUs) {
  // Returning before any formatting keeps a disabled call to this single check.
  if (!pexon::audio::AvSyncProbeEnabled()) return;
  PEXON_INFO("video", "[{}] [PREPARE-TS] seek_requested t={}us target={}us", logId, nowUs, targetUs);
}

void MediaSourcePrepareTelemetry::logFirstVideo(const std::string& logId, std::int64_t mediaUs,
                                                std::uint32_t generation, std::int64_t nowUs) {
  if (!pexon::audio::AvSyncProbeEnabled()) return;
  PEXON_INFO("video", "[{}] [PREPARE-TS] t_first_video t={}us pts={}us (generation={})", logId, nowUs, mediaUs,
             generation);
}

void MediaSourcePrepareTelemetry::logFirstAudio(const std::string& logId, std::int64_t mediaUs,
                                                std::uint32_t generation, std::int64_t nowUs) {
  if (!pexon::audio::AvSyncProbeEnabled()) return;
  PEXON_INFO("audio", "[{}] [PREPARE-TS] t_first_audio t={}us pts={}us (generation={})", logId, nowUs, mediaUs,
             generation);
}

void MediaSourcePrepareTelemetry::logAnchorLatched(const std::string& logId, std::uint32_t generation,
                                                   std::int64_t anchorMediaUs, std::int64_t anchorHostUs,
                                                   std::int64_t offsetUs, bool videoHeld, bool audioHeld) {
  if (!pexon::audio::AvSyncProbeEnabled()) return;
  // Generation 0 is labelled cold-start and any other generation seek/resume re-arm; the media
  // anchor prints in seconds, so 2'500'000 becomes 2.500s.
  PEXON_INFO("video",
             "[{}] [PREPARE] [PREPARE-TS] anchor latched post-decode (generation={} {}): start_ts={:.3f}s "
             "play_sys={}us offset={}us (video={} audio={})",
             logId, generation, generation == 0 ? "cold-start" : "seek/resume re-arm", anchorMediaUs / 1e6,
             anchorHostUs, offsetUs, videoHeld, audioHeld);
}

void MediaSourceProducerTelemetry::recordVideoFrame(const std::string& logId, std::int64_t frameDurationUs,
                                                    double nominalFps, std::int64_t nowUs) {
  if (!pexon::audio::AvSyncProbeEnabled()) return;
  // Zero marks no open window, so the first call after construction opens it at nowUs.
  if (videoWindowStart_ == 0) videoWindowStart_ = nowUs;
  ++videoFrames_;
  videoDurationSum_ += frameDurationUs;
  const std::int64_t elapsed = nowUs - videoWindowStart_;
  // Worked case: 30 frames of 33'333 us over an elapsed 1'000'000 us give rate 30.0, ratio 1.0 at
  // 30 fps nominal, and media 999'990 / 1e6 / 1.0 = 0.99999 s/s.
  if (elapsed <= kWindowUs) return;
  const double window = double(elapsed) / 1e6;
  const double rate = double(videoFrames_) / window;
  // A nominal rate of zero or less logs a ratio of 0 instead of dividing by it.
  const double ratio = nominalFps > 0 ? rate / nominalFps : 0.0;
  const double media = (double(videoDurationSum_) / 1e6) / window;
  PEXON_INFO("video",
             "[avsync-producer-video] [{}] delivered {:.1f} frames/s ({:.4f}x of {:.2f} fps nominal), media "
             "{:.4f} s/s wall (window {:.2f}s)",
             logId, rate, ratio, nominalFps, media, window);
  // The next window opens at this call's time; the frame that closed the old window is counted in
  // the logged one, not the new one.
  videoWindowStart_ = nowUs;
  videoFrames_ = 0;
  videoDurationSum_ = 0;
}

void MediaSourceProducerTelemetry::recordAudioResample(const std::string& logId, std::int64_t requestedFrames,
                                                       std::int64_t deliveredFrames, std::int64_t deliveredUs,
                                                       int playbackRate, std::int64_t resamplerDelay,
                                                       std::int64_t nowUs) {
  if (!pexon::audio::AvSyncProbeEnabled()) return;
  if (audioWindowStart_ == 0) audioWindowStart_ = nowUs;
  requestedSum_ += requestedFrames;
  deliveredSum_ += deliveredFrames;
  deliveredUsSum_ += deliveredUs;
  // A resample that delivered no frames counts as a fallback event, while its requested frames
  // still add to the sums.
  if (deliveredFrames <= 0) ++fallbackEvents_;
  // Keeps the largest resampler delay seen in the window, not an average.
  maxResamplerDelay_ = std::max(maxResamplerDelay_, resamplerDelay);
  const std::int64_t elapsed = nowUs - audioWindowStart_;
  if (elapsed <= kWindowUs) return;
  const double window = double(elapsed) / 1e6;
  const double framesPerSecond = double(deliveredSum_) / window;
  // Worked case: 48'000 frames delivered over a 1.0 s window at 48'000 Hz log 48000 frames/s and
  // ratio 1.0000; a playback rate of zero or less logs ratio 0.
  const double ratio = playbackRate > 0 ? framesPerSecond / playbackRate : 0.0;
  const double media = (double(deliveredUsSum_) / 1e6) / window;
  PEXON_INFO("audio",
             "[avsync-producer] [{}] resampler requested={} delivered={} ({:.0f} frames/s, {:.4f}x of {} Hz), "
             "media={:.4f} s/s wall fallback_events={} max_swr_delay={} (window {:.2f}s)",
             logId, requestedSum_, deliveredSum_, framesPerSecond, ratio, playbackRate, media, fallbackEvents_,
             maxResamplerDelay_, window);
  audioWindowStart_ = nowUs;
  // Clears every accumulator, the maximum delay included, so each logged window stands alone.
  requestedSum_ = deliveredSum_ = deliveredUsSum_ = fallbackEvents_ = maxResamplerDelay_ = 0;
}

void MediaSourceProducerTelemetry::recordDecodedSamples(const std::string& logId, const float* samples,
                                                        std::size_t count, std::int64_t convertedFrames,
                                                        std::int64_t resamplerDelay) {
  if (!pexon::audio::AvSyncProbeEnabled()) return;
  // run is the current stretch of exact zeros, longest the longest stretch in this block, runs the
  // number of stretches of 5 or more.
  std::int64_t run = 0, longest = 0, runs = 0;
  double maxJump = 0;
  bool nonFinite = false;
  for (std::size_t i = 0; i < count; ++i) {
    const float s = samples[i];
    if (s == 0.0f) {
      ++run;
      longest = std::max(longest, run);
    } else {
      // A stretch is counted when a nonzero sample ends it; a NaN also ends it, because NaN never
      // compares equal to zero.
      if (run >= 5) ++runs;
      run = 0;
    }
    // Any NaN or infinity in the block sets this and forces the block to be logged.
    if (!std::isfinite(s)) nonFinite = true;
    if (i > 0) {
      // Tracks the largest absolute change between neighbouring values in the buffer; an infinite
      // sample can make it infinite.
      const double jump = std::fabs(double(s) - double(samples[i - 1]));
      if (jump > maxJump) maxJump = jump;
    }
  }
  // Counts a stretch of 5 or more that reaches the end of the block, which the loop never closes.
  if (run >= 5) ++runs;
  // Counted only while the probe is on; decodedBlockCount reports the total.
  ++decodedBlocks_;
  // Logs a block with a non-finite sample, a zero stretch longer than 16, more than 2 stretches of
  // 5 or more, or every 100th block; 3 stretches of 5 zeros trigger it, 2 do not.
  if (nonFinite || longest > 16 || runs > 2 || decodedBlocks_ % 100 == 0) {
    PEXON_INFO("audio",
               "[SCRATCH:DECODE] [{}] frame={} converted={} max_jump={:.4f} max_zero_run={} zero_runs={} nan={} "
               "swr_delay={}",
               logId, decodedBlocks_, convertedFrames, maxJump, longest, runs, nonFinite, resamplerDelay);
  }
}

void MediaSourceProducerTelemetry::recordAudioFrameTiming(const std::string& logId, const AudioFrameTiming& t,
                                                          std::int64_t resamplerDelay, std::int64_t inputSamples,
                                                          std::int64_t convertedFrames) {
  if (!pexon::audio::AvSyncProbeEnabled()) return;
  // Each stage is the difference of two recorded time points, truncated to whole microseconds.
  const std::int64_t alloc = WholeMicros(t.afterAlloc - t.start);
  const std::int64_t resample = WholeMicros(t.afterResample - t.afterAlloc);
  const std::int64_t lockWait = WholeMicros(t.afterLock - t.beforeLock);
  const std::int64_t push = WholeMicros(t.afterCallback - t.afterLock);
  const std::int64_t total = WholeMicros(t.afterCallback - t.start);
  // Only allocation, resampling and lock wait count toward the 1000 us limit, and the callback
  // time is logged but never triggers the warning; 400 + 500 + 200 = 1100 us warns, 400 + 500 +
  // 100 does not.
  if (alloc + resample + lockWait <= 1000) return;
  PEXON_WARN("audio",
             "[SCRATCH:SLOW] [{}] audio frame took {}us (alloc={}us resample={}us lock_wait={}us push={}us "
             "swr_delay={} in={} out={})",
             logId, total, alloc, resample, lockWait, push, resamplerDelay, inputSamples, convertedFrames);
}

}  // namespace pexon::video
