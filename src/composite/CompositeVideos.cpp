// Video layers: opening the files a scene wants off the frame loop and adopting them, moving each
// tick's decoded picture into the layer's slot, closing sources on the "video-close" worker,
// releasing files for other processes, holding playing videos across a scene change, and the
// operator's play, pause, seek and loop commands.
//
// Locking: the videos map, the frame slots and serials, the current layers and the paused-by-
// operator flags are under the engine lock; the held videos under their own mutex, never together
// with the engine lock. Media sources take seeks and queries from any thread, so seekVideo and
// getVideoState hold the shared lock only; the stamps they write are atomics, as are the change
// and operator-command counters. Sources are destroyed only on the "video-close" worker.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "composite/CompositeEngine.h"
#include "composite/AvSyncObserver.h"
#include "composite/SceneUpdate.h"
#include "composite/VideoReveal.h"
#include "logging/Log.h"
#include "platform/Environment.h"
#include "platform/gpu/IGPUDevice.h"
#include "session/SessionConfig.h"
#include "telemetry/Submit.h"

namespace {

constexpr const char* kLog = "composite";
// The exclusive lock in updateVideos waits at most this long. If the wait runs out, that tick's
// decoded frames are dropped rather than stalling the frame loop.
constexpr std::chrono::milliseconds kSlotLockDeadline{16};

// An empty layer id shows as "(empty)" in log lines.
std::string Shown(const std::string& layerId) { return layerId.empty() ? std::string("(empty)") : layerId; }

// Returns fractional milliseconds, used both for telemetry durations and for log lines.
double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Returns false for a null source as well as for one whose media is closed.
bool IsMediaOpen(const std::unique_ptr<VideoSource>& source) { return source && source->media().isOpen(); }

}  // namespace

// A paused video counts as paused by the operator unless it stopped at its end. Worked example: a
// non-looping video with duration 10 s paused at 10 s gives false, while the same video paused at
// 4 s, or any looping one, gives true. A duration of 0 or less always counts as operator-paused.
bool CompositeEngine::PausedByOperator(const pexon::video::MediaSource& media) {
  return media.isPaused() &&
         (media.isLoopEnabled() || media.durationUs() <= 0 || media.positionUs() < media.durationUs());
}

// ---------------------------------------------------------------------------------------------
// Activation, silencing and reveals

void CompositeEngine::activateVideo(VideoSource& source, std::optional<bool> loop, bool paused) {
  pexon::video::MediaSource& media = source.media();
  // The loop flag is touched only when one is given, so a nullopt keeps the media's current
  // setting.
  if (loop) media.setLoopEnabled(*loop);
  // Media that has already started is only paused or resumed. Media that has never started is
  // started, already in the wanted paused state.
  if (media.isPlaying() || media.isPaused()) {
    if (paused) {
      media.pause();
    } else {
      media.resume();
    }
  } else {
    media.start(paused);
  }
}

void CompositeEngine::silenceVideo(VideoSource& source) {
  source.media().pause();
  // Audio queued for the source is flushed only when it has an audio source id and a link, so
  // silenced video stops sounding at once.
  if (source.audioSourceId() != 0 && source.audioLink()) source.audioLink()->flushSource(source.audioSourceId());
}

// A reveal is kept only when some next layer holds the same pointer in the same role. An inherited
// reveal that equals the layer's own reveal is skipped, so it is abandoned once at most.
void CompositeEngine::abandonVideoReveals(const std::vector<AssetLayer>& nextLayers) {
  const int64_t now = VideoReveal::SteadyNowNs();
  auto kept = [&nextLayers](const std::shared_ptr<VideoReveal>& reveal, bool inherited) {
    return std::any_of(nextLayers.begin(), nextLayers.end(), [&](const AssetLayer& next) {
      return (inherited ? next.inheritedReveal : next.reveal) == reveal;
    });
  };
  for (const AssetLayer& layer : m_layers.layers) {
    if (layer.reveal && !kept(layer.reveal, false)) layer.reveal->Abandon(now);
    if (layer.inheritedReveal && !kept(layer.inheritedReveal, true) && layer.inheritedReveal != layer.reveal) {
      layer.inheritedReveal->Abandon(now);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Opening and adopting

void CompositeEngine::openPendingVideo(const VideoOpenQueue::Request& request) {
  // Cancellation is checked again after path resolution, since the resolver may take time.
  const auto cancelled = [&request] { return request.cancelled && request.cancelled->load(); };
  if (cancelled()) return;
  const auto start = std::chrono::steady_clock::now();
  // Reusing the reveal's operation id ties open telemetry to the reveal it feeds.
  const std::string operationId = request.reveal ? request.reveal->operationId() : pexon::telemetry::NewId();
  std::string path = request.format.source;
  if (request.pathResolver) path = request.pathResolver();
  if (cancelled()) return;

  const auto openStart = std::chrono::steady_clock::now();
  pexon::telemetry::Submit({{"measurement", "video_open"}, {"operation_id", operationId}});
  std::unique_ptr<VideoSource> source;
  if (!path.empty()) {
    VideoFormat resolved = request.format;
    resolved.source = path;
    // The native device is read under the shared lock, and the lock is released before the
    // possibly slow open.
    void* nativeDevice = nullptr;
    {
      std::shared_lock lock(m_lock);
      if (m_gpuDevice) nativeDevice = m_gpuDevice->nativeDevice();
    }
    try {
      source = VideoSource::Open(resolved, request.label, nativeDevice, request.cancelled);
    } catch (...) {
      pexon::telemetry::Record("video_open", operationId, "failure", MsSince(openStart), nlohmann::json::object(),
                               {{"reason", "decoder_exception"}});
      throw;
    }
  }
  // An empty path and a failed open both land here. The opener is told the request failed, and the
  // change counter moves so waiting frames notice.
  if (!source) {
    const bool wasCancelled = cancelled();
    pexon::telemetry::Record("video_open", operationId, wasCancelled ? "cancelled" : "failure", MsSince(openStart),
                             nlohmann::json::object(), {{"reason", "decoder_not_opened"}});
    // A cancelled open logs no error; it is only recorded as cancelled.
    if (!wasCancelled) PEXON_ERROR(kLog, "Failed to open video layer {}: {}", Shown(request.layerId), request.format.source);
    std::unique_lock lock(m_lock);
    m_videoOpener->Complete(request, false);
    m_changeCounter.fetch_add(1, std::memory_order_acq_rel);
    return;
  }
  const pexon::video::MediaSource& media = source->media();
  if (request.reveal) request.reveal->SetDecodeInfo(media.codecName(), false);
  pexon::telemetry::Record("video_open", operationId, "success", MsSince(openStart), nlohmann::json::object(),
                           {{"probed", media.probed()},
                            {"cached", false},
                            {"codec", media.codecName()},
                            {"container", media.formatName()}});
  PEXON_INFO(kLog, "Opened video for layer {} off the frame loop in {} ms ({})", Shown(request.layerId),
             int64_t(MsSince(start)), request.format.source);
  // The source keeps the request's format with the unresolved path. Later equality checks against
  // requested formats in carryOverVideos and revealOfShownVideo therefore match it.
  source->setFormat(request.format);
  adoptOpenedVideo(request, std::move(source));
}

void CompositeEngine::adoptOpenedVideo(const VideoOpenQueue::Request& request, std::unique_ptr<VideoSource> source) {
  std::vector<std::unique_ptr<VideoSource>> closing;
  {
    std::unique_lock lock(m_lock);
    // Complete returns the request as it stands now, including seeks, loop and pause set while the
    // open ran. It returns nothing when the layer no longer wants this video, in which case the
    // fresh source is closed.
    std::optional<VideoOpenQueue::Request> wanted = m_videoOpener->Complete(request, true);
    if (!wanted) {
      closing.push_back(std::move(source));
    } else {
      // The seek is applied before activation, so playback starts from the requested position.
      if (wanted->seekPositionUs) {
        source->media().seek(*wanted->seekPositionUs);
        stampOperatorCommand(*source, wanted->seekPositionUs);
      }
      activateVideo(*source, wanted->loop, wanted->startPaused);
      // A source already in this layer's slot is silenced and replaced, and the old one joins the
      // close batch.
      std::unique_ptr<VideoSource>& entry = m_videos[wanted->layerId];
      if (entry) {
        silenceVideo(*entry);
        closing.push_back(std::move(entry));
      }
      entry = std::move(source);
      m_changeCounter.fetch_add(1, std::memory_order_acq_rel);
    }
  }
  // Closing runs after the lock is released, and destruction happens on the close worker.
  closeVideosInBackground(std::move(closing));
}

int64_t CompositeEngine::stampOperatorCommand(VideoSource& source, std::optional<int64_t> seekPositionUs) {
  // fetch_add returns the old value, so the stamp is the new counter value. Worked example: a
  // counter at 4 stamps 5 and leaves 5.
  const int64_t stamp = m_operatorCommandCounter.fetch_add(1, std::memory_order_acq_rel) + 1;
  source.lastCommandStamp.store(stamp);
  // Only a seek to a positive position records the stamp as a seek. Seeking to 0 or earlier, as
  // restartVideo does, stores 0 instead.
  if (seekPositionUs) source.lastSeekStamp.store(*seekPositionUs > 0 ? stamp : 0);
  return stamp;
}

void CompositeEngine::closeVideosInBackground(std::vector<std::unique_ptr<VideoSource>> sources) {
  if (sources.empty()) return;
  // The lambda captures a shared pointer to the batch. Sources are destroyed one by one from the
  // back on the worker thread, and the time taken is logged.
  auto batch = std::make_shared<std::vector<std::unique_ptr<VideoSource>>>(std::move(sources));
  m_videoCloser->post([batch] {
    const size_t count = batch->size();
    const auto start = std::chrono::steady_clock::now();
    while (!batch->empty()) batch->pop_back();
    PEXON_INFO(kLog, "Closed {} video(s) in {:.1f} ms", count, MsSince(start));
  });
}

// ---------------------------------------------------------------------------------------------
// Per-tick update

void CompositeEngine::updateVideos() {
  // A decoded frame carried from the shared-lock pass to the exclusive-lock pass.
  struct PendingSlotWrite {
    std::string layerId;
    pexon::video::HWFrameHandle frame;
    int64_t hostTimeUs = 0;
  };
  const bool probe = pexon::audio::AvSyncProbeEnabled();
  bool snapshotDue = false;
  double snapshotSec = 0.0;
  // Whether an AV-sync snapshot is due is decided once per tick, and only when probing is on.
  if (probe) snapshotDue = ShouldEmitAvSyncSnapshot(snapshotSec);

  std::vector<PendingSlotWrite> pending;
  {
    // Frames are fetched under the shared lock so media queries do not block readers. Slots are
    // written afterwards under a short exclusive lock.
    std::shared_lock lock(m_lock);
    if (snapshotDue) EmitAvSyncTimelineSnapshot();
    for (auto& [layerId, source] : m_videos) {
      if (!IsMediaOpen(source)) continue;
      const std::optional<pexon::TimeUs<pexon::HostClockTag>> present = source->media().presentHostTime();
      pexon::video::FrameCache::FrameResult result = source->FrameAt(present);
      pexon::composite::ObserveAvSyncEpisode(*source, result, present, layerId);
      if (probe && present) EmitAvSyncLayerTelemetry(layerId, *source, result, *present, snapshotDue, snapshotSec);
      // The hardware handle is moved out of the result, so only displayable frames reach the write
      // pass.
      if (result.hasFrame && result.frame.displayable()) {
        pending.push_back({layerId, std::move(*result.frame.hw), result.frame.hostPtsUs.count()});
      }
    }
  }

  std::unique_lock lock(m_lock, std::defer_lock);
  if (!lock.try_lock_until(std::chrono::steady_clock::now() + kSlotLockDeadline)) {
    PEXON_WARN(kLog, "updateVideos: lock timeout, skipping frame");
    return;
  }
  bool anyNew = false;
  for (PendingSlotWrite& write : pending) {
    // A write needs a pixel buffer of positive size and a non-null slot for the layer. Slots are
    // replaced at scene commit, so a layer may have lost its slot since the first pass.
    const bool displayable = write.frame.kind == pexon::video::HWFrameHandle::kPixelBuffer &&
                             write.frame.pixelBuffer && write.frame.width > 0 && write.frame.height > 0;
    auto slot = m_videoFrameSlots.find(write.layerId);
    if (!displayable || slot == m_videoFrameSlots.end() || !slot->second) continue;
    pexon::video::HWFrameHandle& target = *slot->second;
    target.kind = write.frame.kind;
    target.width = write.frame.width;
    target.height = write.frame.height;
    target.pixelBuffer = std::move(write.frame.pixelBuffer);
    // The serial holds the frame's host timestamp. Only a new layer or a changed timestamp counts
    // as new, so rewriting the same frame, for example at 40000 µs twice, does not bump the change
    // counter.
    auto [serial, inserted] = m_videoFrameSerials.try_emplace(write.layerId, write.hostTimeUs);
    if (inserted || serial->second != write.hostTimeUs) anyNew = true;
    serial->second = write.hostTimeUs;
  }
  if (anyNew) m_changeCounter.fetch_add(1, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------------------------------------
// Releasing files

void CompositeEngine::releaseVideoFiles(const SceneData* scene) {
  // With no scene, the predicate stays empty, and detachVideosForRelease then takes every video
  // while the image cache is fully cleared.
  VideoOpenQueue::FormatPredicate matches;
  if (scene) {
    // The set gathers each video layer's asset path, falling back to its resource path. It also
    // includes the resource identity and every format the opener holds under the key
    // presentationId/sceneId.
    auto files = std::make_shared<std::set<std::string>>();
    for (const SceneLayer& layer : scene->layers) {
      if (!isVideoLayer(layer)) continue;
      std::string path = SessionConfigLoader::WideToUtf8(layer.assetPath);
      if (path.empty()) {
        path = SessionConfigLoader::WideToUtf8(
            getResourcePath(layer.resourceHash, layer.resourceExt, layer.isMultipage, layer.currentPage));
      }
      if (!path.empty()) files->insert(path);
      files->insert(VideoResourceIdentity(layer));
    }
    for (const VideoFormat& format : m_videoOpener->FormatsForScene(scene->presentationId + "/" + scene->id)) {
      files->insert(format.source);
    }
    matches = [files](const VideoFormat& format) { return files->count(format.source) > 0; };
  }

  uint64_t releaseId = 0;
  {
    std::unique_lock lock(m_lock);
    // The asset epoch and the releases-in-progress count change together under the exclusive lock.
    // EndRelease reverses the count and bumps the epoch again.
    releaseId = m_videoOpener->BeginRelease(matches);
    m_assetEpoch.fetch_add(1, std::memory_order_acq_rel);
    m_releasesInProgress.fetch_add(1, std::memory_order_acq_rel);
    if (scene) {
      for (const SceneLayer& layer : scene->layers) {
        // Only image-like resources are invalidated. Webcams, hashless layers, videos and screen
        // or window captures are skipped.
        if (layer.kind == LayerType::Webcam || layer.resourceHash.empty() || isVideoLayer(layer) ||
            layer.fileType == "screen" || layer.fileType == "window") {
          continue;
        }
        m_imageCache.invalidateResource(layer.cacheKey());
        if (layer.hasCountdown) {
          // A countdown's glyph entry is keyed by its hash plus "_glyph", or by an empty string
          // when there is no glyph hash.
          m_imageCache.invalidateResource(layer.glyphResourceHash.empty() ? std::string()
                                                                          : layer.glyphResourceHash + "_glyph");
        }
      }
    } else {
      m_imageCache.clear();
    }
    closeVideosInBackground(detachVideosForRelease(matches));
    m_changeCounter.fetch_add(1, std::memory_order_acq_rel);
  }

  // Because EndRelease runs in its destructor, the count drops and the epoch moves even if
  // ReleaseFiles throws.
  struct EndRelease {
    CompositeEngine& engine;
    ~EndRelease() {
      std::unique_lock lock(engine.m_lock);
      engine.m_assetEpoch.fetch_add(1, std::memory_order_acq_rel);
      engine.m_releasesInProgress.fetch_sub(1, std::memory_order_acq_rel);
    }
  } endRelease{*this};
  // ReleaseFiles receives a callback that flushes the video-close worker and calls the file
  // prefetcher's WaitForFiles with an empty list.
  m_videoOpener->ReleaseFiles(releaseId, [this] {
    m_videoCloser->flush();
    m_filePrefetch.WaitForFiles({});
  });
}

// Expects the engine lock held exclusively, as releaseVideoFiles does. A null entry or one the
// predicate rejects stays in place, and an empty predicate matches all.
std::vector<std::unique_ptr<VideoSource>> CompositeEngine::detachVideosForRelease(
    const VideoOpenQueue::FormatPredicate& matches) {
  std::vector<std::unique_ptr<VideoSource>> taken;
  const int64_t now = VideoReveal::SteadyNowNs();
  for (auto it = m_videos.begin(); it != m_videos.end();) {
    if (!it->second || (matches && !matches(it->second->format()))) {
      ++it;
      continue;
    }
    for (const AssetLayer& layer : m_layers.layers) {
      if (layer.layerId != it->first) continue;
      if (layer.reveal) layer.reveal->Abandon(now);
      if (layer.inheritedReveal && layer.inheritedReveal != layer.reveal) layer.inheritedReveal->Abandon(now);
    }
    silenceVideo(*it->second);
    // The layer's frame slot is reset to an empty handle, so its last picture stops being drawn.
    if (auto slot = m_videoFrameSlots.find(it->first); slot != m_videoFrameSlots.end() && slot->second) {
      *slot->second = pexon::video::HWFrameHandle{};
    }
    taken.push_back(std::move(it->second));
    it = m_videos.erase(it);
  }
  return taken;
}

VideoFormat CompositeEngine::videoFormatOf(const SceneLayer& layer, const std::string& source) const {
  VideoFormat format;
  format.source = source;
  // A layer size of 0 or less falls back to the engine's frame size for decoding.
  format.decodeWidth = layer.width > 0 ? layer.width : m_width.load(std::memory_order_relaxed);
  format.decodeHeight = layer.height > 0 ? layer.height : m_height.load(std::memory_order_relaxed);
  return format;
}

// The unique_lock argument shows the caller holds the exclusive lock. The result is null unless
// the layer's open video has exactly this format, and an inherited reveal is preferred over the
// layer's own.
std::shared_ptr<VideoReveal> CompositeEngine::revealOfShownVideo(const std::unique_lock<std::shared_timed_mutex>&,
                                                                 const std::string& layerId,
                                                                 const VideoFormat& format) const {
  auto it = m_videos.find(layerId);
  if (it == m_videos.end() || !IsMediaOpen(it->second) || !(it->second->format() == format)) return nullptr;
  for (const AssetLayer& layer : m_layers.layers) {
    if (layer.layerId == layerId) return layer.inheritedReveal ? layer.inheritedReveal : layer.reveal;
  }
  return nullptr;
}

VideoSource* CompositeEngine::findVideoSource(const std::string& layerId) {
  // An empty layer id never matches.
  if (layerId.empty()) return nullptr;
  auto it = m_videos.find(layerId);
  return it == m_videos.end() ? nullptr : it->second.get();
}

const VideoSource* CompositeEngine::findVideoSource(const std::string& layerId) const {
  if (layerId.empty()) return nullptr;
  auto it = m_videos.find(layerId);
  return it == m_videos.end() ? nullptr : it->second.get();
}

// ---------------------------------------------------------------------------------------------
// Operator commands

bool CompositeEngine::setVideoPlayback(const std::string& layerId, bool play) {
  {
    std::unique_lock lock(m_lock);
    VideoSource* source = findVideoSource(layerId);
    // An open source is paused or resumed directly. Otherwise the pending open request takes the
    // paused state, and with neither, the call fails.
    if (source && source->media().isOpen()) {
      if (play) {
        source->media().resume();
      } else {
        source->media().pause();
      }
      stampOperatorCommand(*source, std::nullopt);
    } else if (!m_videoOpener->SetPaused(layerId, !play)) {
      PEXON_WARN(kLog, "setVideoPlayback: video not found for layerId={}", Shown(layerId));
      return false;
    }
    // The pause state is recorded per current scene id, whichever layer was commanded.
    m_pausedByScene[m_sceneId] = !play;
    m_changeCounter.fetch_add(1, std::memory_order_acq_rel);
  }
  PEXON_INFO(kLog, "Video playback {}: {}", play ? "started" : "paused", Shown(layerId));
  return true;
}

bool CompositeEngine::restartVideo(const std::string& layerId) { return seekVideo(layerId, 0); }

bool CompositeEngine::seekVideo(const std::string& layerId, int64_t positionUs) {
  // Only the shared lock is held, since media sources accept seeks from any thread and the stamps
  // are atomics. The effective position may differ from the request, and both are logged in
  // seconds.
  std::shared_lock lock(m_lock);
  VideoSource* source = const_cast<VideoSource*>(std::as_const(*this).findVideoSource(layerId));
  if (source && source->media().isOpen()) {
    const int64_t effective = source->media().seek(positionUs);
    stampOperatorCommand(*source, positionUs);
    m_changeCounter.fetch_add(1, std::memory_order_acq_rel);
    PEXON_INFO(kLog, "Video seeked to {:.3f}s (requested {:.3f}s): {}", double(effective) / 1e6,
               double(positionUs) / 1e6, Shown(layerId));
    return true;
  }
  // For a video still opening, the opener keeps the seek, and adoptOpenedVideo applies it.
  if (m_videoOpener->Seek(layerId, positionUs)) {
    m_changeCounter.fetch_add(1, std::memory_order_acq_rel);
    return true;
  }
  PEXON_WARN(kLog, "seekVideo: video not found for layerId={}", Shown(layerId));
  return false;
}

bool CompositeEngine::setVideoLoop(const std::string& layerId, bool loop) {
  std::unique_lock lock(m_lock);
  VideoSource* source = findVideoSource(layerId);
  if (source && source->media().isOpen()) {
    source->media().setLoopEnabled(loop);
    m_changeCounter.fetch_add(1, std::memory_order_acq_rel);
    PEXON_INFO(kLog, "Video loop {}: {}", loop ? "enabled" : "disabled", Shown(layerId));
    return true;
  }
  if (m_videoOpener->SetLoop(layerId, loop)) return true;
  PEXON_WARN(kLog, "setVideoLoop: video not found for layerId={}", Shown(layerId));
  return false;
}

CompositeEngine::VideoState CompositeEngine::getVideoState(const std::string& layerId) const {
  std::shared_lock lock(m_lock);
  VideoState state;
  const VideoSource* source = findVideoSource(layerId);
  if (source && source->media().isOpen()) {
    const pexon::video::MediaSource& media = source->media();
    state.exists = true;
    state.playing = media.isPlaying();
    state.loopEnabled = media.isLoopEnabled();
    // Integer division truncates microseconds to whole milliseconds.
    state.durationMs = media.durationUs() / 1000;
    state.positionMs = media.positionUs() / 1000;
    return state;
  }
  // A pending request is found by layer id. It reports playing unless it starts paused, and
  // looping unless it says otherwise; its duration stays at the default.
  if (layerId.empty()) return state;
  if (std::optional<VideoOpenQueue::Request> request = m_videoOpener->Find(layerId)) {
    state.exists = true;
    state.playing = !request->startPaused;
    state.loopEnabled = request->loop.value_or(true);
    state.positionMs = request->seekPositionUs ? *request->seekPositionUs / 1000 : 0;
  }
  return state;
}

std::vector<std::string> CompositeEngine::holdPlayingVideos() {
  std::string presentationId, sceneId;
  std::vector<std::string> ids;
  {
    // Ids are gathered under the lock and then handled unlocked, because getVideoState and
    // setVideoPlayback take the lock themselves. These include open videos and pending opens of
    // the current layers.
    std::shared_lock lock(m_lock);
    presentationId = m_presentationId;
    sceneId = m_sceneId;
    for (const auto& [layerId, source] : m_videos) ids.push_back(layerId);
    for (const AssetLayer& layer : m_layers.layers) {
      if (!layer.layerId.empty() && m_videoOpener->Find(layer.layerId)) ids.push_back(layer.layerId);
    }
  }
  std::sort(ids.begin(), ids.end());
  // Sorting and removing duplicates keeps a layer that is both open and pending from being paused
  // twice.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<std::string> held;
  for (const std::string& id : ids) {
    if (getVideoState(id).playing && setVideoPlayback(id, false)) held.push_back(id);
  }
  {
    std::lock_guard lock(m_heldVideosMutex);
    // Holding again within the same scene adds to the held list, while a different scene replaces
    // it.
    if (m_heldVideos.presentationId == presentationId && m_heldVideos.sceneId == sceneId) {
      m_heldVideos.layerIds.insert(m_heldVideos.layerIds.end(), held.begin(), held.end());
    } else {
      m_heldVideos = HeldVideos{presentationId, sceneId, held};
    }
  }
  PEXON_INFO(kLog, "Held {} playing video(s) of scene {}", held.size(), sceneId);
  return held;
}

std::vector<std::string> CompositeEngine::releaseHeldVideos() {
  HeldVideos record;
  {
    std::lock_guard lock(m_heldVideosMutex);
    // The record is reset after the move, so the stored held list is left empty, not in a
    // moved-from state.
    record = std::move(m_heldVideos);
    m_heldVideos = HeldVideos{};
  }
  if (record.layerIds.empty()) return {};
  bool sameScene = false;
  {
    std::shared_lock lock(m_lock);
    sameScene = record.presentationId == m_presentationId && record.sceneId == m_sceneId;
  }
  // Held videos are resumed only if the same presentation and scene still show; otherwise they
  // stay paused.
  if (!sameScene) {
    PEXON_INFO(kLog, "Left {} held video(s) paused: scene {} no longer shows", record.layerIds.size(), record.sceneId);
    return {};
  }
  std::vector<std::string> resumed;
  for (const std::string& id : record.layerIds) {
    if (setVideoPlayback(id, true)) resumed.push_back(id);
  }
  PEXON_INFO(kLog, "Released {} of {} held video(s) of scene {}", resumed.size(), record.layerIds.size(),
             record.sceneId);
  return resumed;
}

bool CompositeEngine::videoRevealAnimating() const {
  const int64_t now = VideoReveal::SteadyNowNs();
  // Only each layer's own reveal is checked, across the current and the outgoing layers.
  for (const LayerSet* set : {&m_layers, &m_outgoingLayers}) {
    for (const AssetLayer& layer : set->layers) {
      if (layer.reveal && layer.reveal->Animating(now)) return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Scene commit: carrying videos over to the next scene

void CompositeEngine::carryOverVideos(SceneUpdate& update, bool restorePaused) {
  // Reuse open videos: a request that a shown video of the same format serves opens nothing.
  auto servable = [](const std::unique_ptr<VideoSource>& video, const VideoFormat& format) {
    return IsMediaOpen(video) && video->format() == format;
  };
  // A request first tries the video already under its own layer id, then any open video of an
  // equal format. Worked example: a new layer "a" wanting file X takes the video that layer "b"
  // plays with X. The found video leaves m_videos, so it serves one request at most.
  std::vector<VideoOpenQueue::Request> remaining;
  for (VideoOpenQueue::Request& request : update.wantedRequests) {
    auto candidate = m_videos.find(request.layerId);
    if (candidate == m_videos.end() || !servable(candidate->second, request.format)) {
      candidate = std::find_if(m_videos.begin(), m_videos.end(),
                               [&](const auto& entry) { return servable(entry.second, request.format); });
    }
    if (candidate == m_videos.end()) {
      remaining.push_back(std::move(request));
      continue;
    }
    const std::string& shownId = candidate->first;
    auto findLayer = [](std::vector<AssetLayer>& layers, const std::string& id) -> AssetLayer* {
      auto it = std::find_if(layers.begin(), layers.end(), [&id](const AssetLayer& l) { return l.layerId == id; });
      return it == layers.end() ? nullptr : &*it;
    };
    AssetLayer* p = findLayer(m_layers.layers, shownId);
    AssetLayer* q = findLayer(update.newLayers, request.layerId);
    if (q) {
      // A layer that continues unchanged in the same scene keeps both reveal pointers. Otherwise
      // its inherited reveal is told the decode came from a reused video.
      const bool continues = !update.sceneChanged && p && shownId == request.layerId;
      if (q->inheritedReveal && !continues) q->inheritedReveal->SetDecodeInfo(candidate->second->media().codecName(), true);
      if (continues) {
        q->reveal = p->reveal;
        q->inheritedReveal = p->inheritedReveal;
      } else if (!((update.sceneChanged && restorePaused) || (p && p->reveal && p->reveal->WaitingForFrame()))) {
        q->reveal.reset();
      }
    }
    std::unique_ptr<VideoSource> video = std::move(candidate->second);
    m_videos.erase(candidate);
    update.newVideos[request.layerId] = std::move(video);
  }
  update.wantedRequests = std::move(remaining);

  // Abandoning runs after the new layers are settled, so reveals they still hold survive.
  abandonVideoReveals(update.newLayers);

  // Videos left unclaimed are silenced and handed to the update's close list, not destroyed here.
  for (auto& [layerId, video] : m_videos) {
    if (!video) continue;
    silenceVideo(*video);
    update.closeList.push_back(std::move(video));
  }
  m_videos = std::move(update.newVideos);
  m_videoFrameSlots = std::move(update.newFrameSlots);
}

void CompositeEngine::startSceneVideos(SceneUpdate& update, bool restorePaused) {
  // Each video layer's loop flag is keyed by layer id. Ids not in the scene yield nullopt, which
  // leaves a video's loop setting untouched.
  std::map<std::string, bool> loops;
  for (const SceneLayer& layer : update.scene.layers) {
    if (isVideoLayer(layer)) loops[layer.layerId] = layer.loopEnabled;
  }
  auto loopOf = [&loops](const std::string& layerId) -> std::optional<bool> {
    auto it = loops.find(layerId);
    return it == loops.end() ? std::nullopt : std::optional<bool>(it->second);
  };
  for (auto& [layerId, video] : m_videos) {
    if (!video) continue;
    activateVideo(*video, loopOf(layerId), restorePaused);
    // On a scene change that restores paused state, cached frames are dropped and playback rewinds
    // to the start.
    if (update.sceneChanged && restorePaused) {
      video->cache().clear();
      video->media().seek(0);
    }
  }
  for (VideoOpenQueue::Request& request : update.wantedRequests) {
    // Within the same scene, requests that already carry a nonzero ticket keep their loop and
    // paused settings.
    if (request.ticket != 0 && !update.sceneChanged) continue;
    request.loop = loopOf(request.layerId);
    request.startPaused = restorePaused;
  }
  try {
    m_videoOpener->SetWanted(std::move(update.wantedRequests));
  } catch (const std::invalid_argument& e) {
    // A scene with two video layers of one id: its videos stay unopened, the rest applies.
    PEXON_ERROR(kLog, "Video layers of scene {} not opened: {}", update.scene.id, e.what());
  }
}
