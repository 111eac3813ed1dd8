/*
 * Runs a private Xvfb display for tests and opens windows on it. XServer forks Xvfb with
 * -displayfd, so the server writes the display number it picked to a pipe, and the constructor
 * tries start-up up to three times. Kill ends the server, then binds its socket names itself and
 * hangs up on every client, so code under test finds a display that went away. TestWindow owns its
 * own Xlib connection, with handlers that keep X errors and a dead server from ending the test.
 */
#include "support/XServer.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace pexon::test {

namespace {

// Both handlers report nothing and return, so X errors neither print nor abort; the per-connection
// exit handler below covers a dead server.
int Quiet(Display*, XErrorEvent*) { return 0; }
int QuietIo(Display*) { return 0; }
// A test may kill the server while its windows are open: the connection just goes dead.
void StayAlive(Display*, void*) {}

}  // namespace

XServer::XServer(int width, int height) {
  // A loaded machine sometimes fails Xvfb's keymap compile at start-up; a new server is tried.
  for (int attempt = 0; attempt < 3 && name_.empty(); ++attempt) {
    if (attempt > 0) End();
    Start(width, height);
  }
}

void XServer::Start(int width, int height) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of any other program the test runs; dup2 below gives the child
  // an fd 3 without that flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  pid_ = fork();
  if (pid_ == 0) {
    // With -displayfd 3, Xvfb writes the chosen display number and a newline to fd 3, here the
    // pipe's write end.
    dup2(fds[1], 3);
    const int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp",
           "-noreset", static_cast<char*>(nullptr));
    // Reached only when execlp fails; the parent then sees the pipe close with no number.
    _exit(127);
  }
  // Closing the parent's write end lets read return 0 once the child exits, instead of waiting out
  // the 30 s deadline.
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    return;
  }
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    // Polling in 200 ms slices only rechecks the deadline when nothing arrives.
    if (poll(&p, 1, 200) <= 0) continue;
    char c = 0;
    if (read(fds[0], &c, 1) != 1) break;  // the server ended before it was ready
    // Digits collect one byte at a time; for example "42\n" gives name_ ":42".
    if (c == '\n') {
      name_ = ":" + number;
      break;
    }
    number += c;
  }
  close(fds[0]);
}

XServer::~XServer() {
  End();
  // The holder thread exists only after Kill; a byte on the stop pipe wakes its poll so it returns
  // and can be joined before its sockets close.
  if (holder_.joinable()) {
    const char stop = 1;
    (void)!write(holdStop_[1], &stop, 1);
    holder_.join();
  }
  for (int fd : holdSockets_) close(fd);
  for (int fd : holdStop_) {
    if (fd >= 0) close(fd);
  }
  // Only the file socket has a name on disk; the abstract one goes away with its descriptor.
  if (!holdSockets_.empty()) unlink(("/tmp/.X11-unix/X" + name_.substr(1)).c_str());
}

bool XServer::End() {
  if (pid_ <= 0) return false;
  // A blocking waitpid after SIGKILL reaps the server at once, and pid_ at -1 makes a second End
  // return false.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return true;
}

void XServer::Kill() {
  // Holding the display only when a running server had a name keeps name_.substr(1) meaningful.
  if (End() && !name_.empty()) HoldDisplay();
}

void XServer::HoldDisplay() {
  // The display's two socket names: the file Xvfb left behind and the abstract one it lost.
  const std::string path = "/tmp/.X11-unix/X" + name_.substr(1);
  // For name_ ":42" both use "/tmp/.X11-unix/X42"; the abstract name starts with a NUL byte, so
  // its length counts one extra byte.
  for (const bool abstract : {false, true}) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + (abstract ? 1 : 0), path.data(), path.size());
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 1 : 0));
    // The file left by the killed Xvfb must go first, or bind fails with the address in use.
    if (!abstract) unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 16) != 0) {
      close(fd);
      continue;
    }
    holdSockets_.push_back(fd);
  }
  // With no bound socket or no stop pipe, no thread starts, and the destructor finds nothing to
  // join.
  if (holdSockets_.empty() || pipe2(holdStop_, O_CLOEXEC) != 0) return;
  // Each client is let in and shut out at once: it sees the server hang up on it.
  holder_ = std::thread([this] {
    std::vector<pollfd> polled;
    for (int fd : holdSockets_) polled.push_back({fd, POLLIN, 0});
    polled.push_back({holdStop_[0], POLLIN, 0});
    for (;;) {
      // A failed poll, such as one interrupted by a signal, is retried.
      if (poll(polled.data(), polled.size(), -1) < 0) continue;
      // Any event on the stop pipe, written only by the destructor, ends the thread.
      if (polled.back().revents != 0) return;
      for (std::size_t i = 0; i + 1 < polled.size(); ++i) {
        if ((polled[i].revents & POLLIN) == 0) continue;
        const int client = accept4(polled[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        // Closing right after accept makes the client read end-of-stream, as if the server hung
        // up.
        if (client >= 0) close(client);
      }
    }
  });
}

void XServer::SetRootCardinals(const std::string& property, const std::vector<std::uint32_t>& values) {
  // A short-lived connection of its own: XSync makes sure the server has the property before the
  // connection closes.
  Display* d = XOpenDisplay(name_.c_str());
  if (d == nullptr) throw std::runtime_error("cannot open " + name_);
  // Xlib takes format-32 data as an array of long, so each value is widened first.
  std::vector<long> items(values.begin(), values.end());
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, property.c_str(), False), XA_CARDINAL,
                  32, PropModeReplace, reinterpret_cast<unsigned char*>(items.data()),
                  static_cast<int>(items.size()));
  XSync(d, False);
  XCloseDisplay(d);
}

TestWindow::TestWindow(const std::string& display, const WindowSpec& spec) {
  display_ = XOpenDisplay(display.c_str());
  if (display_ == nullptr) throw std::runtime_error("cannot open " + display);
  // Xlib's error handlers are process-wide, so these apply to every connection in the test.
  XSetErrorHandler(&Quiet);
  XSetIOErrorHandler(&QuietIo);
  // The default exit handler ends the process; one that returns leaves only this connection dead.
  XSetIOErrorExitHandler(display_, &StayAlive, nullptr);
  XSetWindowAttributes attributes{};
  attributes.background_pixel = spec.rgb;
  // An override-redirect window bypasses any window manager, so it maps where it is placed.
  attributes.override_redirect = spec.overrideRedirect ? True : False;
  const ::Window w = XCreateWindow(display_, DefaultRootWindow(display_), spec.x, spec.y,
                                   static_cast<unsigned>(spec.width),
                                   static_cast<unsigned>(spec.height), 0, CopyFromParent,
                                   InputOutput, CopyFromParent,
                                   CWBackPixel | CWOverrideRedirect, &attributes);
  id_ = static_cast<std::uint32_t>(w);
  if (!spec.title.empty()) {
    // The title goes into both WM_NAME and the UTF-8 _NET_WM_NAME, so readers of either property
    // see it.
    XStoreName(display_, w, spec.title.c_str());
    XChangeProperty(display_, w, XInternAtom(display_, "_NET_WM_NAME", False),
                    XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(spec.title.data()),
                    static_cast<int>(spec.title.size()));
  }
  if (!spec.className.empty()) {
    XClassHint hint;
    // XClassHint takes non-const char*, so both strings are copied into locals that outlive
    // XSetClassHint.
    std::string instance = "pexon-test";
    hint.res_name = instance.data();
    std::string cls = spec.className;
    hint.res_class = cls.data();
    XSetClassHint(display_, w, &hint);
  }
  if (spec.withPid) SetCardinals("_NET_WM_PID", {static_cast<std::uint32_t>(getpid())});
  XSelectInput(display_, w, StructureNotifyMask);
  if (spec.map) {
    XMapWindow(display_, w);
    // Clearing only once the window is viewable makes its background show when the constructor
    // returns.
    WaitViewable(true);
    XClearWindow(display_, w);
  }
  // XSync waits until the server has processed every request, so other clients see the window and
  // its properties once construction ends.
  XSync(display_, False);
}

TestWindow::~TestWindow() {
  // Closing the connection also makes the server destroy this client's windows.
  if (display_ == nullptr) return;
  XCloseDisplay(display_);
}

void TestWindow::SetCardinals(const std::string& property, const std::vector<std::uint32_t>& values) {
  std::vector<long> items(values.begin(), values.end());
  XChangeProperty(display_, id_, XInternAtom(display_, property.c_str(), False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(items.data()),
                  static_cast<int>(items.size()));
  XSync(display_, False);
}

void TestWindow::SetAtoms(const std::string& property, const std::vector<std::string>& atoms) {
  std::vector<long> items;
  // Each name is interned, created if new, and stored as one 32-bit atom item.
  for (const auto& a : atoms) items.push_back(static_cast<long>(XInternAtom(display_, a.c_str(), False)));
  XChangeProperty(display_, id_, XInternAtom(display_, property.c_str(), False), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(items.data()),
                  static_cast<int>(items.size()));
  XSync(display_, False);
}

void TestWindow::Unmap() {
  XUnmapWindow(display_, id_);
  // Returns once the server reports the window not viewable, or after 20 s.
  WaitViewable(false);
}

void TestWindow::Destroy() {
  XDestroyWindow(display_, id_);
  XSync(display_, False);
}

// Polls map_state every 5 ms for up to 20 s; a failed XGetWindowAttributes keeps polling, and a
// timeout returns without an error.
void TestWindow::WaitViewable(bool viewable) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(display_, id_, &a) != 0 &&
        (a.map_state == IsViewable) == viewable) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace pexon::test
