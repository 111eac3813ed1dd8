// Scene application: turning a scene into the compositor's next layer set.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>

#include "composite/Marquee.h"
#include "composite/SceneUpdate.h"
#include "composite/VideoReveal.h"
#include "composite/sources/CaptureLayerSource.h"
#include "composite/sources/ImageSources.h"
#include "composite/sources/LiveSources.h"
#include "ink/InkMark.h"
#include "logging/Log.h"
#include "session/SessionConfig.h"

namespace {

// Log channel passed to every warning, error and info message in this part of the file.
constexpr const char* kLog = "composite";

// Capture layers are the "screen" and "window" file types; they are set up through
// setUpCaptureLayer and are never treated as video, whatever their extension says.
bool IsCaptureType(const std::string& fileType) { return fileType == "screen" || fileType == "window"; }

// Camera layers get a WebcamSource, are never mirrored, and are left out of the shown-file and
// same-content comparisons.
bool IsCamera(const SceneLayer& layer) { return layer.kind == LayerType::Webcam; }

// std::lround rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3; the long result is
// then narrowed to int32_t.
int32_t RoundHalfAway(double v) { return int32_t(std::lround(v)); }

}  // namespace

namespace pexon::composite {

// Key for the file a layer shows, as "fileType:resourceHash", for example "image:abc". It is empty
// for cameras, generated layers and layers without a hash, so those never count as a change of
// shown files.
std::string ShownFileOf(const SceneLayer& layer) {
  if (IsCamera(layer) || layer.source == "generated" || layer.resourceHash.empty()) return {};
  return layer.fileType + ":" + layer.resourceHash;
}

// Step of a page clip, as "hash:page:clip", for example "h:3:1" for page 3 clip 1. Within one
// scene a step that differs from the recorded one clears the paused memory (see updateAssets).
std::string VideoStepOf(const SceneLayer& layer) {
  return layer.resourceHash + ":" + std::to_string(layer.currentPage) + ":" + std::to_string(layer.currentClip);
}

}  // namespace pexon::composite

using pexon::composite::IsPageClip;
using pexon::composite::ShownFileOf;
using pexon::composite::VideoStepOf;

// The capture types are checked first, so a window or screen layer is never video. A page clip is
// video whatever its extension; any other layer is video only when its extension is in the
// IsVideoFormat list.
bool CompositeEngine::isVideoLayer(const SceneLayer& layer) const {
  if (IsCaptureType(layer.fileType)) return false;
  if (IsPageClip(layer)) return true;
  return IsVideoFormat(layer.resourceExt);
}

// Returns a copy taken under the shared lock, so the caller can read it while a commit swaps
// m_layers.
CompositeEngine::LayerSet CompositeEngine::currentLayerSet() const {
  std::shared_lock lock(m_lock);
  return m_layers;
}

// All three flags are read under one shared lock, so they always come from the same layer set.
CompositeEngine::DerivedLayerFlags CompositeEngine::derivedLayerFlags() const {
  std::shared_lock lock(m_lock);
  return {m_nonCameraShownWithoutKey, m_nonCameraHiddenWithoutKey, m_cameraNotFullFrame};
}

namespace {

// The layer as placed in the output, without pixels or a source.
AssetLayer BaseLayer(const SceneLayer& layer, int32_t outputWidth, int32_t outputHeight) {
  // A width or height of zero or less means the full output size; for example, width 0 on a 1920 x
  // 1080 output gives 1920.
  AssetLayer asset;
  asset.x = layer.x;
  asset.y = layer.y;
  asset.width = layer.width > 0 ? layer.width : outputWidth;
  asset.height = layer.height > 0 ? layer.height : outputHeight;
  asset.z = layer.zIndex;
  asset.layerId = layer.layerId;
  asset.hiddenWithoutKey = layer.chromaOnly;
  asset.fit = layer.fit;
  asset.circleClip = layer.clipShape == "circle";
  // flipH is ignored for cameras.
  asset.mirror = IsCamera(layer) ? false : layer.flipH;
  asset.variants = layer.variants;
  return asset;
}

// Needs a non-empty p.tiles, since front() is read; updateAssets only calls it when tiles exist.
// Horizontal tiles default to tilesLength wide and to the first tile's height; vertical tiles
// default the other way round.
AssetLayer TextTileLayer(const CompositeEngine::PreparedLayer& p, cv::Size output) {
  const SceneLayer& l = p.layer;
  const bool horizontal = l.tilesAxis == "h";
  AssetLayer asset;
  auto tiles = std::make_shared<TextTileSource>(p.tiles, horizontal ? ScrollAxis::Horizontal : ScrollAxis::Vertical);
  asset.source = tiles;
  asset.picture = p.tiles.front();
  asset.x = l.x;
  asset.y = l.y;
  asset.width = l.width > 0 ? l.width : (horizontal ? l.tilesLength : p.tiles.front().cols);
  asset.height = l.height > 0 ? l.height : (horizontal ? p.tiles.front().rows : l.tilesLength);
  asset.z = l.zIndex;
  asset.layerId = l.layerId;
  asset.hiddenWithoutKey = l.chromaOnly;
  asset.fit = l.fit;
  asset.circleClip = l.clipShape == "circle";
  asset.mirror = l.flipH;
  if (!l.motionLoop.empty()) asset.marquee = pexon::text_scroll::MarqueeOf(l, tiles->tileExtents(), output);
  asset.variants = l.variants;
  return asset;
}

// The asset's size is the prepared image's size, not the layer's width and height.
AssetLayer PictureLayer(const CompositeEngine::PreparedLayer& p, cv::Size output) {
  const SceneLayer& l = p.layer;
  AssetLayer asset;
  asset.picture = p.image;
  asset.x = l.x;
  asset.y = l.y;
  asset.width = p.image.cols;
  asset.height = p.image.rows;
  asset.z = l.zIndex;
  asset.layerId = l.layerId;

  const int32_t W = p.image.cols, H = p.image.rows;
  // Ink pages exist only for multipage layers with a non-empty picture, which also keeps W / H
  // from dividing by zero.
  if (l.isMultipage && W > 0 && H > 0) {
    AssetLayer::InkPage ink;
    ink.pageKey = pexon::ink::PageKey(l.resourceHash, l.currentPage);
    ink.whiteboard = l.fileType == "whiteboard";
    // Prepared pictures have a source of at least 1 x 1; a smaller one is taken as square.
    const double a = p.sourceSize.width >= 1 && p.sourceSize.height >= 1
                         ? double(p.sourceSize.width) / double(p.sourceSize.height)
                         : 1.0;
    // The page's content rect inside the W x H box depends on fit. With fit 2 it fills the box.
    // With fit 1 it covers the box, rounding up. Any other fit contains it. Example: a 1920 x 1080
    // box with a 4:3 source gives a = 1.333. Fit 0 gives 1440 x 1080 at x 240. Fit 1 gives 1920 x
    // 1440 at y -180.
    int32_t cw = W, ch = H;
    if (l.fit == 2) {
      cw = W, ch = H;
    } else if (l.fit == 1) {
      if (a > double(W) / H) {
        cw = int32_t(std::ceil(H * a)), ch = H;
      } else {
        cw = W, ch = int32_t(std::ceil(W / a));
      }
    } else if (double(W) / H < a) {
      cw = W, ch = int32_t(W / a);
    } else {
      cw = int32_t(a * H), ch = H;
    }
    // Sizes are clamped to at least 1. The rect is centred, so its origin is negative when the
    // content covers and overflows the box.
    ink.contentWidth = std::max(cw, 1);
    ink.contentHeight = std::max(ch, 1);
    ink.contentX = (W - ink.contentWidth) / 2;
    ink.contentY = (H - ink.contentHeight) / 2;
    asset.inkPage = ink;
  }
  asset.hiddenWithoutKey = l.chromaOnly;
  asset.fit = l.fit;
  asset.circleClip = l.clipShape == "circle";
  asset.mirror = l.flipH;
  // The marquee length is the picture's width for "scroll-h" and its height for any other motion
  // loop.
  if (!l.motionLoop.empty() && !p.image.empty()) {
    asset.marquee = pexon::text_scroll::MarqueeOf(
        l, {l.motionLoop == "scroll-h" ? p.image.cols : p.image.rows}, output);
  }
  asset.variants = l.variants;
  asset.source = std::make_shared<ImageSource>(p.image);

  asset.countdown = l.hasCountdown;
  asset.countdownTargetMs = l.targetEpochMs;
  if (!l.countdownDisplay.empty()) asset.countdownDisplay = l.countdownDisplay;
  asset.valueBoxX = l.valueBoxX;
  asset.valueBoxY = l.valueBoxY;
  asset.valueBoxWidth = l.valueBoxWidth;
  asset.valueBoxHeight = l.valueBoxHeight;
  asset.glyphCellWidth = l.cellW;
  asset.glyphCellHeight = l.cellH;
  asset.glyphs = l.glyphs;
  // Fit 2 stretches the picture, so the value box and glyph cells, which are in source pixels, are
  // scaled per axis. For example, a source width of 1000 shown 1920 wide gives sx = 1.92, and
  // valueBoxX 100 becomes 192. Other fits keep the source values.
  if (l.fit == 2 && p.sourceSize.width >= 1) {
    const double sx = double(W) / p.sourceSize.width;
    asset.valueBoxX = RoundHalfAway(l.valueBoxX * sx);
    asset.valueBoxWidth = RoundHalfAway(l.valueBoxWidth * sx);
    asset.glyphCellWidth = RoundHalfAway(l.cellW * sx);
  }
  if (l.fit == 2 && p.sourceSize.height >= 1) {
    const double sy = double(H) / p.sourceSize.height;
    asset.valueBoxY = RoundHalfAway(l.valueBoxY * sy);
    asset.valueBoxHeight = RoundHalfAway(l.valueBoxHeight * sy);
    asset.glyphCellHeight = RoundHalfAway(l.cellH * sy);
  }
  // A glyph atlas is attached only to countdown layers whose glyph picture was loaded.
  if (l.hasCountdown && !p.glyph.empty()) asset.glyphAtlas = std::make_shared<ImageSource>(p.glyph);
  return asset;
}

}  // namespace

// Returns 2 when the scheduler never ran the commit, the commit's own nonzero result (1 when
// prepared pictures went stale), or 0 on success.
uint32_t CompositeEngine::updateAssets(const SceneData& scene, const CommitScheduler& scheduler) {
  SceneUpdate update(scene);
  update.startTime = std::chrono::steady_clock::now();
  update.revealTime = std::chrono::steady_clock::now();

  // 1-3: what is shown now, and the paused memory of the scene being left or refreshed.
  {
    // Exclusive lock, because the paused memory in m_pausedByScene is written here.
    std::unique_lock lock(m_lock);
    update.cacheGeneration = m_imageCache.generation();
    update.sceneChanged = scene.presentationId != m_presentationId || scene.id != m_sceneId;
    // The outgoing scene is remembered as paused if its stored flag was set, if an open video was
    // paused by the operator, or if a queued open request for a shown layer starts paused.
    if (!m_sceneId.empty()) {
      auto it = m_pausedByScene.find(m_sceneId);
      bool paused = it != m_pausedByScene.end() && it->second;
      for (const auto& [layerId, video] : m_videos) {
        if (video && video->media().isOpen() && PausedByOperator(video->media())) paused = true;
      }
      for (const AssetLayer& layer : m_layers.layers) {
        if (paused) break;
        const std::optional<VideoOpenQueue::Request> request = m_videoOpener->Find(layer.layerId);
        if (request && request->startPaused) paused = true;
      }
      m_pausedByScene[m_sceneId] = paused;
    }
    // Within the same scene, a page clip that is new or has moved to another page or clip clears
    // the scene's paused memory, so the new clip does not start paused.
    if (!update.sceneChanged) {
      for (const SceneLayer& layer : scene.layers) {
        if (!layer.hasPlacement || !IsPageClip(layer)) continue;
        auto step = m_videoSteps.find(layer.layerId);
        if (step == m_videoSteps.end() || step->second != VideoStepOf(layer)) {
          m_pausedByScene[scene.id] = false;
          break;
        }
      }
    }
  }

  // 4: same content as shown (the same non-camera layers showing the same files).
  const int32_t outW = m_width.load(std::memory_order_relaxed);
  const int32_t outH = m_height.load(std::memory_order_relaxed);
  {
    // Only reads, so a shared lock is enough.
    std::shared_lock lock(m_lock);
    update.presentationChanged = scene.presentationId != m_presentationId;
    // sameContent is worked out only when the presentation, scene and template all match;
    // otherwise the field is left as it is.
    if (!update.presentationChanged && scene.id == m_sceneId && scene.templateName == m_templateId) {
      std::vector<std::string> wanted, shown;
      bool sameFiles = true;
      for (const SceneLayer& layer : scene.layers) {
        if (!layer.hasPlacement) continue;
        // Cameras are left out of wanted, just as WebcamSource layers are left out of shown. Both
        // lists are sorted, so layer order does not matter. A camera has an empty ShownFileOf, so
        // it still matches only when no file is recorded for its id.
        if (!IsCamera(layer)) wanted.push_back(layer.layerId);
        auto file = m_shownFiles.find(layer.layerId);
        if (ShownFileOf(layer) != (file == m_shownFiles.end() ? std::string() : file->second)) sameFiles = false;
      }
      for (const AssetLayer& layer : m_layers.layers) {
        if (!dynamic_cast<WebcamSource*>(layer.source.get())) shown.push_back(layer.layerId);
      }
      std::sort(wanted.begin(), wanted.end());
      std::sort(shown.begin(), shown.end());
      update.sameContent = sameFiles && wanted == shown;
    }
  }

  // 5: still copies of the shown live pictures, for the outgoing scene of a crossfade.
  if (!update.presentationChanged && !update.sameContent) {
    // Frozen copies are taken only when a crossfade can follow (same presentation, different
    // content), and before any new layer is built.
    std::shared_lock lock(m_lock);
    for (const AssetLayer& layer : m_layers.layers) {
      if (!layer.source) continue;
      if (auto frozen = layer.source->FrozenForCrossfade()) update.frozenPictures[layer.layerId] = std::move(frozen);
    }
  }

  // 7: classify the layers.
  std::vector<const SceneLayer*> toPrepare;
  for (const SceneLayer& layer : scene.layers) {
    // Unplaced layers are always skipped. The warning is logged only for layers that would show
    // something.
    if (!layer.hasPlacement) {
      if (!layer.resourceHash.empty() || IsCaptureType(layer.fileType) || layer.source == "generated" ||
          IsCamera(layer)) {
        PEXON_WARN(kLog, "Layer {} (scene={}) has no rect yet; not shown until the host places it", layer.layerId,
                   scene.id);
      }
      continue;
    }
    if (IsCamera(layer)) {
      AssetLayer camera = BaseLayer(layer, outW, outH);
      camera.source = std::make_shared<WebcamSource>();
      update.newLayers.push_back(std::move(camera));
      continue;
    }
    if (layer.isLowerThird) {
      LowerThirdBarSpec spec;
      // An unknown variant falls back to showing both. A layer with a resource hash uses it as a
      // custom bar; otherwise the global bar is chosen by the layer's file name.
      spec.content = LowerThirdBarProvider::ContentNamed(layer.variant).value_or(LowerThirdBarProvider::Both);
      if (!layer.resourceHash.empty()) {
        spec.customBar = BarResource{layer.resourceHash, layer.resourceExt};
      } else {
        spec.globalBarName = layer.fileName;
      }
      update.newLayers.push_back(buildLowerThirdBarLayer(layer, spec));
      continue;
    }
    if (IsCaptureType(layer.fileType)) {
      update.captureLayers.push_back(&layer);
      continue;
    }
    // Remaining layers without a resource hash are dropped without a message.
    if (layer.resourceHash.empty()) continue;
    if (isVideoLayer(layer)) {
      update.videoLayers.push_back(&layer);
      continue;
    }
    // A cache hit goes straight to the ready list and starts no thread.
    if (auto cached = findPreparedLayer(layer)) {
      update.readyLayers.push_back(std::move(*cached));
    } else {
      toPrepare.push_back(&layer);
    }
  }

  // 8-10: prepare the missing pictures, one thread each; every started task is joined before this
  // returns or throws (a future's destructor waits for its task).
  {
    std::vector<std::future<std::optional<PreparedLayer>>> tasks;
    tasks.reserve(toPrepare.size());
    for (const SceneLayer* layer : toPrepare) {
      // Each task gets its own copy of the layer and runs on its own thread.
      tasks.push_back(std::async(std::launch::async, [this, copy = *layer]() {
        return loadPreparedLayer(copy, copy.assetPath, {});
      }));
    }
    // 9: the video layers, while the pictures are prepared.
    for (const SceneLayer* layer : update.videoLayers) {
      try {
        setUpVideoLayer(update, *layer, outW, outH);
      } catch (const std::exception& e) {
        PEXON_ERROR(kLog, "Exception loading video layer {}: {}", layer->fileName, e.what());
      }
    }
    for (const SceneLayer* layer : update.captureLayers) {
      try {
        setUpCaptureLayer(update, *layer, outW, outH);
      } catch (const std::exception& e) {
        PEXON_ERROR(kLog, "Exception loading capture layer {}: {}", layer->fileName, e.what());
      }
    }
    // Results are collected in toPrepare order. The first failed preparation throws, and get()
    // rethrows any exception a task raised.
    for (size_t i = 0; i < tasks.size(); ++i) {
      std::optional<PreparedLayer> prepared = tasks[i].get();
      if (!prepared) {
        throw std::runtime_error("Cannot prepare image resource " + toPrepare[i]->cacheKey() + " for scene " +
                                 scene.id);
      }
      update.newlyPrepared.push_back(*prepared);
      update.readyLayers.push_back(std::move(*prepared));
    }
  }

  // 11-12: build the picture and text layers, then order everything by z.
  for (const PreparedLayer& p : update.readyLayers) {
    // Prepared layers without tiles become plain pictures.
    update.newLayers.push_back(p.tiles.empty() ? PictureLayer(p, cv::Size(outW, outH))
                                               : TextTileLayer(p, cv::Size(outW, outH)));
  }
  // The stable sort keeps insertion order among layers of equal z: camera and bar layers in scene
  // order, then video, then capture, then pictures (cache hits before newly prepared ones).
  std::stable_sort(update.newLayers.begin(), update.newLayers.end(),
                   [](const AssetLayer& a, const AssetLayer& b) { return a.z < b.z; });

  // 13: commit.
  std::function<void()> commit = [this, &update] { commitSceneUpdate(update); };
  // The commit captures update by reference, so a scheduler must run it before it returns or not
  // at all; if it never runs, update.ran stays false.
  if (scheduler) {
    scheduler(commit);
  } else {
    commit();
  }

  // 14.
  if (!update.ran) return 2;
  if (update.result != 0) return update.result;
  // Captures are synchronized and the change counter is bumped only after a successful commit.
  synchronizeCaptures();
  m_changeCounter.fetch_add(1, std::memory_order_acq_rel);
  logImageCacheUsage(scene.id, false);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - update.startTime).count();
  PEXON_INFO(kLog, "updateAssets completed in {:.1f} ms (scene={})", ms, scene.id);
  return 0;
}

// The video is opened from the layer's local asset path. If there is none, a resource identity is
// used for hash layers that are not page clips. With neither, the layer is still added, with no
// reveal.
void CompositeEngine::setUpVideoLayer(SceneUpdate& update, const SceneLayer& layer, int32_t outW, int32_t outH) {
  const SceneData& scene = update.scene;
  const std::string localPath = SessionConfigLoader::WideToUtf8(layer.assetPath);
  std::string source = localPath;
  if (source.empty() && !layer.resourceHash.empty() && !IsPageClip(layer)) source = VideoResourceIdentity(layer);

  std::shared_ptr<VideoReveal> reveal;
  if (source.empty()) {
    PEXON_WARN(kLog, "Video layer {} has no file to open (hash={} ext={} clip={}); it renders empty", layer.layerId,
               layer.resourceHash, layer.resourceExt, layer.currentClip);
  } else {
    const VideoFormat format = videoFormatOf(layer, source);
    std::unique_lock lock(m_lock);
    VideoOpenQueue::Request request;
    // A queued request is reused only within the same scene and only when its format matches.
    if (!update.sceneChanged) {
      std::optional<VideoOpenQueue::Request> queued = m_videoOpener->Find(layer.layerId);
      if (queued && queued->format == format) request = std::move(*queued);
    }
    request.layerId = layer.layerId;
    request.sceneKey = scene.presentationId + "/" + scene.id;
    request.format = format;
    // Without a local path, the resolver works out the file later from the captured hash,
    // extension and page.
    if (localPath.empty()) {
      request.pathResolver = [hash = layer.resourceHash, ext = layer.resourceExt, multipage = layer.isMultipage,
                              page = layer.currentPage] {
        return SessionConfigLoader::WideToUtf8(getResourcePath(hash, ext, multipage, page));
      };
    }
    request.label = "layer:" + layer.layerId + " file=" + layer.fileName + " slide=" + scene.id;
    // Within the same scene, the reveal of the video already shown for this layer carries over, so
    // the layer is not hidden again.
    if (!request.reveal && !update.sceneChanged) request.reveal = revealOfShownVideo(lock, layer.layerId, format);
    if (!request.reveal) {
      std::string extension = layer.resourceExt;
      // A page clip takes its extension from the local path with the dot removed; for example,
      // "clip.mov" gives "mov".
      if (IsPageClip(layer)) {
        extension = std::filesystem::path(localPath).extension().string();
        if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
      }
      if (extension.empty()) extension = "unknown";
      const int64_t revealNs =
          std::chrono::duration_cast<std::chrono::nanoseconds>(update.revealTime.time_since_epoch()).count();
      request.reveal = VideoReveal::Waiting(revealNs, extension);
    }
    reveal = request.reveal;
    update.wantedRequests.push_back(std::move(request));
  }

  AssetLayer asset = BaseLayer(layer, outW, outH);
  asset.reveal = reveal;
  asset.inheritedReveal = reveal;
  // Each update creates a fresh HWVideoSource; its frame slot is recorded by layer id for the
  // commit.
  auto video = std::make_shared<HWVideoSource>();
  update.newFrameSlots[layer.layerId] = video->slot();
  asset.source = std::move(video);
  update.newLayers.push_back(std::move(asset));
}

void CompositeEngine::setUpCaptureLayer(SceneUpdate& update, const SceneLayer& layer, int32_t outW, int32_t outH) {
  std::shared_ptr<ICaptureSource> source;
  if (layer.fileType == "window") {
    source = getOrCreateWindowCapture(layer.windowHandleId, layer.windowTitle, layer.windowProcessName);
  } else {
    CapturePlatform platform;
    {
      std::shared_lock lock(m_lock);
      platform = m_capturePlatform;
    }
    // Monitors are enumerated at most once per update and shared by every screen layer in it.
    if (!update.monitors) {
      update.monitors = platform.enumerateMonitors ? platform.enumerateMonitors() : std::vector<MonitorInfo>();
    }
    const int index = platform.resolveMonitor
                          ? platform.resolveMonitor(layer.monitorDeviceId, layer.monitorGdiName, *update.monitors)
                          : -1;
    const MonitorInfo* monitor = nullptr;
    // Takes the first monitor whose index matches. An index of -1, from a failed resolve or a
    // missing resolver, never matches.
    for (const MonitorInfo& m : *update.monitors) {
      if (monitor == nullptr && index >= 0 && m.index == index) monitor = &m;
    }
    if (monitor == nullptr) {
      PEXON_WARN(kLog, "Screen layer '{}': monitor not found (device='{}', gdi='{}')", layer.fileName,
                 layer.monitorDeviceId, layer.monitorGdiName);
    } else {
      source = getOrCreateMonitorCapture(layer.monitorDeviceId, layer.monitorGdiName, layer.monitorFriendlyName,
                                         monitor->index);
    }
  }
  // The entry is stored even when no capture was found, so the commit maps this layer id to a null
  // source.
  update.newCaptureSources[layer.layerId] = source;

  AssetLayer asset = BaseLayer(layer, outW, outH);
  // A frameSeq of 0 means no frame yet, so a waiting reveal is used, reusing one already shown for
  // this layer if there is one.
  if (source && source->frameSeq() == 0) {
    std::shared_lock lock(m_lock);
    asset.reveal = waitingCaptureReveal(lock, layer.layerId);
    if (!asset.reveal) {
      asset.reveal = VideoReveal::WaitingForCapture(
          std::chrono::duration_cast<std::chrono::nanoseconds>(update.revealTime.time_since_epoch()).count());
    }
  }
  // The layer looks up its capture by layer id in m_captureSourcesByLayer, which the commit
  // refills from newCaptureSources.
  asset.source = std::make_shared<CaptureLayerSource>(&m_captureSourcesByLayer, layer.layerId, outW, outH);
  update.newLayers.push_back(std::move(asset));
}
