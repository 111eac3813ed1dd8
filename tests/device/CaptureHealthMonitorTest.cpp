#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "device/CaptureHealthMonitor.h"
#include "device/CaptureSource.h"
#include "device/FakeWaitClock.h"

using namespace std::chrono_literals;

namespace {

// A source that only counts its health checks; the interface's defaults stay as they are.
class CountingSource : public ICaptureSource {
 public:
  bool initializeMonitor(IGPUDevice*, int, int, int) override { return false; }
  bool initializeWindow(IGPUDevice*, const std::string&, int, int) override { return false; }
  void startCapture() override {}
  void pauseCapture() override {}
  void shutdown() override {}
  int state() const override { return static_cast<int>(CaptureState::kStopped); }
  int refreshState() override {
    ++refreshes;
    return state();
  }
  cv::Mat getLatestFrame() const override { return {}; }
  bool hasNewFrame() const override { return false; }
  bool isTargetAlive() const override { return false; }
  std::uint64_t frameSeq() const override { return 0; }
  int canvasWidth() const override { return 0; }
  int canvasHeight() const override { return 0; }
  CaptureTargetKind targetKind() const override { return CaptureTargetKind::kWindow; }
  int captureWidth() const override { return 0; }
  int captureHeight() const override { return 0; }
  ContentViewport contentViewport() const override { return {}; }

  std::atomic<int> refreshes{0};
};

}  // namespace

TEST(CaptureSourceDefaults, GpuTexturesNoSoundAndTheCallbackIgnored) {
  CountingSource source;
  EXPECT_EQ(source.pictureMemory(), static_cast<int>(CapturePictureMemory::kGpuTextures));
  EXPECT_FALSE(source.hasAudio());
  source.setAudioBufferCallback({});
  EXPECT_FALSE(source.hasAudio());
  EXPECT_EQ(source.contentViewport(), ContentViewport{});

  const std::pair<WindowPlacement, const char*> placements[] = {
      {WindowPlacement::kCurrent, "current"},   {WindowPlacement::kFullscreen, "fullscreen"},
      {WindowPlacement::kDesktop, "desktop"},   {WindowPlacement::kMinimized, "minimized"},
      {static_cast<WindowPlacement>(4), "current"}};
  for (const auto& [placement, word] : placements) EXPECT_STREQ(WindowPlacementName(placement), word);
}

TEST(CaptureHealthMonitorTest, RejectsAMissingProviderOrABadInterval) {
  auto provider = [] { return std::vector<std::shared_ptr<ICaptureSource>>{}; };
  const struct {
    CaptureHealthMonitor::SourceProvider provider;
    std::chrono::milliseconds interval;
    const char* message;
  } cases[] = {{nullptr, 1000ms, "CaptureHealthMonitor requires a source provider"},
               {provider, 0ms, "CaptureHealthMonitor poll interval must be positive"},
               {provider, -5ms, "CaptureHealthMonitor poll interval must be positive"}};
  for (const auto& c : cases) {
    try {
      CaptureHealthMonitor monitor(c.provider, c.interval);
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(CaptureHealthMonitorTest, RefreshesEveryLiveSourceOncePerInterval) {
  FakeWaitClock clock;
  auto first = std::make_shared<CountingSource>();
  auto second = std::make_shared<CountingSource>();
  std::atomic<int> asked{0};
  CaptureHealthMonitor monitor(
      [&] {
        ++asked;
        return std::vector<std::shared_ptr<ICaptureSource>>{first, nullptr, second};
      },
      1000ms, clock);
  monitor.stop();  // before start: nothing to do
  monitor.start();
  monitor.start();  // running already: no second thread
  ASSERT_TRUE(clock.AwaitWaits(1));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(first->refreshes, 1);
  EXPECT_EQ(second->refreshes, 1);

  clock.Advance(999ms);
  ASSERT_TRUE(clock.AwaitWaits(2));
  EXPECT_EQ(asked, 1) << "not before the interval is over";
  clock.Advance(1ms);
  ASSERT_TRUE(clock.AwaitWaits(3));
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(first->refreshes, 2);
  EXPECT_EQ(clock.Requested(), (std::vector<std::chrono::milliseconds>{1000ms, 1ms, 1000ms}));

  monitor.stop();
  EXPECT_EQ(asked, 2);
  monitor.start();  // a stopped monitor starts again
  ASSERT_TRUE(clock.AwaitWaits(4));
  EXPECT_EQ(asked, 3);
}
