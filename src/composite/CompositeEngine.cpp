/*
 * Builds the engine's per-scene data (layer sets, cache keys, video identities) and runs its
 * lifecycle: construction, binding to the GPU and teardown. It also tracks the identity of the
 * shown scene. clearCache does its work under the exclusive lock but defers slow work. Captures
 * are shut down after the lock is released, and videos are handed to the background closer.
 * recordAppliedScene and clearCache both advance the render revision and scene epoch, which
 * getActiveSceneState reports so callers can detect a changed scene. The capture health monitor
 * only starts once initialize has bound the GPU successfully.
 */
#include "composite/CompositeEngine.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "capture/CaptureStats.h"
#include "config/ResolutionConfig.h"
#include "device/CaptureHealthMonitor.h"
#include "device/CaptureSource.h"
#include "logging/Log.h"
#include "platform/gpu/GpuTypes.h"
#include "composite/gpu/IGPUCompositor.h"
#include "platform/gpu/IGPUDevice.h"
#include "platform/Paths.h"
#include "presentation/SceneData.h"

namespace {
// Polling period handed to the capture health monitor.
constexpr std::chrono::milliseconds kCaptureHealthPeriod{1000};
}

// ---------------------------------------------------------------------------------------------
// Data model

CompositeEngine::LayerSet CompositeEngine::LayerSet::Of(std::vector<AssetLayer> layers) {
  LayerSet set;
  // Copied before `layers` is moved out below, so the unkeyed list starts in the same z order as
  // the keyed one.
  set.noKeyLayers = layers;
  bool reordered = false;
  for (AssetLayer& layer : set.noKeyLayers) {
    for (const LayerVariant& variant : layer.variants) {
      // Only "no_chroma" variants change the unkeyed list; if a layer has several, the last one's
      // z wins.
      if (variant.when != "no_chroma") continue;
      if (variant.visible.has_value() && !*variant.visible) layer.hiddenWithoutKey = true;
      if (variant.z_index.has_value()) {
        layer.z = *variant.z_index;
        reordered = true;
      }
    }
  }
  // Resorting happens only when some z changed; the stable sort keeps layers with equal z in their
  // keyed order.
  if (reordered) {
    std::stable_sort(set.noKeyLayers.begin(), set.noKeyLayers.end(),
                     [](const AssetLayer& a, const AssetLayer& b) { return a.z < b.z; });
  }
  set.layers = std::move(layers);
  return set;
}

std::string SceneLayer::cacheKey() const {
  // Example: hash "ab", page 2, a multipage layer on clip 3 with 4 tiles gives
  // "ab_page2_clip3_tiles4". Clip 0, or a non-multipage layer, adds no clip part.
  std::string key = resourceHash + "_page" + std::to_string(currentPage);
  if (isMultipage && currentClip > 0) key += "_clip" + std::to_string(currentClip);
  if (!tiles.empty()) key += "_tiles" + std::to_string(tiles.size());
  return key;
}

std::string CompositeEngine::VideoResourceIdentity(const SceneLayer& layer) {
  // Example: the key "ab_page2" with extension "mp4" gives "resource:ab_page2.mp4".
  return "resource:" + layer.cacheKey() + "." + layer.resourceExt;
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

CompositeEngine::CompositeEngine(ImageLoader imageLoader)
    : m_inkArchive(pexon::getPexonResourcesPath()), m_imageLoader(std::move(imageLoader)) {
  // The configured size holds until initialize replaces it.
  const ResolutionConfig& size = GetResolutionConfig();
  m_width = size.width;
  m_height = size.height;
  // Each poll copies the capture sources under the shared lock; the monitor is created here but
  // started only by initialize.
  m_captureHealth = std::make_unique<CaptureHealthMonitor>([this] { return captureSourcesToWatch(); },
                                                           kCaptureHealthPeriod);
  m_videoCloser = std::make_unique<SerialWorker>("video-close");
  m_videoOpener = std::make_unique<VideoOpenQueue>(
      [this](const VideoOpenQueue::Request& request) { openPendingVideo(request); }, 3);
}

CompositeEngine::~CompositeEngine() {
  // The opener stops first so that no video finishes opening and gets adopted during teardown. The
  // clear then uses empty ids and no revision, which match whatever is shown.
  m_videoOpener->Stop();
  m_captureHealth->stop();
  clearCache(std::string(), std::string(), std::nullopt);
  releaseVideoFiles(nullptr);
}

void CompositeEngine::initialize(int32_t width, int32_t height, IGPUDevice& device,
                                 std::unique_ptr<IGPUCompositor> compositor) {
  {
    std::unique_lock lock(m_lock);
    m_width = width;
    m_height = height;
    // The buffers are sized before the GPU checks, so they exist even when initialize throws.
    m_frameBuffers[0] = cv::Mat(height, width, CV_8UC4);
    m_frameBuffers[1] = cv::Mat(height, width, CV_8UC4);
    m_currentFrameBuffer = 0;
  }
  // The lock is not held during the checks; device and compositor are installed only after both
  // succeed.
  if (!device.isAvailable()) {
    throw pexon::gpu::GpuUnavailable("GPU compositing requires a device but none is available");
  }
  if (!compositor || !compositor->initialize(width, height)) {
    throw pexon::gpu::GpuUnavailable("GPU compositor initialization failed on " + device.gpuName());
  }
  {
    std::unique_lock lock(m_lock);
    m_gpuDevice = &device;
    m_gpuCompositor = std::move(compositor);
  }
  PEXON_INFO("composite", "GPU compositing enabled on {}", device.gpuName());
  // Reached only on success, so a throw leaves the health monitor stopped.
  m_captureHealth->start();
}

int32_t CompositeEngine::outputWidth() const {
  std::shared_lock lock(m_lock);
  return m_width;
}

int32_t CompositeEngine::outputHeight() const {
  std::shared_lock lock(m_lock);
  return m_height;
}

bool CompositeEngine::hasGpuCompositor() const {
  std::shared_lock lock(m_lock);
  return m_gpuCompositor != nullptr;
}

// ---------------------------------------------------------------------------------------------
// Shown scene

void CompositeEngine::clearCache(const std::string& presentationId, const std::string& sceneId,
                                 std::optional<uint64_t> renderRevision) {
  RetiredCaptures retired;
  std::vector<std::unique_ptr<VideoSource>> closing;
  {
    std::unique_lock lock(m_lock);
    // Example: passing revision 5 while the current one is 6 makes the whole call a no-op, as does
    // a scene id other than the shown one.
    const bool revisionMatches =
        !renderRevision || *renderRevision == m_renderRevision.load(std::memory_order_acquire);
    const bool sceneMatches =
        presentationId.empty() || (presentationId == m_presentationId && (sceneId.empty() || sceneId == m_sceneId));
    if (!revisionMatches || !sceneMatches) return;

    // Bumping the epoch first marks work prepared for the old scene as stale.
    m_assetEpoch.fetch_add(1, std::memory_order_acq_rel);
    m_imageCache.clear();
    m_globalBarTextures.clear();
    m_inkSource.reset();
    m_inkRevision = 0;
    abandonVideoReveals({});
    m_layers.layers.clear();
    m_layers.noKeyLayers.clear();
    m_shownFiles.clear();
    m_videoSteps.clear();
    m_nonCameraShownWithoutKey = false;
    m_nonCameraHiddenWithoutKey = false;
    m_cameraNotFullFrame = false;
    resetSceneAnimations();
    m_captureSourcesByLayer.clear();
    // Captures are only collected here; they are shut down after the lock is released.
    for (auto& [key, entry] : m_captures) retired.retire(entry);
    m_captures.clear();
    for (auto& [layerId, video] : m_videos) {
      if (!video) continue;
      // Each video is silenced under the lock, then closed on the background closer instead of
      // inside the lock.
      silenceVideo(*video);
      closing.push_back(std::move(video));
    }
    m_videos.clear();
    m_videoFrameSlots.clear();
    m_videoOpener->Cancel({});
    m_sceneId.clear();
    m_presentationId.clear();
    m_appliedFrameSequence = pexon::frame::GetLastFrameProcessed();
    m_settled = false;
    // Advancing the revision makes any later clear that still carries the old revision a no-op.
    m_renderRevision.fetch_add(1, std::memory_order_acq_rel);
    ++m_sceneEpoch;
    m_templateId.clear();
    m_pausedByScene.clear();
    m_frameBuffers[0].release();
    m_frameBuffers[1].release();
    m_currentFrameBuffer = 0;
    m_videoFrameSerials.clear();
    closeVideosInBackground(std::move(closing));
  }
  // Counting a change after unlocking tells the frame loop that a new output frame is needed
  // without a new camera frame.
  m_changeCounter.fetch_add(1, std::memory_order_acq_rel);
  retired.shutDown();
}

void CompositeEngine::recordAppliedScene(const std::string& presentationId, const std::string& sceneId) {
  std::unique_lock lock(m_lock);
  m_presentationId = presentationId;
  m_sceneId = sceneId;
  // A newly applied scene starts unsettled, with a fresh revision and epoch.
  m_renderRevision.fetch_add(1, std::memory_order_acq_rel);
  ++m_sceneEpoch;
  m_appliedFrameSequence = pexon::frame::GetLastFrameProcessed();
  m_settled = false;
}

CompositeEngine::ActiveSceneState CompositeEngine::getActiveSceneState() const {
  std::shared_lock lock(m_lock);
  ActiveSceneState state;
  state.presentationId = m_presentationId;
  state.sceneId = m_sceneId;
  state.renderRevision = m_renderRevision.load(std::memory_order_acquire);
  state.sceneEpoch = m_sceneEpoch;
  state.appliedFrameSequence = m_appliedFrameSequence;
  state.settled = m_settled;
  return state;
}

void CompositeEngine::setActiveSceneSettled(bool settled) {
  std::unique_lock lock(m_lock);
  m_settled = settled;
}

bool CompositeEngine::isActiveSceneSettled(const std::string& presentationId, const std::string& sceneId) const {
  std::shared_lock lock(m_lock);
  // Empty ids never match, even when the shown ids are empty too.
  return m_settled && !presentationId.empty() && !sceneId.empty() && presentationId == m_presentationId &&
         sceneId == m_sceneId;
}

// ---------------------------------------------------------------------------------------------
// Captures

void CompositeEngine::addCapture(const std::string& key, const std::string& layerId, CaptureEntry entry) {
  std::unique_lock lock(m_lock);
  // The layer map holds weak references; a repeated key or layer id overwrites the earlier entry.
  m_captureSourcesByLayer[layerId] = entry.source;
  m_captures[key] = std::move(entry);
}

size_t CompositeEngine::captureCount() const {
  std::shared_lock lock(m_lock);
  return m_captures.size();
}

std::vector<std::shared_ptr<ICaptureSource>> CompositeEngine::captureSourcesToWatch() const {
  std::shared_lock lock(m_lock);
  std::vector<std::shared_ptr<ICaptureSource>> sources;
  // The sources are copied out so the monitor can use them after the shared lock is released;
  // entries without a source are skipped.
  for (const auto& [key, entry] : m_captures) {
    if (entry.source) sources.push_back(entry.source);
  }
  return sources;
}
