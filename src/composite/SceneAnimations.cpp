// Frame-counted animations of the compositor: the scene crossfade, the lower-third bar and the
// marquees advance once per composed frame; the frame loop asks whether anything still moves;
// recorded parts take, cue and roll the shown scene's timeline.
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <thread>

#include "composite/CompositeEngine.h"
#include "composite/Marquee.h"
#include "logging/Log.h"

namespace {

constexpr const char* kLog = "composite";
// Interval between readiness checks in waitForCue.
constexpr std::chrono::milliseconds kCuePoll{5};

// Calls `visit` once for every distinct marquee of the layers.
template <typename Visit>
void ForEachMarquee(const std::vector<AssetLayer>& layers, std::set<const void*>& seen, Visit&& visit) {
  for (const AssetLayer& layer : layers) {
    // The seen set skips a marquee that several layers share.
    if (layer.marquee && seen.insert(layer.marquee.get()).second) visit(*layer.marquee);
  }
}

}  // namespace

LowerThirdBarProvider::Timeline CompositeEngine::DefaultBarTimeline() {
  LowerThirdBarProvider::Timeline timeline;
  timeline.show = false;
  timeline.mode = LowerThirdBarProvider::Timed;
  timeline.enter = LowerThirdBarProvider::BarMotionPhase{1, 300, 2};
  timeline.exit = LowerThirdBarProvider::BarMotionPhase{1, 300, 2};
  timeline.animation = FadeAnimation(0, std::nullopt, 0);
  return timeline;
}

// Advances the crossfade, then the bar, then each distinct marquee, by one frame.
void CompositeEngine::advanceFrameAnimations() {
  if (m_transition.running()) {
    m_transition.advanceFrame();
    // Once the crossfade ends, the outgoing layers are dropped, so their marquees stop advancing
    // and continueMarquees can no longer find them.
    if (!m_transition.running()) {
      m_outgoingLayers.layers.clear();
      m_outgoingLayers.noKeyLayers.clear();
    }
  }
  m_barProvider.advanceFrame();
  // One seen set spans both lists, so a marquee shared by an incoming and an outgoing layer moves
  // once per frame, not twice.
  std::set<const void*> seen;
  const auto advance = [](pexon::text_scroll::Marquee& marquee) {
    // fmod wraps the position into the period: with period 1920, position 1919 and speed 2 it
    // becomes 1.
    marquee.position = std::fmod(marquee.position + marquee.speed, marquee.period());
  };
  ForEachMarquee(m_layers.layers, seen, advance);
  ForEachMarquee(m_outgoingLayers.layers, seen, advance);
}

void CompositeEngine::resetSceneAnimations() {
  m_outgoingLayers.layers.clear();
  m_outgoingLayers.noKeyLayers.clear();
  m_transition.Reset();
  const LowerThirdBarProvider::Timeline none = DefaultBarTimeline();
  // Resets the bar to the default timeline, which is hidden and timed.
  m_barProvider.onSceneChange(false, std::nullopt, none.mode, none.enter, none.exit);
}

void CompositeEngine::continueMarquees(std::vector<AssetLayer>& newLayers) const {
  // Sharing the running marquee keeps its position across the scene change.
  auto find = [this](const std::string& key) -> std::shared_ptr<pexon::text_scroll::Marquee> {
    for (const std::vector<AssetLayer>* list : {&m_layers.layers, &m_outgoingLayers.layers}) {
      for (const AssetLayer& layer : *list) {
        if (layer.marquee && layer.marquee->key == key) return layer.marquee;
      }
    }
    return nullptr;
  };
  for (AssetLayer& layer : newLayers) {
    if (!layer.marquee) continue;
    // A new layer whose key matches a running marquee adopts that instance, and its freshly built
    // one is dropped.
    if (auto running = find(layer.marquee->key)) layer.marquee = std::move(running);
  }
}

bool CompositeEngine::finiteAnimationsRunning() const {
  if (m_transition.running()) return true;
  const FadeAnimation& bar = m_barProvider.animation();
  // The bar counts only while shown and running, and only while it holds or is still fading in.
  if (m_barProvider.shown() && bar.running() && (bar.holdFrames() || bar.frame() < bar.fadeInFrames())) return true;
  return videoRevealAnimating();
}

bool CompositeEngine::marqueesMoving() const {
  for (const std::vector<AssetLayer>* list : {&m_layers.layers, &m_outgoingLayers.layers}) {
    for (const AssetLayer& layer : *list) {
      // A NaN speed counts as moving.
      if (layer.marquee && !(layer.marquee->speed == 0)) return true;
    }
  }
  return false;
}

bool CompositeEngine::hasFiniteAnimationsActive() const {
  std::shared_lock lock(m_lock);
  return finiteAnimationsRunning();
}

bool CompositeEngine::hasActiveAnimations() const {
  std::shared_lock lock(m_lock);
  // Marquees loop forever, so they and the ink board count here but not in
  // hasFiniteAnimationsActive.
  return finiteAnimationsRunning() || marqueesMoving() || m_inkBoard.Animating(std::chrono::steady_clock::now());
}

CompositeEngine::SceneTimeline CompositeEngine::sceneTimeline() const {
  std::shared_lock lock(m_lock);
  SceneTimeline timeline;
  timeline.barTimeline = m_barProvider.timeline();
  for (const AssetLayer& layer : m_layers.layers) {
    // Only the current layers' marquees are recorded, by key; outgoing ones are not.
    if (layer.marquee) timeline.marqueePositions[layer.marquee->key] = layer.marquee->position;
  }
  for (const auto& [layerId, video] : m_videos) {
    if (!video || !video->media().isOpen()) continue;
    const pexon::video::MediaSource& media = video->media();
    timeline.videos.push_back({layerId, video->format().source, media.positionUs(), media.isPlaying(),
                               PausedByOperator(media)});
  }
  // cueScene compares this stamp with each video's command and seek stamps to spot later operator
  // actions.
  timeline.operatorStamp = uint64_t(m_operatorCommandCounter.load(std::memory_order_acquire));
  return timeline;
}

// With `from` set, open videos are paused and sought to the positions recorded there; without it,
// to 0. Positions apply only to videos the operator has not touched since `since`. The returned
// cue carries what rollScene restores.
CompositeEngine::SceneCue CompositeEngine::cueScene(const SceneTimeline* from, const SceneTimeline* since) {
  SceneCue cue;
  size_t moved = 0;
  std::string sceneId;
  {
    std::unique_lock lock(m_lock);
    if (from) {
      cue.barTimeline = from->barTimeline;
      cue.marqueePositions = from->marqueePositions;
      cue.videos = from->videos;
      cue.operatorStamp = from->operatorStamp;
    } else {
      cue.barTimeline = DefaultBarTimeline();
    }
    // With no `since`, the stamp is 0, so any command or seek stamp above 0 counts as later.
    const int64_t sinceStamp = since ? int64_t(since->operatorStamp) : 0;
    for (auto& entry : m_videos) {
      const auto& layerId = entry.first;
      auto& video = entry.second;
      if (!video || !video->media().isOpen()) continue;
      pexon::video::MediaSource& media = video->media();
      const std::string& source = video->format().source;
      auto recorded = [&layerId, &source](const SceneTimeline* timeline) -> const SceneTimeline::Video* {
        if (!timeline) return nullptr;
        for (const SceneTimeline::Video& v : timeline->videos) {
          if (v.layerId == layerId && v.source == source) return &v;
        }
        return nullptr;
      };
      if (from) {
        const SceneTimeline::Video* before = recorded(since);
        // A video the operator commanded after `since` keeps its state.
        if (video->lastCommandStamp.load() > sinceStamp) continue;
        // It is also kept when its operator pause no longer matches the state recorded in `since`.
        if (PausedByOperator(media) != (before ? before->pausedByOperator : false)) continue;
      } else if (PausedByOperator(media) || video->lastSeekStamp.load() > sinceStamp) {
        continue;
      }
      const SceneTimeline::Video* at = recorded(from);
      media.pause();
      media.seek(at ? at->positionUs : 0);
      // A video missing from `from` is marked to play.
      cue.movedVideos.push_back({layerId, at ? at->playing : true});
    }
    moved = cue.movedVideos.size();
    sceneId = m_sceneId;
  }
  // The change counter is bumped after the lock is released.
  m_changeCounter.fetch_add(1, std::memory_order_acq_rel);
  PEXON_INFO(kLog, "Scene cued from {} (scene={}, {} video(s) moved)", from ? "a recorded part" : "its entrance",
             sceneId, moved);
  return cue;
}

bool CompositeEngine::cueReadyLocked(const SceneCue& cue) const {
  // A moved video holds the cue up while it is open and has not shown a frame of its current
  // generation; videos that closed or disappeared do not.
  for (const SceneCue::Video& moved : cue.movedVideos) {
    const VideoSource* video = findVideoSource(moved.layerId);
    // A video that was found, is open, and has not yet shown a frame of its current generation
    // holds the cue up.
    if (video && video->media().isOpen() && !video->cache().showsCurrentGeneration()) {
      return false;
    }
  }
  return true;
}

// Takes the shared lock only for each check, so videos can advance in between. A timeout of 0
// still gets one check.
bool CompositeEngine::waitForCue(const SceneCue& cue, int timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    {
      std::shared_lock lock(m_lock);
      if (cueReadyLocked(cue)) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kCuePoll);
  }
  PEXON_WARN(kLog, "Cued videos still decoding their opening frame after {} ms: the part may open on the frame from before",
             timeoutMs);
  return false;
}

void CompositeEngine::rollScene(const SceneCue& cue) {
  std::string sceneId;
  {
    std::unique_lock lock(m_lock);
    // The bar timeline in the cue replaces the bar's current one.
    m_barProvider.restoreTimeline(cue.barTimeline);
    for (const AssetLayer& layer : m_layers.layers) {
      if (!layer.marquee) continue;
      auto it = cue.marqueePositions.find(layer.marquee->key);
      // Marquees missing from the cue restart at 0.
      layer.marquee->position = it == cue.marqueePositions.end() ? 0.0 : it->second;
    }
    for (const SceneCue::Video& moved : cue.movedVideos) {
      if (!moved.play) continue;
      VideoSource* video = findVideoSource(moved.layerId);
      // Only videos marked to play that are still open and paused are resumed.
      if (video && video->media().isOpen() && video->media().isPaused()) video->media().resume();
    }
    sceneId = m_sceneId;
  }
  m_changeCounter.fetch_add(1, std::memory_order_acq_rel);
  PEXON_INFO(kLog, "Scene rolled (scene={})", sceneId);
}

LowerThirdBarProvider::BarAnim CompositeEngine::currentBarAnim() const {
  std::shared_lock lock(m_lock);
  return m_barProvider.CurrentBarAnim();
}

CompositeEngine::LayerSet CompositeEngine::outgoingLayerSet() const {
  std::shared_lock lock(m_lock);
  return m_outgoingLayers;
}

bool CompositeEngine::transitionRunning() const {
  std::shared_lock lock(m_lock);
  return m_transition.running();
}
