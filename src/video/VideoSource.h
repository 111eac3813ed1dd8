#pragma once
// The compositor's handle on one playing file: its media source, frame cache and audio-timeline
// source.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/AvSyncProbes.h"
#include "telemetry/AvSyncEpisode.h"
#include "util/TimeUs.h"
#include "video/AudioLink.h"
#include "video/FrameCache.h"
#include "video/MediaSource.h"

// What a video layer asks to be opened: the file and the size to decode at (0: the file's own).
struct VideoFormat {
  std::string source;
  int32_t decodeWidth = 0;
  int32_t decodeHeight = 0;

  bool operator==(const VideoFormat&) const = default;
};

class VideoSource {
 public:
  // Opens (but does not start) the file. Empty on any refusal or when cancelled; throws
  // std::invalid_argument for an empty path or a negative decode size.
  static std::unique_ptr<VideoSource> Open(const VideoFormat& format, const std::string& label,
                                           void* sharedGpuDevice, std::shared_ptr<std::atomic<bool>> cancel);
  ~VideoSource();
  VideoSource(const VideoSource&) = delete;
  VideoSource& operator=(const VideoSource&) = delete;

  pexon::video::FrameCache::FrameResult FrameAt(std::optional<pexon::TimeUs<pexon::HostClockTag>> hostTime);

  pexon::video::MediaSource& media() { return *media_; }
  const pexon::video::MediaSource& media() const { return *media_; }
  pexon::video::FrameCache& cache() { return cache_; }
  const pexon::video::FrameCache& cache() const { return cache_; }
  uint32_t audioSourceId() const { return audioSourceId_; }
  const VideoFormat& format() const { return format_; }
  const std::string& playbackId() const { return playbackId_; }
  const std::shared_ptr<pexon::video::AudioLink>& audioLink() const { return audio_; }

  // A/V-sync episode state, touched on the frame loop's thread only.
  pexon::telemetry::AvSyncEpisode& avSyncEpisode() { return episode_; }
  int64_t& lastAvSyncSampleUs() { return lastSampleUs_; }

  // The state of the A/V-sync snapshot lines, touched on the frame loop's thread only.
  struct AvSyncSnapshotState {
    int32_t hiresCountdown = 0;
    bool videoEpochLogged = false;
    bool audioEpochLogged = false;
    pexon::avsync::LivePlaybackPtsProbe probe;
  };
  AvSyncSnapshotState& avSyncSnapshot() { return snapshot_; }

  // The format the compositor asked for (the unresolved source), set once after opening.
  void setFormat(const VideoFormat& format) { format_ = format; }

  // Written by the video layers' operator commands, read by scene cueing.
  std::atomic<int64_t> lastCommandStamp{0};
  std::atomic<int64_t> lastSeekStamp{0};

 private:
  VideoSource() = default;

  pexon::video::FrameCache cache_;
  uint32_t audioSourceId_ = 0;
  VideoFormat format_;
  std::string playbackId_;
  pexon::telemetry::AvSyncEpisode episode_;
  int64_t lastSampleUs_ = 0;
  AvSyncSnapshotState snapshot_;
  std::shared_ptr<pexon::video::AudioLink> audio_;
  std::unique_ptr<pexon::video::MediaSource> media_;
};
