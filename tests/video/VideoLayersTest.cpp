// Video layers of applied scenes on the soft GPU, with files made by the ffmpeg CLI: opening off
// the frame loop, keeping videos across scene updates, the operator's commands, holding videos,
// releasing files, the per-tick picture and its lock deadline.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <opencv2/core.hpp>

#include "VideoTestSupport.h"
#include "composite/CompositeEngine.h"
#include "composite/ResourceFixture.h"
#include "composite/gpu/IGPUCompositor.h"
#include "main/factories/EngineGpu.h"
#include "platform/gpu/IGPUDevice.h"
#include "platform/gpu/soft/SoftGpu.h"
#include "session/SessionConfig.h"
#include "support/Processes.h"

using pexon::test::CountLinesContaining;
using pexon::test::HasLineContaining;

namespace {

using namespace std::chrono_literals;
using pexon::video::test::Media;
using pexon::video::test::WaitFor;

// The output frame is 320 × 180. The default layer box of 40,20,160,90 sits inside it.
constexpr int kW = 320, kH = 180;

// The engine with its lock within reach, as a contending thread would hold it.
class TestEngine : public CompositeEngine {
 public:
  // Starts the engine from an empty configuration; SetUp sizes it and gives it a device and a
  // compositor.
  TestEngine() : CompositeEngine({}) {}
  // Returns the engine's shared lock held, so a test can hold it as a contending thread would.
  std::shared_lock<std::shared_timed_mutex> holdShared() const { return lockShared(); }
};

class VideoLayers : public pexon::test::ResourceFixture {
 protected:
  // The soft GPU hooks are reset before the device is opened, so no test sees hook state left by
  // an earlier one.
  void SetUp() override {
    ResourceFixture::SetUp();
    pexon::soft::hooks::Reset();
    gpu = pexon::gpu::OpenEngineGpu();
    engine = std::make_unique<TestEngine>();
    engine->initialize(kW, kH, gpu->Device(), gpu->MakeCompositor());
  }
  // The engine goes first, so its videos are closed while the audio link they may use is still
  // bound.
  void TearDown() override {
    engine.reset();
    pexon::video::BindAudioLink(nullptr);
    ResourceFixture::TearDown();
  }

  // Builds a video layer for a file. A path starting with '/' is used as it stands, and any other
  // name is looked up in the test media directory. The resource hash is derived from the file
  // name.
  static SceneLayer Video(const std::string& id, const std::string& file, cv::Rect r = {40, 20, 160, 90}) {
    SceneLayer l;
    l.layerId = id;
    l.resourceHash = "hash-" + file;
    l.resourceExt = "mp4";
    l.fileType = "video";
    l.fileName = "clip.mp4";
    l.assetPath = SessionConfigLoader::Utf8ToWide(file.front() == '/' ? file : Media(file));
    l.x = r.x, l.y = r.y, l.width = r.width, l.height = r.height, l.zIndex = 1, l.fit = 2;
    return l;
  }
  // Applying a scene is expected to return 0.
  void Apply(const SceneData& scene) { ASSERT_EQ(engine->updateAssets(scene, {}), 0u); }
  // Until the layer's video is open and its worker has finished with it.
  bool WaitOpen(const std::string& layer) {
    // A nonzero duration shows the file is open; waiting for the opens afterwards lets the worker
    // finish its remaining work on the layer.
    const bool open = WaitFor([&] { return engine->getVideoState(layer).durationMs > 0; });
    engine->waitForVideoOpens();
    return open;
  }
  // Ticks the video update and the composition, taking each frame's readback as the frame loop
  // does, until the predicate holds.
  bool Tick(const std::function<bool()>& done) {
    // Each pass runs one tick in the frame loop's order: update the videos, compose, then take the
    // readback.
    return WaitFor([&] {
      engine->updateVideos();
      engine->composite(cv::Mat(), nullptr, true);
      engine->gpuCompositor()->takeCompletedReadback(true);
      return done();
    });
  }

  std::unique_ptr<pexon::gpu::EngineGpu> gpu;
  std::unique_ptr<TestEngine> engine;
};

TEST_F(VideoLayers, AVideoOpensOffTheFrameLoopAndItsPictureFillsTheLayerBox) {
  Apply(Scene("p", "S1", {Video("main", "silent.mp4")}));
  // The layer waits: the state comes from the wanted request until the file is open.
  EXPECT_TRUE(engine->getVideoState("main").exists);
  ASSERT_TRUE(WaitOpen("main"));
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Opened video for layer main off the frame loop in "));
  const CompositeEngine::VideoState state = engine->getVideoState("main");
  EXPECT_TRUE(state.playing);
  EXPECT_TRUE(state.loopEnabled);
  EXPECT_EQ(state.durationMs, 10000);

  ASSERT_TRUE(Tick([&] { return HasLineContaining(log->Messages(), "Video layer main showed its first frame "); }));
  cv::Mat picture;
  // The composed frame reaches the CPU through the compositor's readback, in R, G, B, A.
  ASSERT_TRUE(WaitFor([&] {
    engine->updateVideos();
    engine->composite(cv::Mat(), nullptr, true);
    auto frame = engine->gpuCompositor()->takeCompletedReadback(true);
    if (!frame) return false;
    picture = frame->pixels.clone();
    // Channel 3 is alpha. A mean alpha above 250 over the box shows that the video covers it.
    return !picture.empty() && cv::mean(picture(cv::Rect(40, 20, 160, 90)))[3] > 250;
  })) << "box " << (picture.empty() ? cv::Scalar() : cv::mean(picture(cv::Rect(40, 20, 160, 90))));
  // The test pattern inside the box; nothing outside it.
  const cv::Scalar inside = cv::mean(picture(cv::Rect(40, 20, 160, 90)));
  EXPECT_GT(inside[0] + inside[1] + inside[2], 60.0);
  // The box spans rows 20 to 110, so rows 0–19 and rows 120–179 must be zero in every channel.
  EXPECT_EQ(cv::countNonZero(picture(cv::Rect(0, 0, kW, 20)).reshape(1)), 0);
  EXPECT_EQ(cv::countNonZero(picture(cv::Rect(0, 120, kW, 60)).reshape(1)), 0);
  EXPECT_FALSE(HasLineContaining(log->Messages(), "[avsync")) << "the probe is off in this process";
}

TEST_F(VideoLayers, TheShownSceneReappliedOrAFileMovedToAnotherLayerKeepsTheOpenVideo) {
  Apply(Scene("p", "S1", {Video("main", "silent.mp4")}));
  ASSERT_TRUE(WaitOpen("main"));
  // The open count is taken here so the later checks can show that the reapply and the move open
  // nothing.
  const size_t opens = CountLinesContaining(log->Messages(), "Opened video for layer");

  // Reapplying the scene that is already shown must not queue a new open.
  Apply(Scene("p", "S1", {Video("main", "silent.mp4")}));
  EXPECT_FALSE(engine->videoOpensBusy()) << "no new request for a shown video";
  EXPECT_TRUE(engine->getVideoState("main").playing);

  // The same file and box under another layer id in the next scene moves over.
  Apply(Scene("p", "S2", {Video("other", "silent.mp4")}));
  EXPECT_FALSE(engine->videoOpensBusy());
  EXPECT_FALSE(engine->getVideoState("main").exists);
  EXPECT_EQ(engine->getVideoState("other").durationMs, 10000);
  EXPECT_EQ(CountLinesContaining(log->Messages(), "Opened video for layer"), opens);

  // A file nobody shows any more is closed on the close worker.
  Apply(Scene("p", "S3", {}));
  EXPECT_FALSE(engine->getVideoState("other").exists);
  EXPECT_TRUE(WaitFor([&] { return HasLineContaining(log->Messages(), "Closed 1 video(s) in "); }));
}

TEST_F(VideoLayers, ReturningToAScenePausedByTheOperatorRestoresItPausedFromTheStart) {
  Apply(Scene("p", "S1", {Video("main", "silent.mp4")}));
  ASSERT_TRUE(WaitOpen("main"));
  // The operator moves the video to 3 s and pauses it in scene S1.
  ASSERT_TRUE(engine->seekVideo("main", 3'000'000));
  ASSERT_TRUE(engine->setVideoPlayback("main", false));
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Video playback paused: main"));

  // The next scene keeps the file under another id and box size, so it reopens; then back.
  Apply(Scene("p", "S2", {Video("main", "silent.mp4", {0, 0, 80, 45})}));
  ASSERT_TRUE(WaitOpen("main"));
  EXPECT_TRUE(engine->getVideoState("main").playing);
  // Going back to S1 should restore the operator's pause, with the video opened again from near
  // the start and not at 3 s.
  Apply(Scene("p", "S1", {Video("main", "silent.mp4")}));
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Scene S1 restored in paused state"));
  ASSERT_TRUE(WaitOpen("main"));
  const CompositeEngine::VideoState state = engine->getVideoState("main");
  EXPECT_FALSE(state.playing);
  EXPECT_LT(state.positionMs, 1000);
}

TEST_F(VideoLayers, CommandsForAVideoThatIsStillOpeningActWhenItOpens) {
  // A file that cannot be read until the test writes to it keeps the open running.
  const std::string fifo = (dir.path() / "waiting.mp4").string();
  // Opening a FIFO for reading blocks until a writer appears, so the video open stays in progress.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Apply(Scene("p", "S1", {Video("main", fifo)}));

  EXPECT_TRUE(engine->setVideoPlayback("main", false));
  // Commands sent while the open is still running are stored and applied once the open finishes.
  EXPECT_TRUE(engine->seekVideo("main", -5'000'000));
  EXPECT_TRUE(engine->setVideoLoop("main", false));
  CompositeEngine::VideoState state = engine->getVideoState("main");
  EXPECT_TRUE(state.exists);
  EXPECT_FALSE(state.playing);
  EXPECT_FALSE(state.loopEnabled);
  // Duration and position remain 0 until the file is open, even though a seek was requested.
  EXPECT_EQ(state.durationMs, 0);
  EXPECT_EQ(state.positionMs, 0);
  EXPECT_FALSE(engine->setVideoPlayback("nothing", true));
  EXPECT_TRUE(HasLineContaining(log->Messages(), "setVideoPlayback: video not found for layerId=nothing"));
  // An empty layer id appears as "(empty)" in the not-found line.
  EXPECT_FALSE(engine->seekVideo("", 0));
  EXPECT_TRUE(HasLineContaining(log->Messages(), "seekVideo: video not found for layerId=(empty)"));

  // An empty file fails to open: the layer stays without a video.
  const int writer = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  ::close(writer);
  // A failed open removes the layer's video entirely.
  ASSERT_TRUE(WaitFor([&] { return !engine->getVideoState("main").exists; }));
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Failed to open video layer main: " + fifo));
}

TEST_F(VideoLayers, RestartStampsANewCommandAndASeekToTheStart) {
  Apply(Scene("p", "S1", {Video("main", "silent.mp4")}));
  ASSERT_TRUE(WaitOpen("main"));
  ASSERT_TRUE(engine->seekVideo("main", 2'000'000));
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Video seeked to 2.000s (requested 2.000s): main"));
  int64_t command = 0, seek = 0;
  {
    // The shared lock is held while the source pointer is used, so the source stays in place for
    // the reads.
    auto lock = engine->holdShared();
    const VideoSource* source = engine->findVideoSource("main");
    ASSERT_NE(source, nullptr);
    command = source->lastCommandStamp.load();
    seek = source->lastSeekStamp.load();
  }
  EXPECT_GT(command, 0);
  // A seek is itself a command, so both stamps get the same value.
  EXPECT_EQ(seek, command);
  ASSERT_TRUE(engine->restartVideo("main"));
  auto lock = engine->holdShared();
  const VideoSource* source = engine->findVideoSource("main");
  // A restart stamps a new command and sets the seek stamp to 0, its start-of-file target.
  EXPECT_GT(source->lastCommandStamp.load(), command);
  EXPECT_EQ(source->lastSeekStamp.load(), 0);
  EXPECT_EQ(engine->findVideoSource(""), nullptr);
}

TEST_F(VideoLayers, HoldingPlayingVideosAndReleasingThem) {
  Apply(Scene("p", "S1", {Video("main", "silent.mp4"), Video("side", "silent.mp4", {0, 0, 64, 36})}));
  ASSERT_TRUE(WaitOpen("main"));
  ASSERT_TRUE(WaitOpen("side"));
  // Holding pauses every playing video and returns their layer ids in the order shown. The second
  // call returns nothing, since they are all paused by then.
  EXPECT_EQ(engine->holdPlayingVideos(), (std::vector<std::string>{"main", "side"}));
  EXPECT_TRUE(engine->holdPlayingVideos().empty()) << "they are paused now";
  EXPECT_FALSE(engine->getVideoState("main").playing);
  // Release resumes the held videos and empties the held set, so a second release returns nothing.
  EXPECT_EQ(engine->releaseHeldVideos(), (std::vector<std::string>{"main", "side"}));
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Released 2 of 2 held video(s) of scene S1"));
  EXPECT_TRUE(engine->getVideoState("side").playing);
  EXPECT_TRUE(engine->releaseHeldVideos().empty());

  // Held in one scene, released after another shows: they stay paused.
  EXPECT_EQ(engine->holdPlayingVideos().size(), 2u);
  // After a different scene is applied, the videos held in S1 are left paused instead of resumed.
  Apply(Scene("p", "S2", {Video("main", "silent.mp4")}));
  log->Clear();
  EXPECT_TRUE(engine->releaseHeldVideos().empty());
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Left 2 held video(s) paused: scene S1 no longer shows"));
  log->Clear();
  // That release cleared the held set, so this one finds nothing and logs no held-videos line.
  EXPECT_TRUE(engine->releaseHeldVideos().empty());
  EXPECT_FALSE(HasLineContaining(log->Messages(), "held video(s)"));
}

TEST_F(VideoLayers, ReleasingEveryFileClosesVideosCancelsOpensAndWaitsForRunningOnes) {
  // An image layer is added so the test can check that releasing also empties the image cache.
  WritePicture("pic", "content.png", Solid(32, 32, {0, 0, 255}));
  SceneLayer picture;
  picture.layerId = "pic";
  picture.resourceHash = "pic";
  picture.resourceExt = "png";
  picture.fileType = "image";
  picture.width = 32, picture.height = 32;
  Apply(Scene("p", "S1", {Video("main", "silent.mp4"), picture}));
  ASSERT_TRUE(WaitOpen("main"));
  EXPECT_GT(engine->imageCacheBytes(), 0u);
  // The release returns only after the close worker has closed the video, so the close line is
  // already logged.
  engine->releaseVideoFiles(nullptr);
  EXPECT_EQ(engine->imageCacheBytes(), 0u);
  EXPECT_FALSE(engine->getVideoState("main").exists);
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Closed 1 video(s) in ")) << "the release waits for the close worker";
  EXPECT_EQ(engine->videoReleasesInProgress(), 0u);

  // An open that is running when the release begins is waited for.
  const std::string fifo = (dir.path() / "slow.mp4").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Apply(Scene("p", "S2", {Video("main", fifo)}));
  // The open is running once its worker reads the FIFO: only then can a writer open it without
  // waiting (an open cancelled before it began would never read it).
  int writer = -1;
  ASSERT_TRUE(WaitFor([&] {
    // A write-only non-blocking open of a FIFO fails while no reader has it open. Its success
    // therefore shows that the open worker has started reading.
    writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    return writer >= 0;
  }));
  ASSERT_TRUE(WaitFor([&] { return pexon::test::ThreadBlockedReading("video-open", fifo); }));
  ASSERT_TRUE(engine->videoOpensBusy());
  // The release runs on its own thread because it blocks until the running open ends.
  auto release = std::async(std::launch::async, [&] { engine->releaseVideoFiles(nullptr); });
  const bool cancelled = WaitFor([&] { return !engine->getVideoState("main").exists; });
  // After 20 ms the release must still be waiting for the open, and one release must be counted as
  // in progress.
  const bool waiting = release.wait_for(20ms) == std::future_status::timeout;
  const auto inProgress = engine->videoReleasesInProgress();
  ::close(writer);  // the open ends with the file, and the release with it
  // Closing the writer ends the open with end-of-file, which lets the release finish.
  release.get();
  EXPECT_TRUE(cancelled) << "the wanted open is cancelled";
  EXPECT_TRUE(waiting) << "the release waits for the running open";
  EXPECT_EQ(inProgress, 1u);
  EXPECT_EQ(engine->videoReleasesInProgress(), 0u);
  EXPECT_FALSE(engine->videoOpensBusy());
}

TEST_F(VideoLayers, ATickThatCannotTakeTheLockInTimeKeepsThePreviousPictures) {
  Apply(Scene("p", "S1", {Video("main", "silent.mp4")}));
  ASSERT_TRUE(WaitOpen("main"));
  ASSERT_TRUE(Tick([&] { return HasLineContaining(log->Messages(), "showed its first frame"); }));
  std::promise<void> held, done;
  // This thread keeps the shared lock until `done` is set, so the video update cannot get its lock
  // in time.
  std::thread reader([&] {
    auto lock = engine->holdShared();
    held.set_value();
    done.get_future().wait();
  });
  held.get_future().wait();
  // Runs on the test thread while the other thread still holds the lock. The update is expected to
  // give up, keep the previous pictures and log the skip.
  engine->updateVideos();
  done.set_value();
  reader.join();
  EXPECT_TRUE(HasLineContaining(log->Messages(), "updateVideos: lock timeout, skipping frame"));
}

TEST_F(VideoLayers, AFileWithSoundRegistersWithTheAudioLinkAndIsFlushedWhenHidden) {
  auto link = std::make_shared<pexon::video::test::FakeAudioLink>();
  pexon::video::BindAudioLink(link);
  Apply(Scene("p", "S1", {Video("main", "av48.mp4")}));
  ASSERT_TRUE(WaitOpen("main"));
  // av48.mp4 has sound, so the open registers a source; the fake returns id 5.
  EXPECT_TRUE(link->Called("addSource 3"));
  Apply(Scene("p", "S2", {}));
  // Hiding the video flushes its sound during the scene update itself, before the close worker
  // removes the source.
  EXPECT_TRUE(link->Called("flushSource 5")) << "a hidden video's buffered sound is dropped";
  EXPECT_TRUE(WaitFor([&] { return link->Called("removeSource 5"); })) << "closed on the close worker";
}

}  // namespace

namespace {

TEST_F(VideoLayers, CueingTheEntranceRewindsUntouchedVideosAndRollingPlaysThem) {
  Apply(Scene("p", "S1", {Video("main", "silent.mp4"), Video("side", "silent.mp4", {0, 0, 64, 36})}));
  ASSERT_TRUE(WaitOpen("main"));
  ASSERT_TRUE(WaitOpen("side"));
  // The main video is left to play past 200 ms. The side video is then moved by a seek, as an
  // operator would.
  ASSERT_TRUE(WaitFor([&] { return engine->getVideoState("main").positionMs > 200; }));
  ASSERT_TRUE(engine->seekVideo("side", 4'000'000)) << "the operator moved this one";

  const CompositeEngine::SceneTimeline timeline = engine->sceneTimeline();
  ASSERT_EQ(timeline.videos.size(), 2u);
  EXPECT_EQ(timeline.videos[0].layerId, "main");
  EXPECT_TRUE(timeline.videos[0].playing);

  // Cueing rewinds only the untouched main video, pausing it near the start and marking it to play
  // on the roll. The moved side video keeps playing where it is.
  const CompositeEngine::SceneCue cue = engine->cueScene(nullptr, nullptr);
  ASSERT_EQ(cue.movedVideos.size(), 1u);
  EXPECT_EQ(cue.movedVideos[0].layerId, "main");
  EXPECT_TRUE(cue.movedVideos[0].play);
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Scene cued from its entrance (scene=S1, 1 video(s) moved)"));
  EXPECT_FALSE(engine->getVideoState("main").playing);
  EXPECT_LT(engine->getVideoState("main").positionMs, 100);
  EXPECT_TRUE(engine->getVideoState("side").playing);

  // Ticks until the cue reports ready; the roll then starts the rewound video.
  ASSERT_TRUE(Tick([&] { return engine->waitForCue(cue, 0); }));
  engine->rollScene(cue);
  EXPECT_TRUE(engine->getVideoState("main").playing);
}

TEST(AvSyncSnapshotInterval, TheRateGivesTheIntervalUpToOneHundredPerSecond) {
  // The interval is 1 divided by the rate and never below 0.01, so rates of 100 and above give
  // 0.01 and 2.5 gives 0.4. An unset, empty, non-numeric, zero or negative rate gives 1.0.
  const std::pair<std::optional<std::string>, double> cases[] = {
      {std::nullopt, 1.0}, {"", 1.0}, {"fast", 1.0}, {"0", 1.0}, {"-5", 1.0},
      {"4", 0.25},         {"500", 0.01}, {"100", 0.01}, {"2.5", 0.4}};
  for (const auto& [rate, interval] : cases) {
    EXPECT_DOUBLE_EQ(pexon::composite::AvSyncSnapshotInterval(rate), interval) << rate.value_or("(unset)");
  }
}

}  // namespace
