#pragma once
// The compositor engine: turns the shown scene into layers and composes every frame on the GPU
// compositor. This part holds its data model, its lifecycle (construction, binding to the GPU,
// destruction) and the identity of the shown scene that the frame loop, the commands and scene
// synchronisation read.
//
// Locking: one reader-writer lock guards the engine's state; the render revision and the change
// counter are atomics. Capture sources taken out under the lock are shut down after it is released.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "composite/AssetLayer.h"
#include "composite/FadeAnimation.h"
#include "composite/LowerThirdBarProvider.h"
#include "composite/PreparedImageCache.h"
#include "composite/sources/LayerSource.h"
#include "ink/InkArchive.h"
#include "ink/InkBoard.h"
#include "composite/VideoOpenQueue.h"
#include "device/CaptureSource.h"
#include "platform/video/MediaFrameTypes.h"
#include "presentation/SceneData.h"
#include "util/FilePrefetch.h"
#include "platform/SerialWorker.h"
#include "video/VideoSource.h"

class IGPUDevice;
class IGPUCompositor;
class ILayerSource;
struct GPUTextureHandle;
class CaptureHealthMonitor;
class VideoReveal;
namespace pexon::avsync {
class LivePlaybackPtsProbe;
}

class CompositeEngine {
 public:
  // Loads the picture at a path into the matrix; true on success.
  using ImageLoader = std::function<bool(const std::wstring& path, cv::Mat& picture)>;

  // The ordered layers of one scene: sorted by z for the keyed picture, and the same layers with
  // their "no_chroma" variants applied for the unkeyed one.
  struct LayerSet {
    std::vector<AssetLayer> layers;
    std::vector<AssetLayer> noKeyLayers;

    // `layers` must already be sorted by z; it becomes the first list unchanged.
    static LayerSet Of(std::vector<AssetLayer> layers);
  };

  // The shown scene as the compositor applied it.
  struct ActiveSceneState {
    std::string presentationId;
    std::string sceneId;
    uint64_t renderRevision = 0;
    uint64_t sceneEpoch = 1;
    uint64_t appliedFrameSequence = 0;
    bool settled = false;
  };

  // One live screen or window capture, shared by every layer that shows its display or window.
  // A new entry is idle since its creation and has no audio source.
  struct CaptureEntry {
    std::shared_ptr<ICaptureSource> source;
    std::chrono::steady_clock::time_point idleSince{};
    bool idle = true;
    uint32_t audioSourceId = 0;  // the audio-timeline source that receives the capture's sound
    bool hasAudioSource = false;
  };

  // Capture sources taken out of the engine under its lock, shut down after the lock is released.
  struct RetiredCaptures {
    std::vector<std::shared_ptr<ICaptureSource>> sources;
    std::vector<uint32_t> audioSourceIds;

    void retire(CaptureEntry& entry);
    // Removes the sound sources from the audio timeline, stops every source and lets them go.
    // Called without the engine lock.
    void shutDown();
  };

  // What the compositor needs of the capture platform. Bound once at start-up; without a binding
  // no display or window can be captured. An empty clock reads the steady clock.
  struct CapturePlatform {
    std::function<std::unique_ptr<ICaptureSource>()> createSource;
    std::function<std::vector<MonitorInfo>()> enumerateMonitors;
    std::function<int(const std::string& deviceId, const std::string& gdiName, const std::vector<MonitorInfo>&)>
        resolveMonitor;
    std::function<std::optional<std::string>(const std::string& handle, const std::string& title,
                                             const std::string& processName)>
        resolveWindow;
    std::function<std::chrono::steady_clock::time_point()> now;
  };

  // What CAPTURE_STATUS reports: one state per capture layer of the shown scene (1 paused,
  // 2 capturing, 3 failed or gone).
  struct CaptureRuntimeStatus {
    std::string layerId;
    int32_t state = 3;
  };
  struct CaptureRuntimeSnapshot {
    std::string presentationId;
    std::string sceneId;
    std::vector<CaptureRuntimeStatus> captures;
  };

  // Starts nothing; an empty loader lets the engine load pictures itself.
  explicit CompositeEngine(ImageLoader imageLoader);
  ~CompositeEngine();
  CompositeEngine(const CompositeEngine&) = delete;
  CompositeEngine& operator=(const CompositeEngine&) = delete;

  // Binds the engine to the GPU at the output size and starts the capture health monitor.
  // Throws pexon::gpu::GpuUnavailable when the device is not available or the compositor is
  // missing or does not initialise; the frame buffers are sized either way.
  void initialize(int32_t width, int32_t height, IGPUDevice& device, std::unique_ptr<IGPUCompositor> compositor);

  // Drops the shown scene and everything derived from it when (presentationId, sceneId,
  // renderRevision) matches: an empty presentation id matches whatever is shown, an empty scene
  // id any scene of the presentation, an absent revision any revision.
  void clearCache(const std::string& presentationId, const std::string& sceneId,
                  std::optional<uint64_t> renderRevision);

  ActiveSceneState getActiveSceneState() const;
  // Only the frame loop calls this.
  void setActiveSceneSettled(bool settled);
  // True when the shown scene is settled and both ids are non-empty and equal the shown ones.
  bool isActiveSceneSettled(const std::string& presentationId, const std::string& sceneId) const;

  // "resource:" + the layer's cache key + "." + its extension: the video file of a resource
  // before the file is resolved.
  static std::string VideoResourceIdentity(const SceneLayer& layer);

  // ---- Frame composition
  // The output frame of one tick. The picture shares the storage of one of the two output
  // pictures, which stays intact until the second following call of composite.
  struct CompositeResult {
    enum Kind : int32_t { CameraCopy = 0, Composed = 1, ReadbackPending = 2 };
    cv::Mat picture;
    int32_t kind = Composed;
  };
  // Composes the frame over the camera picture (8-bit BGRA on the CPU, may be empty) and the same
  // picture on the GPU (null, or without a native texture, when there is none). Frame-loop thread
  // only. Throws pexon::gpu::CompositorFailed or pexon::gpu::GpuStalled.
  CompositeResult composite(const cv::Mat& camera, GPUTextureHandle* cameraTexture, bool cameraKeyed);
  // The GPU texture of the last composed frame and its size; null with 0 x 0 after a camera copy.
  void* lastGpuResultNativeTexture(int& width, int& height) const;
  // Set by the frame loop before each composite: the composed picture must reach the CPU.
  void setReadbackRequested(bool requested) { m_readbackRequested.store(requested, std::memory_order_relaxed); }
  // Set by the frame loop before each composite: the frame leaves through the compositor's NV12 path.
  void setGpuOnlyOutput(bool gpuOnly) { m_gpuOnlyOutput.store(gpuOnly, std::memory_order_relaxed); }

  // ---- Resource files and prepared pictures ----
  // One picture layer prepared from its resource: a copy of the scene layer taken when preparation
  // started, the picture prepared for the layer's box with its size before scaling, the unscaled
  // countdown glyph atlas and the unscaled text tiles (a tiled layer has no `image`).
  struct PreparedLayer {
    SceneLayer layer;
    cv::Mat image;
    cv::Size sourceSize;
    cv::Mat glyph;
    std::vector<cv::Mat> tiles;
  };
  // "mp4", "webm", "avi", "mov" and "mkv", exactly (no dot, no case folding).
  static bool IsVideoFormat(const std::string& extension);
  // The content file ("content.<ext>") or page file ("page-NN.png") of a resource as a wide path;
  // empty (logged) when it does not exist or a name part is unsafe, empty silently for a retained
  // document's page.
  static std::wstring getResourcePath(const std::string& resourceHash, const std::string& extension,
                                      bool multipage, int32_t page);
  // Loads a resource's content or page file as premultiplied 8-bit BGRA; "metadata.json" may
  // override the extension and the multi-page flag. Never a video.
  bool loadAssetFromDisk(const std::string& resourceHash, const std::string& extension, bool multipage,
                         int32_t page, cv::Mat& out) const;
  // Loads one picture file as premultiplied 8-bit BGRA (or through the image-loading override).
  bool loadAssetFromPath(const std::wstring& path, cv::Mat& out) const;
  // Loads every text tile of a layer in order; on false `out` is empty.
  bool loadTextTilesFromDisk(const SceneLayer& layer, std::vector<cv::Mat>& out) const;
  // The layer's box (its size, or the output size where it gives none) and fit.
  pexon::image::ImagePreparation imagePreparation(const SceneLayer& layer) const;
  // Prepares a layer from disk (or from the document renderer) without the engine lock. Empty when
  // it cannot be prepared or `keepGoing` turned false.
  std::optional<PreparedLayer> loadPreparedLayer(const SceneLayer& layer, const std::wstring& path,
                                                 const std::function<bool()>& keepGoing);
  // Assembles a prepared layer from the cache alone. Takes the exclusive lock.
  std::optional<PreparedLayer> findPreparedLayer(const SceneLayer& layer);
  // Caches every picture of a prepared layer; `lock` is the caller's exclusive engine lock.
  void cachePreparedLayer(std::unique_lock<std::shared_timed_mutex>& lock, const PreparedLayer& prepared);
  uint64_t imageCacheBytes() const;
  // With PEXON_IMAGE_CACHE_PROBE set, logs the cache's size after a scene ("scene") or a preload.
  void logImageCacheUsage(const std::string& label, bool isPreload) const;

  // ---- Scene application ----
  // Receives the commit of a scene update and runs it (or not).
  using CommitScheduler = std::function<void(std::function<void()> commit)>;
  // Turns a scene into the next layer set: reuses cached pictures, prepares the others in
  // parallel, builds the layers and hands the commit to `scheduler` (run directly when empty).
  // Returns 0 when the scene was applied, 1 when its prepared pictures were invalidated before the
  // commit (nothing applied; try again), 2 when the scheduler did not run the commit. Throws when
  // a picture cannot be prepared (nothing applied) and passes on the scheduler's exceptions.
  uint32_t updateAssets(const SceneData& scene, const CommitScheduler& scheduler);
  // False for screen and window layers; true for a document page's video clip; otherwise whether
  // the extension is a video format.
  bool isVideoLayer(const SceneLayer& layer) const;
  // A copy of the current layer set, taken under the shared lock.
  LayerSet currentLayerSet() const;
  struct DerivedLayerFlags {
    bool nonCameraShownWithoutKey = false;
    bool nonCameraHiddenWithoutKey = false;
    bool cameraNotFullFrame = false;
  };
  DerivedLayerFlags derivedLayerFlags() const;

  // ---- Animations and scene cueing ----
  // The moving parts of the shown scene, as recorded parts take and restore them.
  struct SceneTimeline {
    struct Video {
      std::string layerId;
      std::string source;
      int64_t positionUs = 0;
      bool playing = false;
      bool pausedByOperator = false;
    };
    LowerThirdBarProvider::Timeline barTimeline;
    std::map<std::string, double> marqueePositions;
    std::vector<Video> videos;
    uint64_t operatorStamp = 0;
  };
  // A scene cued for a recorded part: the timeline it returns to and the videos the cue moved.
  struct SceneCue {
    struct Video {
      std::string layerId;
      bool play = true;  // resume it when the scene rolls
    };
    LowerThirdBarProvider::Timeline barTimeline;
    std::map<std::string, double> marqueePositions;
    std::vector<SceneTimeline::Video> videos;
    uint64_t operatorStamp = 0;
    std::vector<Video> movedVideos;
  };
  // The bar timeline when no bar is shown, and of an entrance cue.
  static LowerThirdBarProvider::Timeline DefaultBarTimeline();

  // Whether a crossfade, a bar's entrance or hold, or another animation with an end still runs.
  // Takes the shared lock; the frame loop counts a scene settled only once this is false.
  bool hasFiniteAnimationsActive() const;
  // Whether anything moves at all (finite animations or scrolling text). Takes the shared lock.
  bool hasActiveAnimations() const;
  // Takes the shared lock.
  SceneTimeline sceneTimeline() const;
  // Cues the shown scene back to `from` (its entrance when null); `since` tells which videos the
  // operator has touched meanwhile. Takes the exclusive lock.
  SceneCue cueScene(const SceneTimeline* from, const SceneTimeline* since);
  // Waits, polling every 5 ms, until the moved videos show their opening frames; false on timeout.
  bool waitForCue(const SceneCue& cue, int timeoutMs) const;
  // Lets a cued scene run from its cue. Takes the exclusive lock.
  void rollScene(const SceneCue& cue);

  // ---- Lower-third bars ----
  // Reloads the three global bar pictures from the storage folder and gives the shown layers their
  // new pictures.
  void reloadOverlays();
  // A bar layer of a scene layer; a custom bar gets its picture here, a global one when attached.
  AssetLayer buildLowerThirdBarLayer(const SceneLayer& layer, const LowerThirdBarSpec& spec);
  // The picture of a custom bar resource, premultiplied; empty when it is missing.
  cv::Mat loadCustomBarImage(const BarResource& resource) const;
  // The bar's current state (shared lock). For tests and diagnostics.
  LowerThirdBarProvider::BarAnim currentBarAnim() const;
  // The outgoing layers of a running crossfade (shared lock).
  LayerSet outgoingLayerSet() const;
  bool transitionRunning() const;

  // ---- Ink
  // Applies the queued ink messages; true (and one more change) when the ink changed. Frame-loop
  // thread only; the board's exceptions pass on.
  bool updateInk();
  // What the frame being composed shows, for the ink board.
  pexon::ink::InkView inkView(std::vector<pexon::ink::PageRect> pages) const;
  // The ink board, for the ink stream: Post and PostDisconnect from any thread, the rest on the
  // frame-loop thread.
  pexon::ink::InkBoard& inkBoard() { return m_inkBoard; }
  // ---- Video layers (CompositeVideos.cpp) ----
  // The videos paused by holdPlayingVideos and the scene that showed them.
  struct HeldVideos {
    std::string presentationId;
    std::string sceneId;
    std::vector<std::string> layerIds;
  };
  // What the video commands report about one layer's video.
  struct VideoState {
    bool exists = false;
    bool playing = false;
    bool loopEnabled = true;
    int64_t durationMs = 0;
    int64_t positionMs = 0;
  };
  // A paused media that is not resting at its natural end.
  static bool PausedByOperator(const pexon::video::MediaSource& media);
  // Once per frame tick: moves each playing video's due picture into its layer.
  void updateVideos();
  // Closes the files a scene shows (every file when null) and returns once none of them is open,
  // opening or being read ahead. Called without the engine lock.
  void releaseVideoFiles(const SceneData* scene);
  // The operator's commands; false when the layer has neither a shown nor an opening video.
  bool setVideoPlayback(const std::string& layerId, bool play);
  bool restartVideo(const std::string& layerId);
  bool seekVideo(const std::string& layerId, int64_t positionUs);
  bool setVideoLoop(const std::string& layerId, bool loop);
  VideoState getVideoState(const std::string& layerId) const;
  // Layer ids in ascending order.
  std::vector<std::string> holdPlayingVideos();
  // Layer ids in the order they were held.
  std::vector<std::string> releaseHeldVideos();
  // Valid only while the caller holds the engine lock.
  VideoSource* findVideoSource(const std::string& layerId);
  const VideoSource* findVideoSource(const std::string& layerId) const;
  // Whether the open queue has work (for scene preloading and tests).
  bool videoOpensBusy() const { return m_videoOpener->Busy(); }
  void waitForVideoOpens() const { m_videoOpener->Wait(); }
  // Releases in progress and the asset epoch move together while files are released.
  uint64_t videoReleasesInProgress() const { return m_releasesInProgress.load(std::memory_order_acquire); }

  // ---- Capture layers (CompositeCaptures.cpp) ----
  void bindCapturePlatform(CapturePlatform platform);
  // The shared capture of a display (keyed by its device id, else its GDI name) or of a window
  // ("window_" + handle; a closed window is looked up again by title and process). Empty when the
  // capture cannot be made. A new capture belongs to the engine at once.
  std::shared_ptr<ICaptureSource> getOrCreateMonitorCapture(const std::string& deviceId, const std::string& gdiName,
                                                            const std::string& friendlyName, int monitorIndex);
  std::shared_ptr<ICaptureSource> getOrCreateWindowCapture(const std::string& handleId, const std::string& title,
                                                           const std::string& processName);
  // The capture under `key`, or empty; one that `isDead` reports dead is retired and erased.
  // Takes the exclusive lock.
  std::shared_ptr<ICaptureSource> borrowCapture(const std::string& key,
                                                const std::function<bool(const ICaptureSource&)>& isDead,
                                                RetiredCaptures& retired);
  // Keeps `source` under `key` unless another thread got there first: then the existing source
  // comes back and `source` is shut down after the lock is released.
  std::shared_ptr<ICaptureSource> adoptCapture(const std::string& key, std::shared_ptr<ICaptureSource> source);
  // After a new layer set is installed: starts and routes the sound of the captures it uses,
  // pauses and unroutes the others, retires closed windows.
  void synchronizeCaptures();
  // Every frame tick: evicts captures idle for more than 30 s and counts a change when capture
  // pictures or states moved.
  void updateCaptureSources();
  CaptureRuntimeSnapshot captureRuntimeSnapshot() const;
  // The reveal of the first shown layer with this id that still waits for its first frame.
  std::shared_ptr<VideoReveal> waitingCaptureReveal(const std::shared_lock<std::shared_timed_mutex>& lock,
                                                    const std::string& layerId) const;
  // A sound callback that pushes each captured buffer into the audio timeline under `id`.
  static ICaptureSource::AudioBufferCallback MakeAudioPushCallback(uint32_t audioSourceId);

  // ---- Asset preloading (AssetPreloading.cpp) ----
  // Prepares the pictures of a processed scene that is not shown yet into the image cache and
  // reads its video files ahead. False when refused or interrupted (try again later); `keepGoing`
  // false stops it. Never returns while one of its preparations runs.
  bool preloadAssets(const SceneData& scene, const std::function<bool()>& keepGoing);
  // Removes every prepared picture of the scene's resources from the image cache.
  void evictAssets(const SceneData& scene);

  // Counts changes that need a new output frame without a new camera frame.
  uint64_t changeCounter() const { return m_changeCounter.load(std::memory_order_acquire); }
  int32_t outputWidth() const;
  int32_t outputHeight() const;
  bool hasGpuCompositor() const;
  // The GPU compositor bound by initialize (null before); the frame loop collects readbacks from it.
  IGPUCompositor* gpuCompositor() const { return m_gpuCompositor.get(); }
  // Advanced by every clear; work prepared for an older epoch is stale.
  uint64_t assetEpoch() const { return m_assetEpoch.load(std::memory_order_acquire); }

 protected:
  // Records a scene as shown: both ids, one more render revision and scene epoch, the applied frame
  // sequence, not settled. Takes the exclusive lock.
  void recordAppliedScene(const std::string& presentationId, const std::string& sceneId);
  // Adds a live capture of the shown scene under the exclusive lock.
  void addCapture(const std::string& key, const std::string& layerId, CaptureEntry entry);
  size_t captureCount() const;
  // Routes the capture's sound to the recording only (not the speakers) when it has sound and an
  // audio engine is bound. Called without the engine lock.
  static void RouteCaptureAudioToRecordingOnly(CaptureEntry& entry);
  std::chrono::steady_clock::time_point captureNow() const;
  // Installs a layer set as the current one under the exclusive lock and derives the layer flags
  // that decide whether a frame needs composing.
  void installLayerSet(LayerSet set);
  // The same with the exclusive lock already held.
  void replaceLayerSetLocked(LayerSet set);
  // A global bar picture stretched to one layer size and its source; layers of that size share it.
  struct GlobalBarTexture {
    cv::Mat picture;
    std::shared_ptr<ILayerSource> source;
  };
  // The callers hold the exclusive lock.
  void advanceFrameAnimations();
  void resetSceneAnimations();
  void continueMarquees(std::vector<AssetLayer>& newLayers) const;
  void applySceneBar(const SceneData& scene);
  void attachGlobalBars(std::vector<AssetLayer>& layers);
  void attachGlobalBars(LayerSet& set);
  const GlobalBarTexture* globalBarTexture(const std::string& name, int32_t width, int32_t height);
  // The callers hold the shared lock.
  bool finiteAnimationsRunning() const;
  bool marqueesMoving() const;
  bool cueReadyLocked(const SceneCue& cue) const;

  // Video layers; the callers hold the exclusive lock unless said otherwise.
  void activateVideo(VideoSource& source, std::optional<bool> loop, bool paused);
  void silenceVideo(VideoSource& source);
  void abandonVideoReveals(const std::vector<AssetLayer>& nextLayers);
  // On a "video-open" worker; takes the lock for the outcome only.
  void openPendingVideo(const VideoOpenQueue::Request& request);
  void adoptOpenedVideo(const VideoOpenQueue::Request& request, std::unique_ptr<VideoSource> source);
  // Any lock.
  int64_t stampOperatorCommand(VideoSource& source, std::optional<int64_t> seekPositionUs);
  void closeVideosInBackground(std::vector<std::unique_ptr<VideoSource>> sources);
  std::vector<std::unique_ptr<VideoSource>> detachVideosForRelease(const VideoOpenQueue::FormatPredicate& matches);
  VideoFormat videoFormatOf(const SceneLayer& layer, const std::string& source) const;
  std::shared_ptr<VideoReveal> revealOfShownVideo(const std::unique_lock<std::shared_timed_mutex>& lock,
                                                  const std::string& layerId, const VideoFormat& format) const;
  // A/V-sync snapshots, on the frame loop under the shared lock.
  struct AvSyncPlayheads {
    int64_t video = 0;
    int64_t mix = 0;
    int64_t audible = 0;
  };
  bool ShouldEmitAvSyncSnapshot(double& nowSec);
  void EmitAvSyncTimelineSnapshot() const;
  void EmitAvSyncLayerTelemetry(const std::string& layerId, VideoSource& source,
                                const pexon::video::FrameCache::FrameResult& result,
                                pexon::TimeUs<pexon::HostClockTag> presentTime, bool snapshotDue,
                                double snapshotSec) const;
  void EmitAvSyncEpochSnapshots(const std::string& layerId, VideoSource& source,
                                const pexon::video::FrameCache::FrameResult& result,
                                pexon::TimeUs<pexon::HostClockTag> presentTime) const;
  void EmitAvSyncHiresSnapshot(const std::string& layerId, VideoSource& source,
                               const pexon::video::FrameCache::FrameResult& result) const;
  void EmitAvSyncPresentationSnapshot(const std::string& layerId, VideoSource& source,
                                      const pexon::video::FrameCache::FrameResult& result, double snapshotSec) const;
  void EmitAvSyncVideoOnlySnapshot(const std::string& layerId,
                                   const pexon::video::FrameCache::FrameResult& result) const;
  void EmitAvSyncAudioOnlySnapshot(const std::string& layerId, const VideoSource& source) const;
  void EmitAvSyncSourceSnapshot(const std::string& layerId, uint32_t audioSourceId, const AvSyncPlayheads& playheads,
                                std::optional<pexon::TimeUs<pexon::MediaClockTag>> newestMediaPts,
                                uint32_t generation, const pexon::avsync::LivePlaybackPtsProbe& probe) const;
  // The shown layer's reveal still waits or animates (shared lock held).
  bool videoRevealAnimating() const;

  // The engine lock held exclusively, for callers of cachePreparedLayer.
  std::unique_lock<std::shared_timed_mutex> lockExclusive() { return std::unique_lock(m_lock); }
  // The engine lock held shared, for readers of findVideoSource.
  std::shared_lock<std::shared_timed_mutex> lockShared() const { return std::shared_lock(m_lock); }

 private:
  std::vector<std::shared_ptr<ICaptureSource>> captureSourcesToWatch() const;
  struct SceneUpdate;
  void commitSceneUpdate(SceneUpdate& update);
  // Builds a video layer's open request (under the exclusive lock) and its layer.
  void setUpVideoLayer(SceneUpdate& update, const SceneLayer& layer, int32_t outW, int32_t outH);
  // Finds or makes a capture layer's capture and builds its layer.
  void setUpCaptureLayer(SceneUpdate& update, const SceneLayer& layer, int32_t outW, int32_t outH);
  // The commit's video steps: reuse open videos for the wanted requests, retire the others.
  void carryOverVideos(SceneUpdate& update, bool restorePaused);
  void startSceneVideos(SceneUpdate& update, bool restorePaused);
  CompositeResult compositeGPU(std::shared_lock<std::shared_timed_mutex>& lock, const cv::Mat& camera,
                               GPUTextureHandle* cameraTexture, bool cameraKeyed);
  // Whether the ink board shows anything over a frame without document pages.
  bool inkShowsAnything();
  // Appends the ink layer as the last input; its source is rebuilt only when the ink changed.
  void appendInkLayer(std::vector<GPULayerInput>& inputs, FrameTextures& textures,
                      std::vector<pexon::ink::PageRect> pages);

  // GPU.
  IGPUDevice* m_gpuDevice = nullptr;
  std::unique_ptr<IGPUCompositor> m_gpuCompositor;
  // Output size.
  // Atomics: picture preparation reads them without the engine lock.
  std::atomic<int32_t> m_width{0};
  std::atomic<int32_t> m_height{0};
  // Engine lock.
  mutable std::shared_timed_mutex m_lock;
  // Prepared pictures (used under m_lock).
  pexon::image::PreparedImageCache m_imageCache{402653184};
  // Current layers and what is derived from them.
  LayerSet m_layers;
  bool m_nonCameraShownWithoutKey = false;
  bool m_nonCameraHiddenWithoutKey = false;
  bool m_cameraNotFullFrame = false;
  // Composition state.
  std::atomic<int32_t> m_lastCompositeKind{CompositeResult::Composed};
  std::atomic<bool> m_readbackRequested{true};
  std::atomic<bool> m_gpuOnlyOutput{false};
  // Change counter.
  std::atomic<uint64_t> m_changeCounter{1};
  // Release bookkeeping.
  std::atomic<uint64_t> m_assetEpoch{0};
  // Capture sources by layer, and the captures with their health monitor.
  std::map<std::string, std::weak_ptr<ICaptureSource>> m_captureSourcesByLayer;
  std::map<std::string, CaptureEntry> m_captures;
  // The frame sum and fingerprint of the captures at the last update (under m_lock).
  uint64_t m_captureFrameSum = 0;
  uint64_t m_captureFingerprint = 0;
  CapturePlatform m_capturePlatform;
  std::unique_ptr<CaptureHealthMonitor> m_captureHealth;
  // Shown scene.
  std::string m_sceneId;
  std::string m_presentationId;
  std::atomic<uint64_t> m_renderRevision{0};
  uint64_t m_sceneEpoch = 1;
  uint64_t m_appliedFrameSequence = 0;
  bool m_settled = false;
  std::string m_templateId;
  // Scene change memory: shown file and video step by layer id, paused-by-operator by scene id.
  std::map<std::string, std::string> m_shownFiles;
  std::map<std::string, std::string> m_videoSteps;
  std::map<std::string, bool> m_pausedByScene;
  // Counts the operator's video commands; a scene timeline records it as its operator stamp.
  std::atomic<int64_t> m_operatorCommandCounter{0};
  // Lower-third bars: the provider and the global bar textures by "name|WxH".
  LowerThirdBarProvider m_barProvider;
  std::map<std::string, GlobalBarTexture> m_globalBarTextures;
  // Ink: the archive outlives the board; the ink layer's source and the revision it was made from
  // (frame-loop thread under the shared lock, clearCache under the exclusive one).
  pexon::ink::InkArchive m_inkArchive;
  pexon::ink::InkBoard m_inkBoard{&m_inkArchive};
  std::shared_ptr<ILayerSource> m_inkSource;
  uint64_t m_inkRevision = 0;
  // Scene transition and the outgoing layers of a crossfade.
  FrameTransition m_transition;
  LayerSet m_outgoingLayers;
  // Frame buffers.
  cv::Mat m_frameBuffers[2];
  int m_currentFrameBuffer = 0;
  // Video layers: the shown videos, the slots their layers draw from and the host time of the
  // picture last put into each slot (all under m_lock), the held videos (own mutex) and the time
  // of the last A/V-sync snapshot (frame loop only).
  std::map<std::string, std::unique_ptr<VideoSource>> m_videos;
  std::map<std::string, std::shared_ptr<pexon::video::HWFrameHandle>> m_videoFrameSlots;
  std::map<std::string, int64_t> m_videoFrameSerials;
  std::atomic<uint64_t> m_releasesInProgress{0};
  std::mutex m_heldVideosMutex;
  HeldVideos m_heldVideos;
  std::atomic<double> m_lastAvSyncSnapshotSec{0.0};
  // Image loading.
  ImageLoader m_imageLoader;
  // Video workers, stopped first: opening on the queue's workers, closing on "video-close".
  FilePrefetchCache m_filePrefetch;
  std::unique_ptr<SerialWorker> m_videoCloser;
  std::unique_ptr<VideoOpenQueue> m_videoOpener;
};

// A display capture is dead when it failed or its display is gone.
bool MonitorCaptureIsDead(const ICaptureSource& source);

namespace pexon::composite {
// Seconds between A/V-sync snapshots for a PEXON_AVSYNC_SNAPSHOT_HZ value: 1 when it is unset,
// empty, not a number or not above 0; otherwise 1 / min(rate, 100).
double AvSyncSnapshotInterval(const std::optional<std::string>& rateText);
}  // namespace pexon::composite
