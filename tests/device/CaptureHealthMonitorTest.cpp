/*
 * Checks the defaults an ICaptureSource gives when a source leaves them alone, the window
 * placement names, and CaptureHealthMonitor. The monitor asks its provider for sources once per
 * interval and refreshes each one. The FakeWaitClock lets the tests see every wait the monitor
 * begins and move time by hand.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "device/CaptureHealthMonitor.h"
#include "device/CaptureSource.h"
#include "device/FakeWaitClock.h"
#include "support/FakeCaptureSource.h"

using namespace std::chrono_literals;
using pexon::test::FakeCaptureSource;

namespace {

// A stopped window source that only counts its health checks; the interface's defaults stay as
// they are.
std::shared_ptr<FakeCaptureSource> CountingSource() {
  auto source = std::make_shared<FakeCaptureSource>();
  source->initializes = false;
  source->stateValue = static_cast<int>(CaptureState::kStopped);
  source->alive = false;
  source->kind = CaptureTargetKind::kWindow;
  return source;
}

}  // namespace

TEST(CaptureSourceDefaults, GpuTexturesNoSoundAndTheCallbackIgnored) {
  const auto source = CountingSource();
  EXPECT_EQ(source->pictureMemory(), static_cast<int>(CapturePictureMemory::kGpuTextures));
  EXPECT_FALSE(source->hasAudio());
  source->setAudioBufferCallback({});
  EXPECT_FALSE(source->hasAudio());
  EXPECT_EQ(source->contentViewport(), ContentViewport{});

  // An unknown placement value such as 4 prints as current.
  const std::pair<WindowPlacement, const char*> placements[] = {
      {WindowPlacement::kCurrent, "current"},   {WindowPlacement::kFullscreen, "fullscreen"},
      {WindowPlacement::kDesktop, "desktop"},   {WindowPlacement::kMinimized, "minimized"},
      {static_cast<WindowPlacement>(4), "current"}};
  for (const auto& [placement, word] : placements) EXPECT_STREQ(WindowPlacementName(placement), word);
}

TEST(CaptureHealthMonitorTest, RejectsAMissingProviderOrABadInterval) {
  auto provider = [] { return std::vector<std::shared_ptr<ICaptureSource>>{}; };
  // A null provider, and an interval of zero or below, each throw invalid_argument with their own
  // message.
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
  auto first = CountingSource();
  auto second = CountingSource();
  std::atomic<int> asked{0};
  CaptureHealthMonitor monitor(
      [&] {
        ++asked;
        // The null entry between the two sources must not stop the second from being refreshed.
        return std::vector<std::shared_ptr<ICaptureSource>>{first, nullptr, second};
      },
      1000ms, clock);
  monitor.stop();  // before start: nothing to do
  monitor.start();
  monitor.start();  // running already: no second thread
  // The first poll runs right at start, before the first wait.
  ASSERT_TRUE(clock.AwaitWaits(1));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(first->refreshes, 1);
  EXPECT_EQ(second->refreshes, 1);

  // After 999 ms the monitor waits again for the remaining 1 ms instead of polling, which is why
  // Requested shows 1000, 1, 1000.
  clock.Advance(999ms);
  ASSERT_TRUE(clock.AwaitWaits(2));
  EXPECT_EQ(asked, 1) << "not before the interval is over";
  clock.Advance(1ms);
  ASSERT_TRUE(clock.AwaitWaits(3));
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(first->refreshes, 2);
  EXPECT_EQ(clock.Requested(), (std::vector<std::chrono::milliseconds>{1000ms, 1ms, 1000ms}));

  // Stopping does not poll again.
  monitor.stop();
  EXPECT_EQ(asked, 2);
  monitor.start();  // a stopped monitor starts again
  // A restarted monitor polls at once, before its next wait.
  ASSERT_TRUE(clock.AwaitWaits(4));
  EXPECT_EQ(asked, 3);
}
