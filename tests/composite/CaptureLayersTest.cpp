// Capture layers in applied scenes over a scripted capture platform and a manual clock: shared
// captures, pause and reuse with the sound routed again, eviction after 30 s, re-resolved windows,
// racing creators, the runtime snapshot and failed initialisation.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "composite/CompositeEngine.h"
#include "composite/ResourceFixture.h"
#include "support/FakeCaptureSource.h"
#include "composite/sources/CaptureLayerSource.h"
#include "platform/video/MediaFrameTypes.h"
#include "video/AudioLink.h"

using pexon::test::HasLineContaining;

namespace {

using namespace std::chrono_literals;

// A capture whose state, target and sound the test controls; it records what was done to it and
// whether the engine lock was held then (probed by a try-lock from another thread).
class ScriptedSource : public pexon::test::FakeCaptureSource {
 public:
  explicit ScriptedSource(CompositeEngine* engine) {
    stateValue = 0;
    width = 64;
    height = 36;
    // Probes the engine lock on each call the fake reports: a scene query runs on a detached
    // thread, and if it has not finished within 5 s the caller is taken to hold the lock
    // exclusively.
    onCall = [this, engine](const std::string&) {
      // The engine's scene queries take the shared lock: one that cannot finish while this call
      // runs means the caller holds the engine lock exclusively.
      auto done = std::make_shared<std::promise<void>>();
      // The promise is shared, so it stays alive for the detached thread even if this call stops
      // waiting after 5 s.
      std::future<void> finished = done->get_future();
      std::thread([engine, done] {
        (void)engine->getActiveSceneState();
        done->set_value();
      }).detach();
      // A query still blocked after 5 s finishes on its own once the lock is released; the thread
      // is never joined.
      if (finished.wait_for(5s) != std::future_status::ready) calledUnderLock = true;
    };
  }

  // Read by hasAudio; the fixture sets it from withSound only when the source is created.
  std::atomic<bool> sound{false};
  std::atomic<bool> calledUnderLock{false};
  // Guards callback, which the engine sets and the test calls from its own thread.
  std::mutex callbackMutex;
  AudioBufferCallback callback;

  bool hasAudio() const override { return sound; }
  void setAudioBufferCallback(AudioBufferCallback cb) override {
    std::lock_guard lock(callbackMutex);
    callback = std::move(cb);
  }
  // Callback only changes through setAudioBufferCallback, so a false result after a true one means
  // the engine installed an empty callback.
  bool HasCallback() {
    std::lock_guard lock(callbackMutex);
    return bool(callback);
  }
};

// What the engine owns: a forwarder to a scripted source that the test keeps, so the test can
// read what happened to a capture after the engine let it go.
class KeptSource : public ICaptureSource {
 public:
  // Every override forwards to t_. The shared pointer lets the ScriptedSource outlive the engine's
  // KeptSource, so counters such as shutdowns can be read after the capture is let go.
  explicit KeptSource(std::shared_ptr<ScriptedSource> target) : t_(std::move(target)) {}
  bool initializeMonitor(IGPUDevice* g, int i, int w, int h) override { return t_->initializeMonitor(g, i, w, h); }
  bool initializeWindow(IGPUDevice* g, const std::string& handle, int w, int h) override {
    return t_->initializeWindow(g, handle, w, h);
  }
  void startCapture() override { t_->startCapture(); }
  void pauseCapture() override { t_->pauseCapture(); }
  void shutdown() override { t_->shutdown(); }
  int state() const override { return t_->state(); }
  int refreshState() override { return t_->refreshState(); }
  cv::Mat getLatestFrame() const override { return t_->getLatestFrame(); }
  bool hasNewFrame() const override { return t_->hasNewFrame(); }
  bool isTargetAlive() const override { return t_->isTargetAlive(); }
  std::uint64_t frameSeq() const override { return t_->frameSeq(); }
  int canvasWidth() const override { return t_->canvasWidth(); }
  int canvasHeight() const override { return t_->canvasHeight(); }
  CaptureTargetKind targetKind() const override { return t_->targetKind(); }
  int captureWidth() const override { return t_->captureWidth(); }
  int captureHeight() const override { return t_->captureHeight(); }
  ContentViewport contentViewport() const override { return t_->contentViewport(); }
  bool hasAudio() const override { return t_->hasAudio(); }
  void setAudioBufferCallback(AudioBufferCallback cb) override { t_->setAudioBufferCallback(std::move(cb)); }

 private:
  std::shared_ptr<ScriptedSource> t_;
};

// An audio link that records the timeline calls the captures make.
class RecordingLink : public pexon::video::AudioLink {
 public:
  // Guards added, removed and pushes, which capture threads and the test both touch.
  std::mutex mutex;
  std::vector<std::pair<uint32_t, pexon::video::AudioRouting>> added;
  std::vector<uint32_t> removed;
  std::vector<std::pair<uint32_t, int>> pushes;  // id, frames
  // Ids start at 7 and rise by one per addSource, so a second routing of the same capture gets a
  // different id (7, then 8).
  uint32_t next = 7;

  // With 2 channels, the 960 interleaved samples a test pushes come out as 480 frames.
  int sampleRate() const override { return 48000; }
  int channels() const override { return 2; }
  std::pair<std::int64_t, std::int64_t> audioOutputLatencyUs() const override { return {0, 0}; }
  std::int64_t audioOutputLatencyFullUs() const override { return 0; }
  pexon::video::OutputFifoProbeSnapshot outputFifoProbeSnapshot() const override { return {}; }
  std::uint32_t addSource(pexon::video::AudioRouting routing) override {
    std::lock_guard lock(mutex);
    added.emplace_back(next, routing);
    return next++;
  }
  void removeSource(std::uint32_t id) override {
    std::lock_guard lock(mutex);
    removed.push_back(id);
  }
  void enableTransportSync(std::uint32_t) override {}
  void beginTransportSegment(std::uint32_t, std::uint32_t, bool) override {}
  void markVideoPrimed(std::uint32_t, std::uint32_t) override {}
  std::uint32_t sourceReadyGeneration(std::uint32_t) const override { return pexon::video::kNoGeneration; }
  std::uint32_t sourcePlayheadGeneration(std::uint32_t) const override { return pexon::video::kNoGeneration; }
  // Only the id and the frame count are kept; timestamps and samples are ignored.
  void pushAudio(std::uint32_t id, pexon::TimeUs<pexon::MediaClockTag>, const float*, int frames, int,
                 std::optional<pexon::TimeUs<pexon::HostClockTag>>, std::uint32_t) override {
    std::lock_guard lock(mutex);
    pushes.emplace_back(id, frames);
  }
  void flushSource(std::uint32_t) override {}
  void markSourceEnded(std::uint32_t) override {}
  void anchorSourceFull(std::uint32_t, pexon::TimeUs<pexon::MediaClockTag>) override {}
  std::optional<std::int64_t> sourcePlayhead(std::uint32_t) const override { return std::nullopt; }
  std::optional<std::int64_t> sourceAudiblePlayhead(std::uint32_t) const override { return std::nullopt; }
  std::int64_t sourceBufferedUs(std::uint32_t) const override { return 0; }
  std::int64_t underfedBlocks(std::uint32_t) const override { return 0; }
  pexon::video::SourceEpochSnapshot sourceEpochSnapshot(std::uint32_t) const override { return {}; }
  pexon::video::SourceFlowSnapshot sourceFlowSnapshot(std::uint32_t) const override { return {}; }
  pexon::video::LiveDriftSnapshot liveDriftSnapshot() const override { return {}; }
  std::int64_t clockGapReanchorCount() const override { return 0; }
  int timelineSampleRate() const override { return 48000; }
  int deepestBacklogFrames() const override { return 0; }
  int ringCapacityFrames() const override { return 0; }
};

class CaptureLayers : public pexon::test::ResourceFixture {
 protected:
  void SetUp() override {
    ResourceFixture::SetUp();
    CompositeEngine::CapturePlatform platform;
    // failInit and withSound are read when each source is made, so changing them affects only
    // captures created afterwards. The fixture keeps the ScriptedSource; the engine gets only the
    // forwarder.
    platform.createSource = [this]() -> std::unique_ptr<ICaptureSource> {
      auto source = std::make_shared<ScriptedSource>(&engine);
      source->initializes = !failInit.load();
      source->sound = withSound.load();
      std::lock_guard lock(mutex);
      created.push_back(source);
      return std::make_unique<KeptSource>(source);
    };
    // Returns a copy of the fixture's monitor list.
    platform.enumerateMonitors = [this] { return monitors; };
    platform.resolveMonitor = [](const std::string& deviceId, const std::string& name,
                                 const std::vector<MonitorInfo>& list) {
      // Uses the real matching rule over the fake monitor list.
      return pexon::capture_platform::MatchMonitor(deviceId, name, list);
    };
    platform.resolveWindow = [this](const std::string& handle, const std::string&,
                                    const std::string&) -> std::optional<std::string> {
      std::lock_guard lock(mutex);
      auto it = windowHandles.find(handle);
      if (it == windowHandles.end()) return handle;
      return it->second;
    };
    // The manual clock: only Advance moves it, and it is read under mutex like every other field
    // that Advance touches.
    platform.now = [this] {
      std::lock_guard lock(mutex);
      return now;
    };
    engine.bindCapturePlatform(std::move(platform));
  }
  void TearDown() override {
    // Unbinds any RecordingLink a test bound, so it does not stay bound after the test.
    pexon::video::BindAudioLink(nullptr);
    ResourceFixture::TearDown();
  }

  // The friendly name joins the device id and the name; for example, Screen("a", "disp-a") gives
  // "Display disp-a", and Screen("c", "", "Display B") gives "Display Display B", as the log lines
  // show.
  static SceneLayer Screen(const std::string& id, const std::string& deviceId, const std::string& name = "") {
    SceneLayer l;
    l.layerId = id;
    l.fileType = "screen";
    l.fileName = "Screen " + id;
    l.monitorDeviceId = deviceId;
    l.monitorGdiName = name;
    l.monitorFriendlyName = "Display " + deviceId + name;
    l.x = 0, l.y = 0, l.width = 64, l.height = 36, l.zIndex = 1;
    return l;
  }
  static SceneLayer Window(const std::string& id, const std::string& handle) {
    // A window layer has an empty monitor device id and is found by its handle, title and process
    // name.
    SceneLayer l = Screen(id, "");
    l.fileType = "window";
    l.windowHandleId = handle;
    l.windowTitle = "Red";
    l.windowProcessName = "xeyes";
    return l;
  }
  void Advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(mutex);
    now += d;
  }
  // A raw pointer, or null when there is no such capture; created keeps the object alive.
  ScriptedSource* Created(size_t i) {
    std::lock_guard lock(mutex);
    return i < created.size() ? created[i].get() : nullptr;
  }
  size_t CreatedCount() {
    std::lock_guard lock(mutex);
    return created.size();
  }
  std::map<std::string, int> Snapshot() {
    std::map<std::string, int> states;
    // Maps each layer id to its capture state in the runtime snapshot.
    for (const auto& s : engine.captureRuntimeSnapshot().captures) states[s.layerId] = s.state;
    return states;
  }

  CompositeEngine engine{CompositeEngine::ImageLoader()};
  std::mutex mutex;
  std::vector<std::shared_ptr<ScriptedSource>> created;
  // The first monitor has the device id disp-a; the second has an empty device id, so tests can
  // only reach it by its name.
  std::vector<MonitorInfo> monitors{{0, "disp-a", "Display A", 1920, 1080, true, std::string("gdi-a"), 1},
                                    {1, "", "Display B", 1280, 720, false, std::string("gdi-b"), 2}};
  std::map<std::string, std::string> windowHandles;
  std::atomic<bool> failInit{false};
  std::atomic<bool> withSound{false};
  // A fixed starting time; only Advance moves it.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
};

TEST_F(CaptureLayers, LayersOfOneDisplayShareOneCaptureKeyedByDeviceIdElseName) {
  ASSERT_EQ(engine.updateAssets(Scene("p", "s1", {Screen("a", "disp-a"), Screen("b", "disp-a"),
                                                   Screen("c", "", "Display B")}),
                                {}),
            0u);
  // Layers a and b share the capture keyed disp-a, and layer c, with no device id, gets one keyed
  // by its name.
  ASSERT_EQ(CreatedCount(), 2u) << "one capture per display";
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Capture source created for monitor 0 (Display disp-a)"));
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Capture source created for monitor 1 (Display Display B)"));
  EXPECT_EQ(Created(0)->starts.load(), 1) << "a used capture starts";
  EXPECT_EQ(Snapshot(), (std::map<std::string, int>{{"a", 2}, {"b", 2}, {"c", 2}}));
  // The probes ran while the engine lock was not held exclusively.
  EXPECT_FALSE(Created(0)->calledUnderLock.load());

  // The keys: the device id, else the name. Both survive eviction time only while used.
  Advance(31s);
  // 31 s have passed, but both captures are still used by the applied scene, so neither is
  // evicted.
  engine.updateCaptureSources();
  EXPECT_FALSE(HasLineContaining(log->Messages(), "Evicting idle capture"));

  // Every layer of the set draws from its capture through a capture layer source.
  for (const AssetLayer& layer : engine.currentLayerSet().layers) {
    EXPECT_NE(dynamic_cast<CaptureLayerSource*>(layer.source.get()), nullptr) << layer.layerId;
    EXPECT_TRUE(layer.reveal) << "a capture without a frame reveals when its first frame comes";
  }

  // An empty scene leaves both captures idle; after 30 s plus 1 ms, each is evicted under its key:
  // disp-a by device id, Display B by name.
  ASSERT_EQ(engine.updateAssets(Scene("p", "s2", {}), {}), 0u);
  Advance(30s + 1ms);
  engine.updateCaptureSources();
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Evicting idle capture: disp-a"));
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Evicting idle capture: Display B"));
}

TEST_F(CaptureLayers, LeavingPausesAndUnroutesReturningReusesAndRoutesAgainEvictionAfterThirtySeconds) {
  auto link = std::make_shared<RecordingLink>();
  pexon::video::BindAudioLink(link);
  withSound = true;

  ASSERT_EQ(engine.updateAssets(Scene("p", "s1", {Screen("a", "disp-a")}), {}), 0u);
  ScriptedSource* capture = Created(0);
  ASSERT_NE(capture, nullptr);
  ASSERT_EQ(link->added.size(), 1u);
  EXPECT_EQ(link->added[0].second, pexon::video::AudioRouting::Record) << "sound to the recording only";
  const uint32_t firstId = link->added[0].first;
  ASSERT_TRUE(capture->HasCallback());
  {
    pexon::video::TimedAudioBuffer buffer;
    // 960 samples over 2 channels make the 480 frames expected under firstId below.
    buffer.samples.assign(960, 0.25f);
    buffer.channels = 2;
    // The callback is called under callbackMutex, so the engine cannot replace it mid-call.
    std::lock_guard lock(capture->callbackMutex);
    capture->callback(std::move(buffer));
  }
  ASSERT_EQ(link->pushes.size(), 1u);
  EXPECT_EQ(link->pushes[0], (std::pair<uint32_t, int>{firstId, 480}));

  // Leaving the slide pauses the capture, removes its sound source and installs an empty callback.
  ASSERT_EQ(engine.updateAssets(Scene("p", "s2", {}), {}), 0u);
  EXPECT_EQ(capture->pauses.load(), 1);
  EXPECT_EQ(capture->stateValue.load(), 1);
  EXPECT_EQ(link->removed, std::vector<uint32_t>{firstId});
  EXPECT_FALSE(capture->HasCallback());
  EXPECT_FALSE(capture->calledUnderLock.load());

  // 29 s is under the eviction time, so the paused capture is still there for the next slide to
  // reuse.
  Advance(29s);
  engine.updateCaptureSources();
  ASSERT_EQ(engine.updateAssets(Scene("p", "s3", {Screen("x", "disp-a")}), {}), 0u);
  EXPECT_EQ(CreatedCount(), 1u) << "the paused capture is reused";
  EXPECT_EQ(capture->starts.load(), 2);
  ASSERT_EQ(link->added.size(), 2u);
  EXPECT_NE(link->added[1].first, firstId) << "routed again under a new id";
  EXPECT_TRUE(capture->HasCallback());

  // Idle from the next scene on: exactly 30 s stays, just over goes.
  ASSERT_EQ(engine.updateAssets(Scene("p", "s4", {}), {}), 0u);
  // Exactly 30 s of idleness is not yet past the limit.
  Advance(30s);
  engine.updateCaptureSources();
  EXPECT_FALSE(HasLineContaining(log->Messages(), "Evicting idle capture"));
  EXPECT_EQ(capture->shutdowns.load(), 0);
  Advance(1ms);
  engine.updateCaptureSources();
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Evicting idle capture: disp-a"));
  EXPECT_EQ(capture->shutdowns.load(), 1);
  EXPECT_FALSE(capture->calledUnderLock.load());
}

TEST_F(CaptureLayers, AnIdleCaptureHeldElsewhereIsNotEvicted) {
  // The test keeps its own shared pointer, so the capture is idle in every scene yet still held.
  std::shared_ptr<ICaptureSource> held = engine.getOrCreateMonitorCapture("disp-a", "", "A", 0);
  ASSERT_TRUE(held);
  Advance(31s);
  engine.updateCaptureSources();
  EXPECT_FALSE(HasLineContaining(log->Messages(), "Evicting idle capture"));
  held.reset();
  // Once the test's reference is dropped, the next update evicts the capture without the clock
  // moving.
  engine.updateCaptureSources();
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Evicting idle capture: disp-a"));
}

TEST_F(CaptureLayers, UpdatesCountAChangeOnlyWhenCapturesMove) {
  ASSERT_EQ(engine.updateAssets(Scene("p", "s1", {Screen("a", "disp-a")}), {}), 0u);
  engine.updateCaptureSources();
  // The first update above has already settled the new capture, so a second update with nothing
  // changed is the baseline.
  const uint64_t before = engine.changeCounter();
  engine.updateCaptureSources();
  EXPECT_EQ(engine.changeCounter(), before) << "nothing moved";
  // The capture's state changes behind the engine's back; the next update notices and counts one
  // change.
  Created(0)->stateValue = 3;
  engine.updateCaptureSources();
  EXPECT_EQ(engine.changeCounter(), before + 1) << "a state change needs a new frame";
}

TEST_F(CaptureLayers, AClosedWindowIsResolvedToItsNewHandle) {
  ASSERT_EQ(engine.updateAssets(Scene("p", "s1", {Window("w", "100")}), {}), 0u);
  ASSERT_EQ(CreatedCount(), 1u);
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Capture source created for window 'Red' (100)"));
  // The capture's target reports itself dead, and handle 100 now resolves to 205.
  Created(0)->alive = false;
  {
    std::lock_guard lock(mutex);
    windowHandles["100"] = "205";
  }
  // Reapplying the same slide retires the dead capture, shuts it down and creates a new one on the
  // re-resolved handle.
  ASSERT_EQ(engine.updateAssets(Scene("p", "s1", {Window("w", "100")}), {}), 0u);
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Window capture target dead, removing: Red"));
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Re-resolved window 'Red' (xeyes) -> new handle 205"));
  ASSERT_EQ(CreatedCount(), 2u);
  EXPECT_EQ(Created(1)->window, "205");
  EXPECT_EQ(Created(0)->shutdowns.load(), 1);
  EXPECT_EQ(Snapshot(), (std::map<std::string, int>{{"w", 2}}));
}

TEST_F(CaptureLayers, TheFirstOfTwoAdoptersKeepsTheCaptureTheSecondShutsDown) {
  auto first = std::make_shared<ScriptedSource>(&engine);
  auto second = std::make_shared<ScriptedSource>(&engine);
  std::shared_ptr<ICaptureSource> kept[2];
  // The threads run one after the other, so the first adopter always wins. The second gets the
  // first capture back, and its own source is shut down outside the engine lock.
  std::thread a([&] { kept[0] = engine.adoptCapture("disp-a", first); });
  a.join();
  std::thread b([&] { kept[1] = engine.adoptCapture("disp-a", second); });
  b.join();
  EXPECT_EQ(kept[0], first);
  EXPECT_EQ(kept[1], first);
  EXPECT_EQ(first->shutdowns.load(), 0);
  EXPECT_EQ(second->shutdowns.load(), 1);
  EXPECT_FALSE(second->calledUnderLock.load());
}

TEST_F(CaptureLayers, AMissingDisplayOrAFailedInitialisationLeavesThePlaceholder) {
  ASSERT_EQ(engine.updateAssets(Scene("p", "s1", {Screen("a", "disp-a")}), {}), 0u);
  // Set after s1, so only the captures created from now on fail to initialise.
  failInit = true;
  // disp-missing matches no monitor, and Display B is found but its capture fails to initialise;
  // both layers end in state 3.
  ASSERT_EQ(engine.updateAssets(Scene("p", "s2", {Screen("m", "disp-missing"), Screen("b", "", "Display B")}), {}),
            0u);
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Screen layer 'Screen m': monitor not found (device='disp-missing', gdi='')"));
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Failed to initialize capture source for monitor 1"));
  EXPECT_EQ(Snapshot(), (std::map<std::string, int>{{"b", 3}, {"m", 3}}));
  const auto layers = engine.currentLayerSet().layers;
  ASSERT_EQ(layers.size(), 2u) << "layers without a capture stay in the set";
  // Neither layer has a capture whose first frame could come, so neither waits to reveal.
  for (const AssetLayer& layer : layers) EXPECT_FALSE(layer.reveal) << "nothing to wait for";

}

TEST_F(CaptureLayers, ALayerWhoseCaptureWasEvictedReportsStateThree) {
  ASSERT_EQ(engine.updateAssets(Scene("p", "s1", {Screen("a", "disp-a")}), {}), 0u);
  // The lookup shuts down the dead capture and creates a new one, but the applied layer still
  // points at the old one, so it reports state 3.
  Created(0)->alive = false;  // dead display: the next lookup retires it
  std::shared_ptr<ICaptureSource> replaced = engine.getOrCreateMonitorCapture("disp-a", "", "A", 0);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(Created(0)->shutdowns.load(), 1);
  EXPECT_EQ(Snapshot(), (std::map<std::string, int>{{"a", 3}})) << "the layer's capture is gone";
}

}  // namespace
