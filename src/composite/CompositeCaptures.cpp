// Capture layers: the engine keeps one capture per display or window shown by its scenes, shares it
// between the layers that show it, routes its sound to the recording only, pauses it while no
// scene shows it and stops it after 30 s without use. Capture sources are started, paused and shut
// down, and their sound sources added to and removed from the audio timeline, only outside the
// engine lock: stopping a capture may wait for the capture system.
#include <functional>
#include <mutex>
#include <set>
#include <utility>

#include "composite/CompositeEngine.h"
#include "composite/VideoReveal.h"
#include "device/CaptureSource.h"
#include "logging/Log.h"
#include "platform/video/MediaFrameTypes.h"
#include "video/AudioLink.h"

namespace {

constexpr const char* kLog = "composite";
// A capture has to stay unused for longer than this before updateCaptureSources stops it.
constexpr std::chrono::seconds kIdleEviction{30};

constexpr int kPaused = static_cast<int>(CaptureState::kPaused);
constexpr int kCapturing = static_cast<int>(CaptureState::kCapturing);
// A stopped capture counts as failed, both for the death check and in runtime snapshots.
constexpr int kFailed = static_cast<int>(CaptureState::kStopped);

// One entry's share of the capture fingerprint: its key and state mixed (splitmix64 finaliser).
uint64_t FingerprintOf(const std::string& key, int state) {
  // The state is spread by a multiply before it is mixed with the key hash, so the same key in
  // another state gives a different value. Entries are combined with XOR, so the order of the map
  // does not matter.
  uint64_t x = std::hash<std::string>{}(key) ^ (uint64_t(uint32_t(state)) * 0x9E3779B97F4A7C15ull);
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

}  // namespace

// A monitor capture is dead once it has stopped or its target is gone.
bool MonitorCaptureIsDead(const ICaptureSource& source) {
  if (source.state() == kFailed) return true;
  return !source.isTargetAlive();
}

// Moves the source and its audio id into the batch and clears the entry, so the entry no longer
// holds them; shutDown runs later, outside the lock.
void CompositeEngine::RetiredCaptures::retire(CaptureEntry& entry) {
  if (entry.source) sources.push_back(std::move(entry.source));
  if (entry.hasAudioSource) audioSourceIds.push_back(entry.audioSourceId);
  entry.source.reset();
  entry.hasAudioSource = false;
  entry.audioSourceId = 0;
}

// Timeline sources are removed first. Each capture's callback is then cleared before shutdown so
// it stops calling into the audio link. Both lists end empty, so a second call does nothing.
void CompositeEngine::RetiredCaptures::shutDown() {
  if (!audioSourceIds.empty()) {
    if (auto link = pexon::video::CurrentAudioLink()) {
      for (uint32_t id : audioSourceIds) link->removeSource(id);
    }
  }
  for (const auto& source : sources) {
    source->setAudioBufferCallback({});
    source->shutdown();
  }
  sources.clear();
  audioSourceIds.clear();
}

void CompositeEngine::bindCapturePlatform(CapturePlatform platform) {
  std::unique_lock lock(m_lock);
  m_capturePlatform = std::move(platform);
}

// Uses the bound platform clock when there is one, otherwise steady_clock.
std::chrono::steady_clock::time_point CompositeEngine::captureNow() const {
  return m_capturePlatform.now ? m_capturePlatform.now() : std::chrono::steady_clock::now();
}

// Returns the shared capture when it exists and is alive, and an empty pointer when there is none.
// A dead one is erased and handed to retired, and the caller shuts it down after the lock is
// released.
std::shared_ptr<ICaptureSource> CompositeEngine::borrowCapture(
    const std::string& key, const std::function<bool(const ICaptureSource&)>& isDead, RetiredCaptures& retired) {
  std::unique_lock lock(m_lock);
  auto it = m_captures.find(key);
  if (it == m_captures.end() || !it->second.source) return {};
  if (isDead && isDead(*it->second.source)) {
    retired.retire(it->second);
    m_captures.erase(it);
    return {};
  }
  return it->second.source;
}

// The first capture stored under a key wins. The offered source is stored with its idle time
// stamped now, unless another thread stored one meanwhile; in that case the offered source is shut
// down and the existing one returned.
std::shared_ptr<ICaptureSource> CompositeEngine::adoptCapture(const std::string& key,
                                                              std::shared_ptr<ICaptureSource> source) {
  std::shared_ptr<ICaptureSource> existing;
  {
    std::unique_lock lock(m_lock);
    auto it = m_captures.find(key);
    if (it != m_captures.end() && it->second.source) {
      existing = it->second.source;
    } else {
      CaptureEntry entry;
      entry.source = source;
      entry.idleSince = captureNow();
      m_captures[key] = std::move(entry);
      return source;
    }
  }
  // Another thread made the capture first: the offered one goes, outside the lock.
  if (source) source->shutdown();
  return existing;
}

std::shared_ptr<ICaptureSource> CompositeEngine::getOrCreateMonitorCapture(const std::string& deviceId,
                                                                           const std::string& gdiName,
                                                                           const std::string& friendlyName,
                                                                           int monitorIndex) {
  // Keyed by device id, falling back to the GDI name when the id is empty.
  const std::string key = deviceId.empty() ? gdiName : deviceId;
  RetiredCaptures retired;
  if (auto source = borrowCapture(key, MonitorCaptureIsDead, retired)) return source;
  // A dead capture found by borrowCapture is shut down before the new one is created, outside the
  // lock.
  retired.shutDown();

  std::function<std::unique_ptr<ICaptureSource>()> create;
  IGPUDevice* gpu = nullptr;
  {
    // The factory and GPU device are copied under a shared lock so that creation and
    // initialisation run unlocked.
    std::shared_lock lock(m_lock);
    create = m_capturePlatform.createSource;
    gpu = m_gpuDevice;
  }
  std::shared_ptr<ICaptureSource> source = create ? std::shared_ptr<ICaptureSource>(create()) : nullptr;
  // Initialised at the engine's current output size; on failure the half-made source is shut down
  // and nothing is stored.
  if (!source || !source->initializeMonitor(gpu, monitorIndex, m_width.load(), m_height.load())) {
    PEXON_ERROR(kLog, "Failed to initialize capture source for monitor {}", monitorIndex);
    if (source) source->shutdown();
    return {};
  }
  source = adoptCapture(key, std::move(source));
  PEXON_INFO(kLog, "Capture source created for monitor {} ({})", monitorIndex, friendlyName);
  return source;
}

std::shared_ptr<ICaptureSource> CompositeEngine::getOrCreateWindowCapture(const std::string& handleId,
                                                                          const std::string& title,
                                                                          const std::string& processName) {
  std::string key = "window_" + handleId;
  RetiredCaptures retired;
  CapturePlatform platform;
  IGPUDevice* gpu = nullptr;
  {
    std::unique_lock lock(m_lock);
    auto it = m_captures.find(key);
    if (it != m_captures.end() && it->second.source) {
      // A live window capture is returned under the lock; a dead one is retired and shut down once
      // the lock is released.
      if (it->second.source->isTargetAlive()) return it->second.source;
      retired.retire(it->second);
      m_captures.erase(it);
    }
    platform = m_capturePlatform;
    gpu = m_gpuDevice;
  }
  if (!retired.sources.empty()) {
    PEXON_WARN(kLog, "Window capture target dead, removing: {}", title);
    retired.shutDown();
  }

  // Resolution may map a stale handle to a new one, and no result means no capture. A changed
  // handle changes the key, and a capture already stored under the new key is reused.
  const std::optional<std::string> resolved =
      platform.resolveWindow ? platform.resolveWindow(handleId, title, processName) : std::nullopt;
  if (!resolved) return {};
  if (*resolved != handleId) {
    key = "window_" + *resolved;
    PEXON_INFO(kLog, "Re-resolved window '{}' ({}) -> new handle {}", title, processName, *resolved);
    std::shared_lock lock(m_lock);
    auto it = m_captures.find(key);
    if (it != m_captures.end() && it->second.source) return it->second.source;
  }

  std::shared_ptr<ICaptureSource> source =
      platform.createSource ? std::shared_ptr<ICaptureSource>(platform.createSource()) : nullptr;
  if (!source || !source->initializeWindow(gpu, *resolved, m_width.load(), m_height.load())) {
    PEXON_ERROR(kLog, "Failed to initialize capture source for window '{}'", title);
    if (source) source->shutdown();
    return {};
  }
  source = adoptCapture(key, std::move(source));
  PEXON_INFO(kLog, "Capture source created for window '{}' ({})", title, handleId);
  return source;
}

// Looks up the current audio link on every buffer. Frames are samples divided by channels, so 960
// stereo samples give 480 frames; a channel count below 1 pushes 0 frames.
ICaptureSource::AudioBufferCallback CompositeEngine::MakeAudioPushCallback(uint32_t audioSourceId) {
  return [audioSourceId](pexon::video::TimedAudioBuffer buffer) {
    auto link = pexon::video::CurrentAudioLink();
    if (!link) return;
    const int channels = buffer.channels;
    const int frames = channels < 1 ? 0 : int(buffer.samples.size() / size_t(channels));
    link->pushAudio(audioSourceId, buffer.mediaPtsUs, buffer.samples.data(), frames, channels, std::nullopt,
                    buffer.generation);
    // The samples go with the buffer when it leaves this call.
  };
}

// Adds a timeline source routed to recording and binds the capture's sound to it. Without sound or
// a link, or when the id is 0, the entry is left as it was.
void CompositeEngine::RouteCaptureAudioToRecordingOnly(CaptureEntry& entry) {
  if (!entry.source || !entry.source->hasAudio()) return;
  auto link = pexon::video::CurrentAudioLink();
  if (!link) return;
  const uint32_t id = link->addSource(pexon::video::AudioRouting::Record);
  if (id == 0) return;  // no free slot on the timeline
  entry.audioSourceId = id;
  entry.hasAudioSource = true;
  entry.source->setAudioBufferCallback(MakeAudioPushCallback(id));
}

// First, under the lock, it decides: a capture is in use when a layer's weak pointer still reaches
// it, dead window captures are retired, used entries are queued for routing and starting, and
// unused ones are marked idle, lose their sound route and are queued for pausing. Then, outside
// the lock, it removes routes, routes sound, starts, pauses and shuts down.
void CompositeEngine::synchronizeCaptures() {
  RetiredCaptures retired;
  std::vector<uint32_t> unrouted;
  std::vector<std::pair<std::string, std::shared_ptr<ICaptureSource>>> toRoute;
  std::vector<std::shared_ptr<ICaptureSource>> toStart, toPause;
  {
    std::unique_lock lock(m_lock);
    std::set<const ICaptureSource*> used;
    for (const auto& [layerId, weak] : m_captureSourcesByLayer) {
      if (auto source = weak.lock()) used.insert(source.get());
    }
    const auto now = captureNow();
    for (auto it = m_captures.begin(); it != m_captures.end();) {
      CaptureEntry& entry = it->second;
      if (!entry.source) {
        it = m_captures.erase(it);
        continue;
      }
      // Only window captures are checked for death here; monitor captures are checked when they
      // are borrowed.
      if (entry.source->targetKind() == CaptureTargetKind::kWindow && !entry.source->isTargetAlive()) {
        retired.retire(entry);
        it = m_captures.erase(it);
        continue;
      }
      if (used.count(entry.source.get()) > 0) {
        entry.idle = false;
        if (!entry.hasAudioSource && entry.source->hasAudio()) toRoute.emplace_back(it->first, entry.source);
        if (entry.source->state() == kPaused) toStart.push_back(entry.source);
      } else {
        // idleSince is stamped only on the change to idle, so repeated calls do not restart the 30
        // s count.
        if (!entry.idle) {
          entry.idle = true;
          entry.idleSince = now;
        }
        if (entry.hasAudioSource) {
          entry.source->setAudioBufferCallback({});
          unrouted.push_back(entry.audioSourceId);
          entry.hasAudioSource = false;
          entry.audioSourceId = 0;
        }
        if (entry.source->state() == kCapturing) toPause.push_back(entry.source);
      }
      ++it;
    }
  }

  if (!unrouted.empty()) {
    if (auto link = pexon::video::CurrentAudioLink()) {
      for (uint32_t id : unrouted) link->removeSource(id);
    }
  }
  // The sound is routed outside the lock; the id is kept only when the entry is still in use by
  // the same source, otherwise it leaves the timeline again.
  for (auto& [key, source] : toRoute) {
    CaptureEntry routed;
    routed.source = source;
    RouteCaptureAudioToRecordingOnly(routed);
    if (!routed.hasAudioSource) continue;
    bool kept = false;
    {
      std::unique_lock lock(m_lock);
      auto it = m_captures.find(key);
      // The new id is kept only when the entry still holds the same source, is in use and was not
      // routed by another call meanwhile. Otherwise the callback is cleared and the id is removed,
      // so it does not stay on the timeline unused.
      if (it != m_captures.end() && it->second.source == source && !it->second.idle && !it->second.hasAudioSource) {
        it->second.audioSourceId = routed.audioSourceId;
        it->second.hasAudioSource = true;
        kept = true;
      }
    }
    if (!kept) {
      source->setAudioBufferCallback({});
      if (auto link = pexon::video::CurrentAudioLink()) link->removeSource(routed.audioSourceId);
    }
  }
  // Starting and pausing happen after routing, so a capture that starts already has its sound
  // bound when it has audio.
  for (const auto& source : toStart) source->startCapture();
  for (const auto& source : toPause) source->pauseCapture();
  retired.shutDown();
}

// Evicts long-idle captures and detects change. frameSum adds the frame sequence of every capture
// that is in use and capturing; the fingerprint XORs each entry's key and state. Any difference
// from the stored values bumps m_changeCounter once, outside the lock. It returns early when
// nothing is tracked and both stored values are zero.
void CompositeEngine::updateCaptureSources() {
  RetiredCaptures retired;
  bool changed = false;
  {
    std::unique_lock lock(m_lock);
    if (m_captures.empty() && m_captureFrameSum == 0 && m_captureFingerprint == 0) return;
    const auto now = captureNow();
    uint64_t frameSum = 0;
    uint64_t fingerprint = 0;
    for (auto it = m_captures.begin(); it != m_captures.end();) {
      CaptureEntry& entry = it->second;
      // Eviction needs the map to be the only holder (use count 1) and strictly more than 30 s of
      // idle time: idle since t, the entry is kept at t+30 s and evicted at t+31 s.
      if (entry.idle && entry.source && entry.source.use_count() == 1 && now - entry.idleSince > kIdleEviction) {
        PEXON_INFO(kLog, "Evicting idle capture: {}", it->first);
        retired.retire(entry);
        it = m_captures.erase(it);
        continue;
      }
      if (entry.source) {
        const int state = entry.source->state();
        if (!entry.idle && state == kCapturing) frameSum += entry.source->frameSeq();
        fingerprint ^= FingerprintOf(it->first, state);
      }
      ++it;
    }
    if (frameSum != m_captureFrameSum || fingerprint != m_captureFingerprint) {
      m_captureFrameSum = frameSum;
      m_captureFingerprint = fingerprint;
      changed = true;
    }
  }
  if (changed) m_changeCounter.fetch_add(1, std::memory_order_acq_rel);
  retired.shutDown();
}

// A layer whose capture has expired reports the stopped state, the same value as a failed one.
CompositeEngine::CaptureRuntimeSnapshot CompositeEngine::captureRuntimeSnapshot() const {
  std::shared_lock lock(m_lock);
  CaptureRuntimeSnapshot snapshot;
  snapshot.presentationId = m_presentationId;
  snapshot.sceneId = m_sceneId;
  for (const auto& [layerId, weak] : m_captureSourcesByLayer) {
    const auto source = weak.lock();
    snapshot.captures.push_back({layerId, source ? int32_t(source->state()) : int32_t(kFailed)});
  }
  return snapshot;
}

// The lock parameter shows that the caller already holds the shared lock. Returns the reveal of
// the first layer with this id whose reveal is waiting for a frame, or empty when there is none.
std::shared_ptr<VideoReveal> CompositeEngine::waitingCaptureReveal(const std::shared_lock<std::shared_timed_mutex>&,
                                                                   const std::string& layerId) const {
  for (const AssetLayer& layer : m_layers.layers) {
    if (layer.layerId == layerId && layer.reveal && layer.reveal->WaitingForFrame()) return layer.reveal;
  }
  return {};
}
