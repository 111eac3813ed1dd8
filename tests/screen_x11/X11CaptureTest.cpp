// Screen capture on a real X server: Xvfb started by the test, windows made through Xlib, and
// EWMH properties set by the test in place of a window manager.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/LogCapture.h"
#include "device/screen/SCKCaptureSource.h"
#include "device/screen/ShareableContent.h"
#include "device/screen/SourcePictures.h"
#include "platform/screen/x11/X11ScreenServer.h"
#include "support/Wait.h"
#include "support/XServer.h"

using pexon::test::LogCapture;
using pexon::test::Eventually;
using pexon::test::TestWindow;
using pexon::test::WindowSpec;
using pexon::test::XServer;
namespace screen = pexon::screen;

namespace {

// OpenCV stores pixels as BGRA, so this is opaque red: blue 0, green 0, red 255, alpha 255.
const cv::Vec4b kRed(0, 0, 255, 255);

// Reads the process's short name from /proc/self/comm; it is the owner name expected for a window
// that carries this process's pid.
std::string OwnName() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// gtest builds a new fixture for each test, so each test gets its own X server in `x` and a screen
// server connected to it.
class X11CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An assert in `SetUp` ends the test before its body runs, so no test body runs without a live
    // X server.
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    // `DISPLAY` must be set before `Create`; the `X11Permission` test shows that with it unset the
    // server reports "DISPLAY is not set".
    setenv("DISPLAY", x.name().c_str(), 1);
    server = screen::X11ScreenServer::Create();
  }
  // Removes the address of this test's X server, which is torn down with the fixture, so later
  // tests do not inherit it.
  void TearDown() override { unsetenv("DISPLAY"); }

  WindowSpec Spec(const std::string& title, int w = 640, int h = 480) {
    WindowSpec spec;
    spec.title = title;
    spec.className = "PexonCheck";
    spec.width = w;
    spec.height = h;
    return spec;
  }

  // Linear search of the listing; returns a copy of the matching window, or nullopt if the id is
  // not listed.
  std::optional<screen::Window> Find(bool onScreenOnly, std::uint32_t id) {
    for (auto& w : server->windows(onScreenOnly)) {
      if (w.number == id) return w;
    }
    return std::nullopt;
  }

  // Declared before `server`, so it is built first and destroyed last; the screen server is
  // released while the X server is still up.
  XServer x;
  std::shared_ptr<screen::X11ScreenServer> server;
};

TEST_F(X11CaptureTest, DisplaysWindowsAndTheirProperties) {
  const auto displays = server->displays();
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].width, 1920);
  EXPECT_EQ(displays[0].height, 1080);
  EXPECT_TRUE(displays[0].main);
  EXPECT_NE(displays[0].id, 0u);
  EXPECT_TRUE(server->displayOnline(displays[0].id));
  // An id one above the only display's id is not online, so only ids that are listed count.
  EXPECT_FALSE(server->displayOnline(displays[0].id + 1));

  // Three windows: a normal mapped one with a pid, an override-redirect one, and an unmapped one
  // with no pid.
  TestWindow red(x.name(), Spec("Pexon check window"));
  WindowSpec menuSpec = Spec("menu");
  menuSpec.overrideRedirect = true;
  TestWindow menu(x.name(), menuSpec);
  WindowSpec hiddenSpec = Spec("hidden");
  hiddenSpec.map = false;
  hiddenSpec.withPid = false;
  TestWindow hidden(x.name(), hiddenSpec);

  const auto shown = Find(true, red.id());
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->title, "Pexon check window");
  EXPECT_EQ(shown->bundleId, "PexonCheck");
  // With the pid property set, the pid, the owner name and the app path are all taken from this
  // process.
  EXPECT_EQ(shown->pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(shown->ownerName, OwnName());
  EXPECT_EQ(shown->appPath, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_TRUE(shown->onScreen);
  EXPECT_TRUE(shown->regularOwner);
  EXPECT_EQ(shown->layer, 0);
  EXPECT_EQ(shown->width, 640);
  EXPECT_EQ(shown->height, 480);
  EXPECT_FALSE(Find(false, menu.id()).has_value());  // override-redirect: not an application window
  EXPECT_FALSE(Find(true, hidden.id()).has_value());
  // The unmapped window is listed only when off-screen windows are included; with no pid there is
  // no running owner and no app path.
  const auto unmapped = Find(false, hidden.id());
  ASSERT_TRUE(unmapped.has_value());
  EXPECT_FALSE(unmapped->ownerRunning);
  EXPECT_EQ(unmapped->ownerName, "PexonCheck");  // the class stands in for the owner
  EXPECT_EQ(unmapped->appPath, "");

  // The newest window is in front.
  const auto all = server->windows(false);
  // The listing includes the unmapped window, which was created last and comes first.
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all.front().number, hidden.id());

  red.SetAtoms("_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_DOCK"});
  // Opacity is out of 0xFFFFFFFF: 0x7FFFFFFF / 0xFFFFFFFF ≈ 0.49999999988, hence the 0.5 ± 0.01
  // check.
  red.SetCardinals("_NET_WM_WINDOW_OPACITY", {0x7FFFFFFF});
  const auto dock = server->window(red.id());
  ASSERT_TRUE(dock.has_value());
  // The dock window type moves the window to layer 1 and no longer counts it as having a regular
  // owner.
  EXPECT_EQ(dock->layer, 1);
  EXPECT_FALSE(dock->regularOwner);
  ASSERT_TRUE(dock->alpha.has_value());
  EXPECT_NEAR(*dock->alpha, 0.5, 0.01);

  red.Destroy();
  // Once destroyed, the window cannot be looked up by id at all.
  EXPECT_FALSE(server->window(red.id()).has_value());
}

TEST_F(X11CaptureTest, DesktopsPublishedByAWindowManager) {
  TestWindow shown(x.name(), Spec("Editor"));
  // 63 pixels wide; the listings below never include it.
  TestWindow small(x.name(), Spec("Tiny", 63, 200));
  WindowSpec elsewhereSpec = Spec("Elsewhere");
  elsewhereSpec.map = false;
  TestWindow elsewhere(x.name(), elsewhereSpec);
  // Unmapped windows placed on desktops 2 and 1 (zero-based property values); the second is also
  // marked fullscreen.
  elsewhere.SetCardinals("_NET_WM_DESKTOP", {2});
  WindowSpec fullSpec = Spec("Full");
  fullSpec.map = false;
  TestWindow full(x.name(), fullSpec);
  full.SetCardinals("_NET_WM_DESKTOP", {1});
  full.SetAtoms("_NET_WM_STATE", {"_NET_WM_STATE_FULLSCREEN"});

  {
    // With no desktop count published on the root window, `desktops()` is empty and only the
    // mapped, large-enough window is listed.
    LogCapture log("video");
    EXPECT_FALSE(server->desktops().has_value());
    const auto windows = SCKCaptureSource::enumerateWindows(*server, "");
    ASSERT_EQ(windows.size(), 1u);  // on-screen windows only; the tiny one never
    EXPECT_EQ(windows[0].handleId, std::to_string(shown.id()));
  }

  // Publishes four desktops with desktop 0 current, as a window manager would.
  x.SetRootCardinals("_NET_NUMBER_OF_DESKTOPS", {4});
  x.SetRootCardinals("_NET_CURRENT_DESKTOP", {0});
  const auto desktops = server->desktops();
  ASSERT_TRUE(desktops.has_value());
  EXPECT_EQ(desktops->count, 4u);
  EXPECT_EQ(desktops->current, 0u);

  // The window whose id is passed is left out, and the two unmapped windows now appear with a
  // placement; the one marked fullscreen comes first.
  const auto windows = SCKCaptureSource::enumerateWindows(*server, std::to_string(shown.id()));
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].handleId, std::to_string(full.id()));
  EXPECT_EQ(windows[0].placement, WindowPlacement::kFullscreen);
  EXPECT_EQ(windows[1].handleId, std::to_string(elsewhere.id()));
  EXPECT_EQ(windows[1].placement, WindowPlacement::kDesktop);
  // The property value 2 comes out as desktop 3, so reported desktop numbers are one-based.
  EXPECT_EQ(windows[1].desktop, 3);
}

TEST_F(X11CaptureTest, WindowSourceDeliversTheWindowUntilItCloses) {
  LogCapture log("video");
  TestWindow red(x.name(), Spec("Pexon check window"));
  SCKCaptureSource source(server);
  // Captures the 640x480 window into a 1280x720 frame.
  ASSERT_TRUE(source.initializeWindow(nullptr, std::to_string(red.id()), 1280, 720));
  source.startCapture();
  // After `startCapture` the state is 2; further down it becomes 3 once the window is gone, 1
  // after a pause, and 0 after shutdown.
  ASSERT_EQ(source.state(), 2);
  ASSERT_TRUE(Eventually([&] { return source.frameSeq() >= 3; }));
  // 4:3 content on a 16:9 canvas: centred on the three-quarter line.
  EXPECT_EQ(source.contentViewport(), (ContentViewport{320, 0, 960, 720}));
  // `at(row, col)`: column 800 lies inside the 320..1280 content, while column 100 falls in the
  // opaque black bar on the left.
  EXPECT_EQ(source.getLatestFrame().at<cv::Vec4b>(360, 800), kRed);
  EXPECT_EQ(source.getLatestFrame().at<cv::Vec4b>(360, 100), cv::Vec4b(0, 0, 0, 255));

  red.Destroy();
  ASSERT_TRUE(Eventually([&] { return source.state() == 3; }));
  const auto lines = log.Messages();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    // Matches a prefix only (`rfind` at 0), because the reason after the colon is not fixed.
    return l.rfind("SCKCaptureSource: stream stopped by ScreenCaptureKit: ", 0) == 0;
  }));
  EXPECT_FALSE(source.isTargetAlive());
  source.shutdown();
  EXPECT_EQ(source.state(), 0);
}

TEST_F(X11CaptureTest, AnUnmappedWindowStaysAliveWhileSilent) {
  TestWindow red(x.name(), Spec("Pexon check window"));
  SCKCaptureSource source(server);
  ASSERT_TRUE(source.initializeWindow(nullptr, std::to_string(red.id()), 640, 480));
  source.startCapture();
  ASSERT_TRUE(Eventually([&] { return source.frameSeq() >= 2; }));
  // Unmapping is not the same as destroying: the state stays 2 and the target still counts as
  // alive.
  red.Unmap();
  // X cannot read an unmapped window: the stream goes silent and screenshots fail quietly.
  EXPECT_EQ(source.refreshState(), 2);
  EXPECT_TRUE(source.isTargetAlive());
  source.pauseCapture();
  EXPECT_EQ(source.state(), 1);
}

TEST_F(X11CaptureTest, MonitorSourceAndPictures) {
  WindowSpec spec = Spec("Pexon check window");
  spec.x = 100;
  spec.y = 100;
  TestWindow red(x.name(), spec);
  SCKCaptureSource source(server);
  // The 1920x1080 screen is captured at 960x540, a factor of 0.5, so frame (100, 100) is screen
  // (200, 200), inside the window that spans 100..740 by 100..580.
  ASSERT_TRUE(source.initializeMonitor(nullptr, 0, 960, 540));
  source.startCapture();
  ASSERT_TRUE(Eventually([&] { return source.frameSeq() >= 2; }));
  EXPECT_EQ(source.getLatestFrame().at<cv::Vec4b>(100, 100), kRed);  // (200, 200) on screen
  source.shutdown();

  // Each monitor picture fits into 320x320 while keeping its aspect: 1920x1080 becomes 320x180, a
  // sixth, so (45, 45) is screen (270, 270), inside the window; monitor 3 does not exist and gets
  // an error in place of a picture.
  const auto monitors = pexon::capture_platform::os::PictureMonitors(*server, {0, 3}, {320, 320});
  ASSERT_EQ(monitors.size(), 2u);
  ASSERT_EQ(monitors[0].picture.size(), cv::Size(320, 180));
  EXPECT_EQ(monitors[0].picture.at<cv::Vec4b>(45, 45), kRed);
  EXPECT_EQ(monitors[1].error, "no such monitor");
  // The 640x480 window fits 320x320 as 320x240, and (120, 160) is its centre; the made-up id
  // "999999" gets an error entry, so results stay in the order of the request.
  const auto windows = pexon::capture_platform::os::PictureWindows(
      *server, {std::to_string(red.id()), "999999"}, {320, 320});
  ASSERT_EQ(windows[0].picture.size(), cv::Size(320, 240));
  EXPECT_EQ(windows[0].picture.at<cv::Vec4b>(120, 160), kRed);
  EXPECT_EQ(windows[1].error, "window not shareable");
}

// Every listing opens and closes its own connection; with opens and closes racing on other
// threads, libX11's shared records were freed under a display being opened and the heap broke.
TEST_F(X11CaptureTest, ConnectionsOpenAndCloseOnManyThreadsAtOnce) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // 8 threads × 150 rounds = 1200 listings; each one must see exactly the one display.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 150; ++round) {
        if (server->displays().size() != 1) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

// Command threads list and picture sources at the same time, each on its own connection, while
// a stream grabs: connections open and close on many threads at once.
TEST_F(X11CaptureTest, ManyThreadsListAndPictureAtOnce) {
  TestWindow red(x.name(), Spec("Pexon busy window", 320, 240));
  SCKCaptureSource source(server);
  ASSERT_TRUE(source.initializeMonitor(nullptr, 0, 640, 360));
  source.startCapture();
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Picks a call by `(t + round) % 4`, so each thread cycles through all four kinds of call
        // and, at any moment, neighbouring threads are making different ones.
        switch ((t + round) % 4) {
          case 0:
            if (server->displays().size() != 1) ++failures;
            break;
          case 1:
            if (!Find(false, red.id())) ++failures;
            break;
          case 2: {
            const auto shots = pexon::capture_platform::os::PictureWindows(
                *server, {std::to_string(red.id())}, {160, 160});
            if (shots.size() != 1 || shots[0].picture.empty()) ++failures;
            break;
          }
          default:
            if (!pexon::capture_platform::ShareableContentSync(*server)) ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // After the burst, the stream that ran throughout is still delivering frames.
  EXPECT_TRUE(Eventually([&] { return source.frameSeq() >= 1; }));
  source.shutdown();
}

TEST_F(X11CaptureTest, ALostServerStopsSourcesAndEmptiesListings) {
  LogCapture log("video");
  SCKCaptureSource source(server);
  ASSERT_TRUE(source.initializeMonitor(nullptr, 0, 640, 360));
  source.startCapture();
  ASSERT_TRUE(Eventually([&] { return source.frameSeq() >= 1; }));
  // Once the X server is killed, the source stops by itself (state 3), and every listing comes
  // back empty rather than failing in some other way.
  x.Kill();
  ASSERT_TRUE(Eventually([&] { return source.state() == 3; }));
  EXPECT_TRUE(server->displays().empty());
  EXPECT_TRUE(server->windows(false).empty());
  EXPECT_FALSE(pexon::capture_platform::ShareableContentSync(*server).has_value());
  const auto lines = log.Messages();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("SCShareableContent error: cannot open the X display", 0) == 0;
  }));
  // Permission is reported as not granted while no display can be opened.
  EXPECT_FALSE(SCKCaptureSource::CheckScreenRecordingPermission(*server).granted);
  source.shutdown();
}

// A server that lets a client in and hangs up on it at once, as a dying one can, while other
// threads write requests to their own connections: a write to a lost server is an error the
// listings see, never a signal that ends the process.
TEST_F(X11CaptureTest, WritesToALostServerNeverEndTheProcess) {
  SCKCaptureSource source(server);
  ASSERT_TRUE(source.initializeMonitor(nullptr, 0, 640, 360));
  source.startCapture();
  ASSERT_TRUE(Eventually([&] { return source.frameSeq() >= 1; }));
  x.Kill();  // the display is now held by a listener that hangs up on every client
  std::atomic<int> listed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 100; ++round) {
        // Any listing that reached a server would add at least its one display, so a total of 0
        // shows that every call failed; reaching the joins shows the process survived the writes.
        listed += static_cast<int>(server->displays().size() + server->windows(false).size());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(listed.load(), 0);
  EXPECT_TRUE(Eventually([&] { return source.state() == 3; }));
  source.shutdown();
}

// A plain test with no fixture, so no X server is started; `Create` still returns a server, which
// reports the reason and lists no monitors.
TEST(X11Permission, WithoutADisplay) {
  unsetenv("DISPLAY");
  auto server = screen::X11ScreenServer::Create();
  const auto permission = SCKCaptureSource::CheckScreenRecordingPermission(*server);
  EXPECT_FALSE(permission.granted);
  EXPECT_EQ(permission.unavailable, "DISPLAY is not set");
  EXPECT_TRUE(SCKCaptureSource::enumerateMonitors(*server).empty());
}

}  // namespace
