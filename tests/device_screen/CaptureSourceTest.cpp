// The screen and window capture source over a scripted screen server: stream sizes and the
// content viewport, initialization, the picture slots and textures, window polling, the end of a
// stream, sound intake, enumeration with desktops, resolving, and source pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <opencv2/core.hpp>

#include "support/LogCapture.h"
#include "device/screen/SCKCaptureSource.h"
#include "device/screen/SourcePictures.h"
#include "device_screen/ScriptedScreenServer.h"
#include "platform/gpu/MetalDevice.h"
#include "platform/video/MediaFrameTypes.h"
#include "support/Wait.h"

using pexon::test::CountLinesStartingWith;
using pexon::test::HasExactLine;
using pexon::test::LogCapture;
using namespace std::chrono_literals;
using pexon::capture_platform::SoundSampleBuffer;
using pexon::test::Eventually;
using pexon::test::ScriptedScreenServer;
namespace screen = pexon::screen;

namespace {

// Only name, id, size and the main flag are set; everything else keeps Display's defaults.
screen::Display MakeDisplay(const std::string& name, std::uint32_t id, int w, int h, bool main) {
  screen::Display d;
  d.name = name;
  d.id = id;
  d.width = w;
  d.height = h;
  d.main = main;
  return d;
}

// Every window gets the same running, regular owner named "editor", which the enumeration and
// resolve tests rely on.
screen::Window MakeWindow(std::uint32_t number, const std::string& title, int w = 800, int h = 600,
                          bool onScreen = true) {
  screen::Window win;
  win.number = number;
  win.title = title;
  win.width = w;
  win.height = h;
  win.onScreen = onScreen;
  win.ownerRunning = true;
  win.regularOwner = true;
  win.ownerName = "editor";
  win.bundleId = "Editor";
  win.appPath = "/usr/bin/editor";
  return win;
}

class CaptureSourceTest : public ::testing::Test {
 protected:
  // Each test starts with one 1920x1080 main display, id 300, and two windows: 42 on screen at
  // 800x600 and 7 off screen at 640x480.
  void SetUp() override {
    server = std::make_shared<ScriptedScreenServer>();
    server->displayList = {MakeDisplay("screen", 300, 1920, 1080, true)};
    server->windowList = {MakeWindow(42, "Notes"), MakeWindow(7, "Hidden", 640, 480, false)};
  }
  std::shared_ptr<ScriptedScreenServer> server;
};

// The source's shape is fitted into the canvas: 2560x1080 is wider than 16:9, so it takes the full
// 1920 width and 1920*1080/2560 = 810 height; 800.7x600.9 becomes 800x600, which fits at
// 1080*800/600 = 1440 wide.
TEST(CaptureGeometry, FittedStreamSizes) {
  struct Case {
    double w, h;
    int canvasW, canvasH;
    cv::Size expected;
  } cases[] = {
      {1920, 1080, 1920, 1080, {1920, 1080}},
      {1440, 1080, 1920, 1080, {1440, 1080}},  // narrower: full height
      {2560, 1080, 1920, 1080, {1920, 810}},   // wider: full width
      {800.7, 600.9, 1920, 1080, {1440, 1080}},  // points truncated first
      {10000, 1, 1920, 1080, {1920, 1}},       // raised to one pixel
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pexon::capture_platform::FittedStreamSize(c.w, c.h, c.canvasW, c.canvasH), c.expected)
        << c.w << "x" << c.h;
  }
}

// Content narrower than the canvas is centred on three quarters of the canvas width. For 9:16, the
// width is 1080*9/16 = 607.5 and x = 1440 - 303.75 = 1136.25. 1440-wide content would overrun
// there, so it sits against the right edge at x = 480. Wider content fills the width and is
// centred vertically, 1920*9/21 ≈ 822.86 high. A zero width gives the whole canvas.
TEST(CaptureGeometry, ContentViewportSitsOnTheThreeQuarterLine) {
  using pexon::capture_platform::ContentViewportFor;
  EXPECT_EQ(ContentViewportFor(1440, 1080, 1920, 1080), (ContentViewport{480, 0, 1440, 1080}));
  EXPECT_EQ(ContentViewportFor(9, 16, 1920, 1080), (ContentViewport{1136.25f, 0, 607.5f, 1080}));
  const ContentViewport wide = ContentViewportFor(21, 9, 1920, 1080);
  EXPECT_FLOAT_EQ(wide.x, 0);
  EXPECT_FLOAT_EQ(wide.width, 1920);
  EXPECT_NEAR(wide.height, 822.86, 0.01);
  EXPECT_NEAR(wide.y, (1080 - wide.height) / 2, 0.01);
  EXPECT_EQ(ContentViewportFor(0, 1080, 1920, 1080), (ContentViewport{0, 0, 1920, 1080}));
}

// Leading digits are read and the rest ignored, so "42abc" is 42; zero, no digits, or a value
// beyond 32 bits gives 0, meaning no window.
TEST(CaptureGeometry, WindowNumbersFromHandles) {
  using pexon::capture_platform::WindowNumberOf;
  EXPECT_EQ(WindowNumberOf(""), 0u);
  EXPECT_EQ(WindowNumberOf("0"), 0u);
  EXPECT_EQ(WindowNumberOf("abc"), 0u);
  EXPECT_EQ(WindowNumberOf("42abc"), 42u);
  EXPECT_EQ(WindowNumberOf("4294967295"), 4294967295u);
  EXPECT_EQ(WindowNumberOf("4294967296"), 0u);  // does not fit: no window
}

// Rejected handles and a missing window or monitor leave the source in state 0. The first success
// moves it to 1, and a later initialize is refused with the window target kept. The scripted audio
// failure is only logged, and the source continues without sound.
TEST_F(CaptureSourceTest, InitializationChecksTheTargetAndKeepsTheFirst) {
  LogCapture log("video");
  SCKCaptureSource source(server);
  for (const char* handle : {"", "0", "abc"}) {
    EXPECT_FALSE(source.initializeWindow(nullptr, handle, 1920, 1080)) << handle;
    EXPECT_TRUE(HasExactLine(log.Messages(), std::string("SCKCaptureSource: invalid window ID '") + handle + "'"));
  }
  EXPECT_FALSE(source.initializeWindow(nullptr, "99", 1920, 1080));
  EXPECT_TRUE(HasExactLine(log.Messages(), "SCKCaptureSource: window ID 99 not found in shareable content"));
  EXPECT_FALSE(source.initializeMonitor(nullptr, 1, 1920, 1080));
  // Index 1 with a single display is out of range; the log adds the display count.
  EXPECT_TRUE(HasExactLine(log.Messages(), "SCKCaptureSource: monitor index 1 out of range (1)"));
  EXPECT_EQ(source.state(), 0);

  ASSERT_TRUE(source.initializeWindow(nullptr, "42abc", 1920, 1080));
  EXPECT_TRUE(HasExactLine(log.Messages(), "SCKCaptureSource: window 42 initialized ('Notes' 800x600)"));
  EXPECT_TRUE(HasExactLine(log.Messages(),
                      "SCKCaptureSource: addStreamOutput (audio) failed, continuing video-only: "
                      "no sound here"));
  EXPECT_EQ(source.state(), 1);
  // The 800x600 window is streamed at the fitted 1440x1080, while captureWidth reports the
  // window's own 800.
  EXPECT_EQ(server->streamConfigs.back().width, 1440);
  EXPECT_EQ(server->streamConfigs.back().height, 1080);

  EXPECT_FALSE(source.initializeMonitor(nullptr, 0, 1920, 1080));
  EXPECT_TRUE(HasExactLine(log.Messages(), "SCKCaptureSource::initializeMonitor: already initialized"));
  EXPECT_EQ(source.targetKind(), CaptureTargetKind::kWindow);
  EXPECT_EQ(source.captureWidth(), 800);
  // The refused monitor initialize created no second stream.
  EXPECT_EQ(server->streams.size(), 1u);
}

TEST_F(CaptureSourceTest, QueryFailuresFailInitialization) {
  LogCapture log("video");
  // A failed content query fails initialization and logs the server's own text.
  server->contentError = "the server went away";
  SCKCaptureSource source(server);
  EXPECT_FALSE(source.initializeMonitor(nullptr, 0, 1920, 1080));
  EXPECT_TRUE(HasExactLine(log.Messages(), "SCShareableContent error: the server went away"));
  EXPECT_EQ(source.state(), 0);
}

TEST_F(CaptureSourceTest, FramesFillSlotsAndTextures) {
  // Only this test passes a GPU device; the others pass null and check no textures.
  MetalDevice gpu;
  ASSERT_TRUE(gpu.initialize());
  SCKCaptureSource source(server);
  ASSERT_TRUE(source.initializeMonitor(&gpu, 0, 64, 36));
  // Before any frame arrives, slot 2 is published and the picture is opaque black; each received
  // frame then publishes the next slot, 0 and then 1.
  EXPECT_EQ(source.publishedSlot(), 2);
  cv::Mat first = source.getLatestFrame();
  EXPECT_EQ(first.at<cv::Vec4b>(10, 10), cv::Vec4b(0, 0, 0, 255));
  ASSERT_NE(source.getLatestMetalTexture(), nullptr);

  // 4:3 content on a 16:9 canvas: black bars, content on the three-quarter line.
  source.onFrameReceived(cv::Mat(36, 48, CV_8UC4, cv::Scalar(0, 200, 0, 255)));
  // frameSeq counts received frames, and getLatestFrame clears hasNewFrame.
  EXPECT_EQ(source.frameSeq(), 1u);
  EXPECT_TRUE(source.hasNewFrame());
  EXPECT_EQ(source.publishedSlot(), 0);
  cv::Mat picture = source.getLatestFrame();
  EXPECT_FALSE(source.hasNewFrame());
  // Column 5 of row 18 lies in the left bar; column 40 lies inside the 48-wide content, which
  // starts at x 16 because centring it at 48 would overrun the 64 canvas.
  EXPECT_EQ(picture.at<cv::Vec4b>(18, 5), cv::Vec4b(0, 0, 0, 255));
  EXPECT_EQ(picture.at<cv::Vec4b>(18, 40), cv::Vec4b(0, 200, 0, 255));
  EXPECT_EQ(source.contentViewport(), (ContentViewport{16, 0, 48, 36}));

  auto* texture = static_cast<pexon::soft::Texture*>(source.getLatestMetalTexture());
  cv::Mat uploaded(36, 64, CV_8UC4);
  texture->GetBytes(uploaded.data, uploaded.step[0], pexon::soft::Region::Make2D(0, 0, 64, 36), 0);
  // The texture holds exactly the composed picture, bars included.
  EXPECT_EQ(cv::norm(uploaded, picture, cv::NORM_INF), 0);

  // A frame of the canvas size replaces the whole picture.
  source.onFrameReceived(cv::Mat(36, 64, CV_8UC4, cv::Scalar(9, 8, 7, 255)));
  picture = source.getLatestFrame();
  EXPECT_EQ(cv::norm(picture, cv::Mat(36, 64, CV_8UC4, cv::Scalar(9, 8, 7, 255)), cv::NORM_INF), 0);
  EXPECT_EQ(source.publishedSlot(), 1);
}

TEST_F(CaptureSourceTest, StartAndPauseFollowTheStream) {
  LogCapture log("video");
  SCKCaptureSource source(server);
  // Before initialization, startCapture only logs; later, repeated starts and pauses do nothing,
  // so the stream sees one start and one stop.
  source.startCapture();
  EXPECT_TRUE(HasExactLine(log.Messages(), "SCKCaptureSource::startCapture: not in kPaused state"));
  ASSERT_TRUE(source.initializeMonitor(nullptr, 0, 1920, 1080));
  source.startCapture();
  EXPECT_EQ(source.state(), 2);
  source.startCapture();
  EXPECT_EQ(server->streams.back()->starts.load(), 1);
  source.pauseCapture();
  EXPECT_EQ(source.state(), 1);
  source.pauseCapture();
  EXPECT_EQ(server->streams.back()->stops.load(), 1);

  // A refused start leaves the source paused in state 1.
  server->streams.back()->startError = "refused";
  source.startCapture();
  EXPECT_TRUE(HasExactLine(log.Messages(), "SCKCaptureSource: startCapture failed: refused"));
  EXPECT_EQ(source.state(), 1);
}

TEST_F(CaptureSourceTest, AnUnansweredStartTimesOut) {
  LogCapture log("video");
  // The scripted stream never answers start; the source gives up, logs a timeout and stays paused.
  server->streamStartAnswers = false;
  SCKCaptureSource source(server);
  ASSERT_TRUE(source.initializeMonitor(nullptr, 0, 1920, 1080));
  source.startCapture();
  EXPECT_TRUE(HasExactLine(log.Messages(), "SCKCaptureSource: startCapture timed out"));
  EXPECT_EQ(source.state(), 1);
}

TEST_F(CaptureSourceTest, ASystemStopEndsTheSourceUntilShutdown) {
  LogCapture log("video");
  SCKCaptureSource source(server);
  ASSERT_TRUE(source.initializeMonitor(nullptr, 0, 1920, 1080));
  source.startCapture();
  // A stop by the system reaches the source asynchronously, hence the wait for state 3.
  server->streams.back()->endBySystem("the display was disconnected");
  ASSERT_TRUE(Eventually([&] { return source.state() == 3; }));
  EXPECT_TRUE(HasExactLine(log.Messages(),
                      "SCKCaptureSource: stream stopped by ScreenCaptureKit: the display was "
                      "disconnected"));
  EXPECT_FALSE(source.isTargetAlive());
  EXPECT_EQ(source.refreshState(), 3);
  // shutdown returns the source to state 0 and can be repeated; afterwards a new target can be
  // initialized.
  source.shutdown();
  EXPECT_EQ(source.state(), 0);
  source.shutdown();
  EXPECT_EQ(source.state(), 0);
  // A new target after shutdown.
  EXPECT_TRUE(source.initializeWindow(nullptr, "42", 1920, 1080));
  EXPECT_TRUE(source.isTargetAlive());
}

TEST_F(CaptureSourceTest, AGoneTargetMovesToStoppedOnRefresh) {
  SCKCaptureSource window(server);
  SCKCaptureSource monitor(server);
  ASSERT_TRUE(window.initializeWindow(nullptr, "42", 1920, 1080));
  ASSERT_TRUE(monitor.initializeMonitor(nullptr, 0, 1920, 1080));
  monitor.startCapture();
  // While the targets exist, refreshState reports the current state; once window 42 and every
  // display are gone, both the paused window and the running monitor move to 3.
  EXPECT_EQ(window.refreshState(), 1);
  EXPECT_EQ(monitor.refreshState(), 2);
  {
    std::lock_guard lock(server->mutex);
    server->windowList.erase(server->windowList.begin());
    server->displayList.clear();
  }
  EXPECT_EQ(window.refreshState(), 3);
  EXPECT_EQ(monitor.refreshState(), 3);
  EXPECT_FALSE(window.isTargetAlive());
}

// Window 7 is off screen, so the source photographs it; while one screenshot is unanswered, three
// more window queries pass without a second one.
TEST_F(CaptureSourceTest, AnOffScreenWindowIsPhotographedOneShotAtATime) {
  SCKCaptureSource source(server);
  ASSERT_TRUE(source.initializeWindow(nullptr, "7", 1280, 720));
  source.startCapture();
  // The first tick photographs at once: no stream frame has come yet.
  ASSERT_TRUE(Eventually([&] { return server->shotCount.load() == 1; }));
  const int queries = server->windowQueries.load();
  ASSERT_TRUE(Eventually([&] { return server->windowQueries.load() >= queries + 3; }));
  EXPECT_EQ(server->shotCount.load(), 1);  // still in flight: no second one

  ASSERT_TRUE(server->answer());
  ASSERT_TRUE(Eventually([&] { return source.frameSeq() == 1; }));
  // Column 900 lies in the content: the 640x480 window is fitted to 960x720 and sits against the
  // right edge of the 1280 canvas, from x 320.
  EXPECT_EQ(source.getLatestFrame().at<cv::Vec4b>(360, 900), cv::Vec4b(0, 255, 0, 255));
  ASSERT_TRUE(Eventually([&] { return server->shotCount.load() == 2; }));

  // A failed screenshot only clears the flag: the next tick asks again.
  ASSERT_TRUE(server->answer("no luck"));
  ASSERT_TRUE(Eventually([&] { return server->shotCount.load() == 3; }));
  // The failed screenshot added no frame.
  EXPECT_EQ(source.frameSeq(), 1u);

  // Back on screen: the stream delivers and nothing is photographed.
  {
    std::lock_guard lock(server->mutex);
    server->windowList[1].onScreen = true;
  }
  // The outstanding screenshot is answered with an error; with the window now on screen, three
  // more ticks take no shot.
  ASSERT_TRUE(server->answer("late"));
  const int shots = server->shotCount.load();
  const int queriesOnScreen = server->windowQueries.load();
  ASSERT_TRUE(Eventually([&] { return server->windowQueries.load() >= queriesOnScreen + 3; }));
  EXPECT_EQ(server->shotCount.load(), shots);

  // Off screen again right after a stream frame: no screenshot for 250 ms.
  // Taken before the delivery: the source stamps the frame within it, never earlier than this.
  const auto frameTime = std::chrono::steady_clock::now();
  server->streams.back()->deliver(cv::Mat(720, 960, CV_8UC4, cv::Scalar(1, 2, 3, 255)));
  {
    std::lock_guard lock(server->mutex);
    server->windowList[1].onScreen = false;
  }
  ASSERT_TRUE(Eventually([&] { return server->shotCount.load() > shots; }));
  // A stream frame holds screenshots back for at least 250 ms, measured from its delivery.
  EXPECT_GE(std::chrono::steady_clock::now() - frameTime, 250ms);

  // After the pause, the screenshot still pending is answered, and no new one follows while the
  // probe's polling shows ticks had time to run.
  source.pauseCapture();
  server->answer();
  const int afterPause = server->shotCount.load();
  SCKCaptureSource probe(server);  // a second window source proves time passes
  ASSERT_TRUE(probe.initializeWindow(nullptr, "42", 1280, 720));
  probe.startCapture();
  const int probeQueries = server->windowQueries.load();
  ASSERT_TRUE(Eventually([&] { return server->windowQueries.load() >= probeQueries + 3; }));
  EXPECT_EQ(server->shotCount.load(), afterPause);
}

// The window queries counted here come from the on-screen window; neither source takes a
// screenshot.
TEST_F(CaptureSourceTest, AMonitorSourceNeverPolls) {
  SCKCaptureSource monitor(server);
  SCKCaptureSource onScreenWindow(server);
  ASSERT_TRUE(monitor.initializeMonitor(nullptr, 0, 1280, 720));
  ASSERT_TRUE(onScreenWindow.initializeWindow(nullptr, "42", 1280, 720));
  monitor.startCapture();
  onScreenWindow.startCapture();
  ASSERT_TRUE(Eventually([&] { return server->windowQueries.load() >= 5; }));
  EXPECT_EQ(server->shotCount.load(), 0);
}

TEST_F(CaptureSourceTest, SoundIsInterleavedAndUnusableFormatsReportedOnce) {
  LogCapture log("video");
  SCKCaptureSource first(server);
  SCKCaptureSource second(server);
  std::vector<pexon::video::TimedAudioBuffer> got;
  first.setAudioBufferCallback([&](pexon::video::TimedAudioBuffer b) { got.push_back(std::move(b)); });
  second.setAudioBufferCallback([&](pexon::video::TimedAudioBuffer b) { got.push_back(std::move(b)); });

  // Copies float values into raw bytes, forming one channel buffer.
  auto plane = [](std::initializer_list<float> values) {
    std::vector<std::uint8_t> bytes(values.size() * sizeof(float));
    std::memcpy(bytes.data(), values.begin(), bytes.size());
    return bytes;
  };
  SoundSampleBuffer planar;
  planar.sampleRate = 48000;
  planar.channels = 2;
  planar.bitsPerChannel = 32;
  planar.formatFlags = SoundSampleBuffer::kFormatIsFloat;
  planar.frames = 3;
  planar.buffers = {plane({1, 2, 3}), plane({4, 5, 6})};
  planar.presentationTime = std::make_pair(std::int64_t{3}, std::int32_t{2});
  // Planar float channels are interleaved: {1,2,3} and {4,5,6} become 1,4,2,5,3,6.
  first.onAudioReceived(planar);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].samples, (std::vector<float>{1, 4, 2, 5, 3, 6}));
  // A presentation time of 3 over a timescale of 2 is 1.5 s, or 1500000 µs; three frames at 48000
  // Hz last 62.5 µs, reported as 62.
  EXPECT_EQ(got[0].mediaPtsUs.count(), 1500000);
  EXPECT_EQ(got[0].durationUs, 62);
  EXPECT_EQ(got[0].channels, 2);

  SoundSampleBuffer interleaved = planar;
  interleaved.buffers = {plane({1, 2, 3, 4})};  // shorter than the frames: the rest is silence
  // Without a presentation time, the pts is 0.
  interleaved.presentationTime.reset();
  first.onAudioReceived(interleaved);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].samples, (std::vector<float>{1, 2, 3, 4, 0, 0}));
  EXPECT_EQ(got[1].mediaPtsUs.count(), 0);

  // 16-bit integer sound is rejected: nothing is delivered, and the format is logged once across
  // both sources rather than once per source.
  SoundSampleBuffer integer = planar;
  integer.bitsPerChannel = 16;
  integer.formatFlags = 0;
  first.onAudioReceived(integer);
  second.onAudioReceived(integer);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(CountLinesStartingWith(log.Messages(), "SCK audio: unsupported format"), 1);
  EXPECT_TRUE(HasExactLine(log.Messages(), "SCK audio: unsupported format sr=48000 ch=2 bits=16 float=false"));

  // Once the callback is cleared, received sound is dropped.
  first.setAudioBufferCallback({});
  first.onAudioReceived(planar);
  EXPECT_EQ(got.size(), 2u);
}

TEST_F(CaptureSourceTest, TwoDisplaysAreNamedByTheMainOne) {
  server->displayList = {MakeDisplay("HDMI-1", 11, 2560, 1440, false),
                         MakeDisplay("eDP-1", 12, 1920, 1080, true)};
  // The non-main display is named "Display 1" from its position and the main one "Primary
  // Display"; deviceId carries the display's name.
  const auto monitors = SCKCaptureSource::enumerateMonitors(*server);
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0].friendlyName, "Display 1");
  EXPECT_FALSE(monitors[0].primary);
  EXPECT_EQ(monitors[0].deviceId, "HDMI-1");
  EXPECT_EQ(monitors[1].friendlyName, "Primary Display");
  EXPECT_EQ(monitors[1].index, 1);
  EXPECT_EQ(monitors[1].displayId, 12u);
  EXPECT_FALSE(monitors[1].gdiName.has_value());

  // The device id is tried first, then the friendly name; -1 means neither matched.
  EXPECT_EQ(SCKCaptureSource::resolveMonitor("eDP-1", "Display 1", monitors), 1);
  EXPECT_EQ(SCKCaptureSource::resolveMonitor("DP-9", "Display 1", monitors), 0);
  EXPECT_EQ(SCKCaptureSource::resolveMonitor("", "", monitors), -1);
}

TEST_F(CaptureSourceTest, EnumerationFilters) {
  LogCapture log("video");
  auto w = [](std::uint32_t n, auto change) {
    screen::Window win = MakeWindow(n, "W" + std::to_string(n));
    change(win);
    return win;
  };
  // Windows under 64 wide or high, fully transparent, on another layer, or with neither title nor
  // owner name are left out, while a missing title alone is kept; the off-screen window 9 without
  // a regular owner and 10 without a running one are left out too.
  server->windowList = {
      w(1, [](screen::Window&) {}),
      w(2, [](screen::Window& x) { x.width = 63; }),
      w(3, [](screen::Window& x) { x.height = 63; }),
      w(4, [](screen::Window& x) { x.alpha = 0.0; }),
      w(5, [](screen::Window& x) { x.layer = 1; }),
      w(6, [](screen::Window& x) { x.title.clear(), x.ownerName.clear(); }),
      w(7, [](screen::Window& x) { x.title.clear(); }),
      w(8, [](screen::Window& x) { x.width = 64, x.alpha = 0.5; }),
      w(9, [](screen::Window& x) { x.onScreen = false, x.regularOwner = false, x.desktop = 0; }),
      w(10, [](screen::Window& x) { x.onScreen = false, x.ownerRunning = false, x.desktop = 0; }),
  };
  server->desktopInfo = screen::Desktops{4, 0};
  std::vector<std::string> listed;
  for (const auto& info : SCKCaptureSource::enumerateWindows(*server, "")) listed.push_back(info.handleId);
  EXPECT_EQ(listed, (std::vector<std::string>{"1", "7", "8"}));
  listed.clear();
  // A "7x" argument removes window 7 from the list.
  for (const auto& info : SCKCaptureSource::enumerateWindows(*server, "7x")) listed.push_back(info.handleId);
  EXPECT_EQ(listed, (std::vector<std::string>{"1", "8"}));

  const auto first = SCKCaptureSource::enumerateWindows(*server, "")[0];
  EXPECT_EQ(first.title, "W1");
  EXPECT_EQ(first.processName, "editor");
  EXPECT_EQ(first.windowId, 1u);
  EXPECT_EQ(first.bundleId, "Editor");
  EXPECT_EQ(first.appPath, "/usr/bin/editor");
  // No process id is reported for windows from this server.
  EXPECT_FALSE(first.processId.has_value());
}

TEST_F(CaptureSourceTest, PlacementsWithAndWithoutDesktops) {
  auto off = [](std::uint32_t n, std::optional<std::uint32_t> desktop, bool fullscreen = false) {
    screen::Window win = MakeWindow(n, "W" + std::to_string(n), 800, 600, false);
    win.desktop = desktop;
    win.fullscreen = fullscreen;
    return win;
  };
  // Expected: an off-screen window on desktop 1 or on all desktops counts as minimized; one on
  // desktop 2 is listed on desktop 3; a fullscreen one as fullscreen with desktop 0; no desktop or
  // desktop 9 leaves it out.
  server->windowList = {MakeWindow(1, "shown"),
                        off(2, 1),
                        off(3, 2),
                        off(4, 3, true),
                        off(5, std::nullopt),
                        off(6, 9),
                        off(7, screen::Window::kAllDesktops)};
  server->desktopInfo = screen::Desktops{4, 1};
  struct Expect {
    std::string handle;
    WindowPlacement placement;
    int desktop;
  };
  const std::vector<Expect> expected = {{"1", WindowPlacement::kCurrent, 0},
                                        {"2", WindowPlacement::kMinimized, 0},
                                        {"3", WindowPlacement::kDesktop, 3},
                                        {"4", WindowPlacement::kFullscreen, 0},
                                        {"7", WindowPlacement::kMinimized, 0}};
  const auto windows = SCKCaptureSource::enumerateWindows(*server, "");
  ASSERT_EQ(windows.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(windows[i].handleId, expected[i].handle);
    EXPECT_EQ(windows[i].placement, expected[i].placement) << expected[i].handle;
    EXPECT_EQ(windows[i].desktop, expected[i].desktop) << expected[i].handle;
    EXPECT_EQ(windows[i].isMinimized, expected[i].placement == WindowPlacement::kMinimized);
  }

  LogCapture log("video");
  // Without desktop information only on-screen windows are listed, and the log says why; a record
  // with no displays does the same.
  server->desktopInfo.reset();
  const auto onScreenOnly = SCKCaptureSource::enumerateWindows(*server, "");
  ASSERT_EQ(onScreenOnly.size(), 1u);
  EXPECT_EQ(onScreenOnly[0].handleId, "1");
  EXPECT_TRUE(HasExactLine(log.Messages(),
                      "WindowSpaces: the window server's Space calls are missing; listing "
                      "on-screen windows only"));
  server->desktopInfo = screen::Desktops{0, std::nullopt};
  EXPECT_EQ(SCKCaptureSource::enumerateWindows(*server, "").size(), 1u);
  EXPECT_TRUE(HasExactLine(log.Messages(), "WindowSpaces: the window server listed no displays' Spaces"));
}

TEST_F(CaptureSourceTest, ResolvingAWindow) {
  LogCapture log("video");
  screen::Window other = MakeWindow(50, "Slides");
  other.ownerName = "viewer";
  server->windowList = {MakeWindow(42, "Notes"), other};
  // A live handle wins whatever the title and owner. Otherwise title with owner, owner alone or
  // title alone find a window. With nothing matching or nothing to match by, no window is
  // returned, each case with its own log.
  EXPECT_EQ(SCKCaptureSource::resolveWindow(*server, "42", "Else", "nobody"), "42");
  EXPECT_EQ(SCKCaptureSource::resolveWindow(*server, "9", "Slides", "viewer"), "50");
  EXPECT_EQ(SCKCaptureSource::resolveWindow(*server, "9", "", "editor"), "42");
  EXPECT_EQ(SCKCaptureSource::resolveWindow(*server, "9", "Slides", ""), "50");
  EXPECT_EQ(SCKCaptureSource::resolveWindow(*server, "9", "Gone", "gone"), std::nullopt);
  EXPECT_TRUE(HasExactLine(log.Messages(), "Invalid window ID for capture: 9 (re-resolve failed)"));
  EXPECT_EQ(SCKCaptureSource::resolveWindow(*server, "9", "", ""), std::nullopt);
  EXPECT_TRUE(HasExactLine(log.Messages(), "Invalid window ID for capture: 9 (no process/title for re-resolve)"));
}

TEST(SourcePictures, FittingIntoTheBound) {
  using pexon::capture_platform::os::FitPicture;
  // Pictures shrink to fit the bound keeping their shape and are not enlarged: 1920x1080 in
  // 320x320 gives 320x180. 1000x1 keeps a height of 1, while 0.5x100 gives an empty size.
  EXPECT_EQ(FitPicture(2560, 1440, {3840, 2160}), cv::Size(2560, 1440));
  EXPECT_EQ(FitPicture(1920, 1080, {320, 320}), cv::Size(320, 180));
  EXPECT_EQ(FitPicture(800, 600, {400, 400}), cv::Size(400, 300));
  EXPECT_EQ(FitPicture(1000, 1, {10, 10}), cv::Size(10, 1));
  EXPECT_EQ(FitPicture(0.5, 100, {10, 10}), cv::Size(0, 0));
}

TEST_F(CaptureSourceTest, PicturesCarryAPictureOrAReason) {
  server->displayList.push_back(MakeDisplay("HDMI-1", 301, 2560, 1440, false));
  // Only the first display is shareable, so index 1 exists but cannot be pictured.
  server->contentDisplays = std::vector<screen::Display>{server->displayList[0]};
  server->autoShot = cv::Scalar(0, 0, 255, 255);
  using pexon::capture_platform::os::PictureMonitors;
  using pexon::capture_platform::os::PictureWindows;

  // One result per requested index, in request order and with duplicates kept; -1 and 2 are
  // unknown, and the two 0s take the two screenshots counted below.
  const auto monitors = PictureMonitors(*server, {0, 0, -1, 2, 1}, {320, 320});
  ASSERT_EQ(monitors.size(), 5u);
  EXPECT_EQ(monitors[0].id, "0");
  EXPECT_EQ(monitors[0].picture.size(), cv::Size(320, 180));
  // Monitor pictures are not PNG, while window pictures are.
  EXPECT_FALSE(monitors[0].png);
  EXPECT_EQ(monitors[1].picture.size(), cv::Size(320, 180));
  EXPECT_EQ(monitors[2].error, "no such monitor");
  EXPECT_EQ(monitors[3].error, "no such monitor");
  EXPECT_EQ(monitors[4].error, "display not shareable");
  EXPECT_EQ(server->shotCount.load(), 2);

  // Handles that do not parse or name no shareable window get an error; the off-screen window 7 is
  // still pictured, 640x480 fitted to 400x300.
  const auto windows = PictureWindows(*server, {"42", "999999", "abc", "7"}, {400, 400});
  ASSERT_EQ(windows.size(), 4u);
  EXPECT_EQ(windows[0].picture.size(), cv::Size(400, 300));
  EXPECT_TRUE(windows[0].png);
  EXPECT_EQ(windows[1].id, "999999");
  EXPECT_EQ(windows[1].error, "window not shareable");
  EXPECT_EQ(windows[2].error, "window not shareable");
  EXPECT_EQ(windows[3].picture.size(), cv::Size(400, 300));

  // When the content query fails, every monitor result carries the same error, and an empty window
  // request returns nothing.
  server->contentError = "lost";
  for (const auto& t : PictureMonitors(*server, {0, 5}, {320, 320})) {
    EXPECT_EQ(t.error, "no shareable content");
  }
  EXPECT_TRUE(PictureWindows(*server, {}, {320, 320}).empty());
}

TEST_F(CaptureSourceTest, ScreenshotErrorsAndTheTimeLimit) {
  using pexon::capture_platform::os::PictureWindows;
  std::vector<pexon::capture_platform::SourceThumbnail> result;
  // Three screenshots wait under a 300 ms limit; the first is answered with an error, the second
  // with an empty answer that becomes "no picture", and the third times out.
  std::thread caller([&] { result = PictureWindows(*server, {"42", "42", "42"}, {320, 320}, 300ms); });
  ASSERT_TRUE(Eventually([&] { return server->waitingShots() == 3; }));
  server->answer("the window is not on screen");
  server->answer(std::string());
  caller.join();
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result[0].error, "the window is not on screen");
  EXPECT_EQ(result[1].error, "no picture");
  EXPECT_EQ(result[2].error, "timed out");
  // An answer after the time limit is accepted but leaves the timed-out result empty.
  EXPECT_TRUE(server->answer());  // late: changes nothing
  EXPECT_TRUE(result[2].picture.empty());
}

}  // namespace
