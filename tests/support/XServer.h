#pragma once
// An Xvfb server started for one test on a display number it picks itself (-displayfd), and
// windows made through Xlib with the properties a test needs (titles, class, pid, colours,
// window-manager hints), in place of real applications and a window manager.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

typedef struct _XDisplay Display;

namespace pexon::test {

class XServer {
 public:
  // Starts Xvfb with one screen of width x height x 24; check ok().
  explicit XServer(int width = 1920, int height = 1080);
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }  // ":N"
  // Ends the server at once, as a crash would. Until this object ends, the display number stays
  // taken (another test's Xvfb would otherwise serve it at once) and every client that connects
  // to it is turned away, as by a crashed server.
  void Kill();

  // Sets a CARDINAL property (32-bit values) on the root window.
  void SetRootCardinals(const std::string& property, const std::vector<std::uint32_t>& values);

 private:
  void Start(int width, int height);
  // Kills the server and reaps it; false when none was running.
  bool End();
  void HoldDisplay();

  pid_t pid_ = -1;
  std::string name_;
  std::vector<int> holdSockets_;
  int holdStop_[2] = {-1, -1};
  std::thread holder_;
};

struct WindowSpec {
  int x = 100;
  int y = 100;
  int width = 640;
  int height = 480;
  std::uint32_t rgb = 0xFF0000;
  std::string title;
  std::string className;   // WM_CLASS class; empty: no WM_CLASS
  bool withPid = true;     // _NET_WM_PID of this process
  bool overrideRedirect = false;
  bool map = true;
};

class TestWindow {
 public:
  TestWindow(const std::string& display, const WindowSpec& spec);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  std::uint32_t id() const { return id_; }
  void SetCardinals(const std::string& property, const std::vector<std::uint32_t>& values);
  void SetAtoms(const std::string& property, const std::vector<std::string>& atoms);
  void Unmap();
  void Destroy();

 private:
  void WaitViewable(bool viewable);

  Display* display_ = nullptr;
  std::uint32_t id_ = 0;
};

}  // namespace pexon::test
