/*
 * Validates the requested format, builds a media source with deferred start and ties its callbacks
 * to this handle. Decoded video frames go into the frame cache. When the file has audio and the
 * audio link grants an id, audio blocks are pushed to that link, and a frame that primes the cache
 * marks video primed for its generation. FrameAt later completes the cache's transport segment
 * once audio is ready for the primed generation. The destructor releases the media before removing
 * the audio source.
 */
#include "video/VideoSource.h"

#include <stdexcept>

#include "telemetry/UniqueId.h"

using pexon::video::FrameCache;
using pexon::video::MediaSource;

std::unique_ptr<VideoSource> VideoSource::Open(const VideoFormat& format, const std::string& label,
                                               void* sharedGpuDevice, std::shared_ptr<std::atomic<bool>> cancel) {
  if (format.source.empty() || format.decodeWidth < 0 || format.decodeHeight < 0)
    throw std::invalid_argument("Video source requires a file and non-negative decode size");
  std::unique_ptr<VideoSource> source(new VideoSource());
  source->playbackId_ = pexon::benchmark::UniqueId();
  source->format_ = format;
  source->audio_ = pexon::video::CurrentAudioLink();

  // All setters run before open, so the media is fully configured before it decodes anything.
  source->media_ = std::make_unique<MediaSource>(format.source);
  MediaSource& media = *source->media_;
  media.setAudioLink(source->audio_);
  media.setLabel(label);
  media.setSharedGPUDevice(sharedGpuDevice);
  media.setCancelFlag(cancel);
  media.setDeferStart(true);
  // On a failed open or a cancel, the half-built source is destroyed on return; its audioSourceId_
  // is still 0, so the destructor removes nothing.
  if (!media.open(format.decodeWidth, format.decodeHeight)) return nullptr;
  if (cancel && cancel->load()) return nullptr;

  // The callbacks capture this raw pointer, so they rely on media_ being released first in the
  // destructor.
  VideoSource* self = source.get();
  if (media.hasAudio() && source->audio_) {
    const uint32_t id = source->audio_->addSource(pexon::video::AudioRouting::PlaybackAndRecord);
    // An id of 0 means no slot was granted; audioSourceId_ then stays 0 and the file plays without
    // routed audio.
    if (id != 0) {
      source->audio_->enableTransportSync(id);
      source->audioSourceId_ = id;
      media.setAudioSourceId(id);
      media.setAudioBufferCallback([self, id](pexon::video::TimedAudioBuffer block) {
        // The samples are interleaved, so a block of 960 samples over 2 channels gives 480 frames;
        // a channel count below 1 yields 0 instead of dividing by zero.
        const int frames = block.channels >= 1 ? int(block.samples.size()) / block.channels : 0;
        self->audio_->pushAudio(id, block.mediaPtsUs, block.samples.data(), frames, block.channels, std::nullopt,
                                block.generation);
      });
    }
  }
  media.setVideoFrameCallback([self](pexon::video::TimedVideoFrame frame) {
    // The generation is read before the frame is moved into the cache.
    const uint32_t generation = frame.generation;
    if (self->cache_.pushFrame(std::move(frame)) && self->audioSourceId_ != 0)
      self->audio_->markVideoPrimed(self->audioSourceId_, generation);
  });
  media.setTransportSegmentCallback([self](uint32_t generation, bool preserveTail) {
    self->cache_.beginTransportSegment(generation, preserveTail);
  });
  return source;
}

VideoSource::~VideoSource() {
  // Media goes first so no callback can still reach the cache or the audio link while the source
  // is being removed.
  media_.reset();
  if (audioSourceId_ != 0 && audio_) audio_->removeSource(audioSourceId_);
}

FrameCache::FrameResult VideoSource::FrameAt(std::optional<pexon::TimeUs<pexon::HostClockTag>> hostTime) {
  const uint32_t primed = cache_.primedGeneration();
  // With no audio source, or while paused, the segment completes at once; otherwise the link must
  // report the very generation the cache has primed.
  const bool ready = audioSourceId_ == 0 || media_->isPaused() ||
                     (audio_ && audio_->sourceReadyGeneration(audioSourceId_) == primed);
  if (ready) cache_.completeTransportSegment(primed);
  // Without a host time the cache returns its held frame without advancing.
  return hostTime ? cache_.advanceTo(*hostTime) : cache_.heldFrame();
}
