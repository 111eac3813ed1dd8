/*
 * Implements the X11 screen server by opening a fresh Connection for each query, screenshot and
 * stream thread, then turning X state into Display and Window records. Displays come from RandR
 * monitors, with the whole screen as the fallback; windows come from the window manager's stacking
 * list or, without one, the root's children, each described from its attributes and EWMH
 * properties. Locate turns a Target into a drawable and a grab rectangle every time it is called,
 * so a stream follows a moved window or a changed monitor. X11Stream runs one worker thread that
 * locates, grabs, optionally draws the pointer, scales and hands frames to the sink, paced by the
 * configured frame rate until it is stopped or the target disappears.
 */
#include "platform/screen/x11/X11ScreenServer.h"

#include "platform/screen/x11/X11Connection.h"

#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/Threads.h"

namespace pexon::screen {

namespace {

using x11::Connection;
using x11::TakeLastError;

// Asks RandR for the active monitors (the True argument). Each monitor's name atom serves both as
// its name and as its numeric id, so the id stays the same while the monitor keeps its name.
// Errors from the call are cleared so they do not surface in a later TakeLastError check.
std::vector<Display> ListDisplays(Connection& c) {
  std::vector<Display> out;
  if (!c.ok()) return out;
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(c.display(), c.root(), True, &count);
  TakeLastError();
  for (int i = 0; monitors != nullptr && i < count; ++i) {
    Display d;
    char* name = XGetAtomName(c.display(), monitors[i].name);
    if (name != nullptr) {
      d.name = name;
      XFree(name);
    }
    d.id = static_cast<std::uint32_t>(monitors[i].name);
    d.x = monitors[i].x;
    d.y = monitors[i].y;
    d.width = monitors[i].width;
    d.height = monitors[i].height;
    d.main = monitors[i].primary != 0;
    out.push_back(std::move(d));
  }
  if (monitors != nullptr) XRRFreeMonitors(monitors);
  if (out.empty() && c.ok()) {
    // A server without monitor lists: the whole screen is the one display.
    Display d;
    d.name = "screen";
    d.id = static_cast<std::uint32_t>(c.atom("screen"));
    d.width = DisplayWidth(c.display(), DefaultScreen(c.display()));
    d.height = DisplayHeight(c.display(), DefaultScreen(c.display()));
    out.push_back(std::move(d));
  }
  // When no monitor reports itself primary, the first in the list becomes main, so a non-empty
  // list always has at least one main display.
  if (!out.empty() && std::none_of(out.begin(), out.end(), [](const Display& d) { return d.main; })) {
    out.front().main = true;
  }
  return out;
}

// Re-lists all monitors on each lookup, so the answer reflects the current layout; an id that no
// longer matches any monitor yields nullopt.
std::optional<Display> FindDisplay(Connection& c, std::uint32_t id) {
  for (auto& d : ListDisplays(c)) {
    if (d.id == id) return d;
  }
  return std::nullopt;
}

// Returns an empty string when the file cannot be opened or is empty; getline drops the trailing
// newline of /proc comm files.
std::string ReadFirstLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Leaves the last byte zero so the name stays terminated even if gethostname truncates it. On
// failure it returns empty, which matches no non-empty WM_CLIENT_MACHINE in Describe.
std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return {};
  return name;
}

// False when the property is missing or the atom is None (unknown to the server), so an unset atom
// never matches a zero entry in the list.
bool HasAtom(const std::optional<std::vector<unsigned long>>& list, Atom atom) {
  return list && atom != None && std::find(list->begin(), list->end(), atom) != list->end();
}

// Builds a Window record from one X window; nullopt when the window is unreachable or the
// connection is down. The attributes give a position relative to the parent, so the position is
// translated to root coordinates.
std::optional<Window> Describe(Connection& c, ::Window w) {
  if (!c.ok()) return std::nullopt;
  XWindowAttributes attributes{};
  const Status got = XGetWindowAttributes(c.display(), w, &attributes);
  if (TakeLastError() != 0 || got == 0) return std::nullopt;
  Window info;
  info.number = static_cast<std::uint32_t>(w);
  ::Window child = 0;
  // A translation error is discarded rather than failing the whole description.
  XTranslateCoordinates(c.display(), w, c.root(), 0, 0, &info.x, &info.y, &child);
  TakeLastError();
  info.width = attributes.width;
  info.height = attributes.height;
  info.onScreen = attributes.map_state == IsViewable;

  // _NET_WM_NAME is preferred, and WM_NAME is read only when it is absent.
  if (auto name = c.text(w, "_NET_WM_NAME")) {
    info.title = *name;
  } else if (auto plain = c.text(w, "WM_NAME")) {
    info.title = *plain;
  }
  const auto classHint = c.classHint(w);
  // classHint is {instance, class}; its class part becomes the bundle id.
  if (!classHint.empty()) info.bundleId = classHint[1];

  // The owner: a numeric pid of a process of this machine; names come from /proc only.
  if (auto pid = c.cardinals(w, "_NET_WM_PID"); pid && !pid->empty() && (*pid)[0] > 0 &&
                                                 (*pid)[0] <= 0x7FFFFFFFul) {
    // The pid is used only when the window's client machine is this host (or is unstated) and
    // /proc has that pid, because a pid from another machine would name an unrelated local
    // process. The upper bound keeps the value within a positive 32-bit pid.
    const auto machine = c.text(w, "WM_CLIENT_MACHINE");
    const std::filesystem::path proc = "/proc/" + std::to_string((*pid)[0]);
    std::error_code error;
    if ((!machine || *machine == HostName()) && std::filesystem::exists(proc, error)) {
      info.pid = static_cast<std::uint32_t>((*pid)[0]);
      info.ownerRunning = true;
      // comm holds the short process name. The exe link gives the full path, and when it cannot be
      // read, appPath is left as it is.
      info.ownerName = ReadFirstLine(proc / "comm");
      const auto exe = std::filesystem::read_symlink(proc / "exe", error);
      if (!error) info.appPath = exe.string();
    }
  }
  // Without a running local owner, the WM class gives the owner name.
  if (!info.ownerRunning && !classHint.empty()) info.ownerName = classHint[1];

  // Only the first listed type decides the kind. Example: types [_NET_WM_WINDOW_TYPE_DOCK] give
  // isNormal false and layer 1, while no type property at all counts as normal, layer 0. The atoms
  // are looked up with onlyIfExists, so on a server that never interned them they are None and
  // match nothing.
  const auto types = c.cardinals(w, "_NET_WM_WINDOW_TYPE", XA_ATOM);
  const Atom normal = c.atom("_NET_WM_WINDOW_TYPE_NORMAL", true);
  const Atom dialog = c.atom("_NET_WM_WINDOW_TYPE_DIALOG", true);
  bool isNormal = !types || types->empty();
  bool isDialog = false;
  if (types && !types->empty()) {
    isNormal = (*types)[0] == normal && normal != None;
    isDialog = (*types)[0] == dialog && dialog != None;
  }
  info.layer = (isNormal || isDialog) ? 0 : 1;
  info.regularOwner = info.ownerRunning && isNormal;

  if (auto opacity = c.cardinals(w, "_NET_WM_WINDOW_OPACITY"); opacity && !opacity->empty()) {
    // EWMH opacity is a 32-bit cardinal where 0xFFFFFFFF is opaque, and the mask drops any upper
    // bits of the unsigned long. Example: 0x7FFFFFFF gives about 0.5.
    info.alpha = static_cast<double>((*opacity)[0] & 0xFFFFFFFFul) / 4294967295.0;
  }
  if (auto desktop = c.cardinals(w, "_NET_WM_DESKTOP"); desktop && !desktop->empty()) {
    info.desktop = static_cast<std::uint32_t>((*desktop)[0] & 0xFFFFFFFFul);
  }
  info.fullscreen = HasAtom(c.cardinals(w, "_NET_WM_STATE", XA_ATOM),
                            c.atom("_NET_WM_STATE_FULLSCREEN", true));
  return info;
}

// Returns windows front to back. _NET_CLIENT_LIST_STACKING runs bottom to top, hence the reversed
// copy. Without it, XQueryTree's children (also bottom to top) are walked backwards, skipping
// override-redirect popups and InputOnly windows.
std::vector<Window> ListWindows(Connection& c, bool onScreenOnly) {
  std::vector<Window> out;
  if (!c.ok()) return out;
  std::vector<::Window> order;  // front to back
  if (auto stacking = c.cardinals(c.root(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW)) {
    order.assign(stacking->rbegin(), stacking->rend());
  } else {
    ::Window rootReturn = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(c.display(), c.root(), &rootReturn, &parent, &children, &count) != 0) {
      for (unsigned int i = count; i > 0; --i) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(c.display(), children[i - 1], &attributes) == 0) continue;
        if (attributes.override_redirect || attributes.c_class == InputOnly) continue;
        order.push_back(children[i - 1]);
      }
    }
    if (children != nullptr) XFree(children);
    // Clears errors from windows that vanished during the walk.
    TakeLastError();
  }
  for (::Window w : order) {
    auto info = Describe(c, w);
    // Windows that vanish between listing and Describe are dropped without a message.
    if (!info || (onScreenOnly && !info->onScreen)) continue;
    out.push_back(std::move(*info));
  }
  return out;
}

// Where the target is now: its drawable and the region of it to grab, in screen coordinates
// for the pointer. None when it is gone; `visible` false while a window is not viewable.
struct Region {
  Drawable drawable = 0;
  int x = 0, y = 0, width = 0, height = 0;  // within the drawable
  int screenX = 0, screenY = 0;
  bool visible = true;
};

// For a display, the grab rectangle is the monitor's part of the root window and equals its screen
// position. For a window, the window itself is the drawable, grabbed whole from (0,0), and
// screenX/Y come from translation to root, for drawing the pointer. Example: a monitor at (1920,0)
// sized 1280x1024 gives the root rectangle x=1920, y=0, w=1280, h=1024.
std::optional<Region> Locate(Connection& c, const Target& target) {
  Region r;
  if (target.kind == TargetKind::kDisplay) {
    auto display = FindDisplay(c, target.id);
    if (!display) return std::nullopt;
    r.drawable = c.root();
    r.x = r.screenX = display->x;
    r.y = r.screenY = display->y;
    r.width = display->width;
    r.height = display->height;
    return r;
  }
  XWindowAttributes attributes{};
  // target.id is taken as an X window id; a destroyed window makes this fail and yields nullopt.
  const Status got = XGetWindowAttributes(c.display(), target.id, &attributes);
  if (TakeLastError() != 0 || got == 0) return std::nullopt;
  r.drawable = target.id;
  r.width = attributes.width;
  r.height = attributes.height;
  r.visible = attributes.map_state == IsViewable;
  ::Window child = 0;
  XTranslateCoordinates(c.display(), target.id, c.root(), 0, 0, &r.screenX, &r.screenY, &child);
  TakeLastError();
  return r;
}

// Scales a grabbed picture to the asked size (a plain copy when it already has it).
void ScaleTo(const cv::Mat& from, int width, int height, cv::Mat& to) {
  if (from.cols == width && from.rows == height) {
    from.copyTo(to);
    return;
  }
  // INTER_AREA is used only when shrinking in both dimensions; any other change uses linear
  // interpolation. The aspect ratio is not kept: the picture is stretched to exactly width x
  // height.
  const bool smaller = width < from.cols && height < from.rows;
  cv::resize(from, to, cv::Size(width, height), 0, 0, smaller ? cv::INTER_AREA : cv::INTER_LINEAR);
}

// The worker thread sees only the Shared block. The block is held through shared_ptr, so it
// outlives the X11Stream if the stream is destroyed while a detached join is still waiting.
class X11Stream final : public Stream {
 public:
  X11Stream(Target target, StreamConfig config, StreamSink sink)
      : shared_(std::make_shared<Shared>()) {
    shared_->target = target;
    shared_->config = config;
    shared_->sink = std::move(sink);
  }
  // stop with no completion, so the destructor returns without waiting for the worker to exit.
  ~X11Stream() override { stop({}); }

  bool addSoundOutput(std::string& error) override {
    error = "the X server carries no sound";
    return false;
  }

  // Runs the worker on a new thread, and `done` fires from that thread once its connection has
  // opened (empty message) or failed. A second start while a worker exists reports an error and
  // leaves that worker alone. stop empties thread_, so the stream can be started again afterwards.
  void start(Completion done) override {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) {
      if (done) done("the stream is already running");
      return;
    }
    shared_->stop = false;
    thread_ = std::thread([shared = shared_, done = std::move(done)] { Run(*shared, done); });
  }

  // The worker is moved out under the lock, so among concurrent stop calls only one gets a
  // joinable thread. The flag is set under Shared's mutex, so the worker's wait predicate cannot
  // miss it.
  void stop(Completion done) override {
    std::thread worker;
    {
      std::lock_guard lock(mutex_);
      worker = std::move(thread_);
    }
    if (!worker.joinable()) {
      // done gets an empty message even when nothing was running.
      if (done) done("");
      return;
    }
    {
      std::lock_guard lock(shared_->mutex);
      shared_->stop = true;
    }
    shared_->wake.notify_all();
    // A hung server may hold the grab: the join happens aside, and the caller bounds its wait.
    std::thread([worker = std::move(worker), done = std::move(done)]() mutable {
      // done runs on the detached joiner thread, after the worker has fully exited.
      worker.join();
      if (done) done("");
    }).detach();
  }

 private:
  struct Shared {
    Target target;
    StreamConfig config;
    StreamSink sink;
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
  };

  // Opens its own Connection on the worker thread and reports to `started` before any frame is
  // grabbed. Each pass relocates the target, grabs it when viewable and then sleeps until
  // frameStart + period or a stop. Example: maxFramesPerSecond 30 gives a 33333 µs period, and 0
  // or a negative value is clamped to 1 fps.
  static void Run(Shared& s, const Completion& started) {
    pexon::platform::NameCurrentThread("pexon.screen.stream");
    Connection c;
    if (!c.ok()) {
      if (started) started(c.error());
      return;
    }
    if (started) started("");
    const auto period = std::chrono::microseconds(1000000 / std::max(1, s.config.maxFramesPerSecond));
    cv::Mat grabbed, scaled;
    // sink.stopped is called only when the stream ends on its own (a lost server or a gone
    // target), never after stop.
    auto ended = [&](const std::string& why) {
      if (s.sink.stopped) s.sink.stopped(why);
    };
    while (true) {
      const auto frameStart = std::chrono::steady_clock::now();
      {
        std::lock_guard lock(s.mutex);
        if (s.stop) return;
      }
      const auto region = Locate(c, s.target);
      if (c.lost()) return ended("the connection to the X server was lost");
      if (!region) {
        return ended(s.target.kind == TargetKind::kWindow ? "the window was closed"
                                                           : "the display was disconnected");
      }
      // A non-viewable window or a failed grab skips this frame but keeps the stream running,
      // unless the connection itself is lost.
      if (region->visible &&
          c.grab(region->drawable, region->x, region->y, region->width, region->height, grabbed)) {
        if (s.config.showCursor) c.drawPointer(grabbed, region->screenX, region->screenY);
        const int width = std::max(1, s.config.width);
        const int height = std::max(1, s.config.height);
        // Frames already at the configured size go to the sink as grabbed, skipping ScaleTo.
        const bool asGrabbed = grabbed.cols == width && grabbed.rows == height;
        if (!asGrabbed) ScaleTo(grabbed, width, height, scaled);
        if (s.sink.frame) s.sink.frame(asGrabbed ? grabbed : scaled);
      } else if (c.lost()) {
        return ended("the connection to the X server was lost");
      }
      std::unique_lock lock(s.mutex);
      // The deadline counts from the frame's start, so grab time is part of the period; a grab
      // that runs past the deadline makes the next pass start at once.
      s.wake.wait_until(lock, frameStart + period, [&] { return s.stop; });
      if (s.stop) return;
    }
  }

  std::mutex mutex_;
  std::thread thread_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::shared_ptr<X11ScreenServer> X11ScreenServer::Create() {
  return std::shared_ptr<X11ScreenServer>(new X11ScreenServer());
}

// Empty when a connection opens; otherwise the connection's error message.
std::string X11ScreenServer::unavailable() {
  Connection c;
  return c.ok() ? std::string() : c.error();
}

// Runs on a detached thread so a slow server does not block the caller; a connection lost midway
// discards the partial lists.
void X11ScreenServer::shareableContent(
    std::function<void(std::optional<Content>, std::string)> done) {
  std::thread([done = std::move(done)] {
    Connection c;
    if (!c.ok()) return done(std::nullopt, c.error());
    Content content;
    content.displays = ListDisplays(c);
    content.windows = ListWindows(c, false);
    if (c.lost()) return done(std::nullopt, "the connection to the X server was lost");
    done(std::move(content), "");
  }).detach();
}

std::vector<Display> X11ScreenServer::displays() {
  Connection c;
  return ListDisplays(c);
}

std::vector<Window> X11ScreenServer::windows(bool onScreenOnly) {
  Connection c;
  return ListWindows(c, onScreenOnly);
}

// Number 0 is rejected up front, since it is X's None.
std::optional<Window> X11ScreenServer::window(std::uint32_t number) {
  Connection c;
  if (number == 0) return std::nullopt;
  return Describe(c, number);
}

bool X11ScreenServer::displayOnline(std::uint32_t id) {
  Connection c;
  return FindDisplay(c, id).has_value();
}

// nullopt only when neither EWMH property exists; a present but empty one leaves its field at the
// Desktops default.
std::optional<Desktops> X11ScreenServer::desktops() {
  Connection c;
  if (!c.ok()) return std::nullopt;
  auto count = c.cardinals(c.root(), "_NET_NUMBER_OF_DESKTOPS");
  auto current = c.cardinals(c.root(), "_NET_CURRENT_DESKTOP");
  if (!count && !current) return std::nullopt;
  Desktops d;
  if (count && !count->empty()) d.count = static_cast<std::uint32_t>((*count)[0]);
  if (current && !current->empty()) d.current = static_cast<std::uint32_t>((*current)[0]);
  return d;
}

// Only the id is checked here. Whether the target exists shows once the stream runs, and a missing
// target ends the stream through sink.stopped.
std::unique_ptr<Stream> X11ScreenServer::createStream(const Target& target,
                                                      const StreamConfig& config, StreamSink sink,
                                                      std::string& error) {
  if (target.id == 0) {
    error = "no target";
    return nullptr;
  }
  return std::make_unique<X11Stream>(target, config, std::move(sink));
}

// Unlike a stream, a window that is not viewable is an error here, and the grabbed picture is
// always scaled or copied to width x height.
void X11ScreenServer::screenshot(const Target& target, int width, int height,
                                 std::function<void(cv::Mat, std::string)> done) {
  std::thread([target, width, height, done = std::move(done)] {
    pexon::platform::NameCurrentThread("pexon.screen.shot");
    if (width < 1 || height < 1) return done({}, "the picture size is empty");
    Connection c;
    if (!c.ok()) return done({}, c.error());
    const auto region = Locate(c, target);
    if (!region) {
      return done({}, target.kind == TargetKind::kWindow ? "the window is gone"
                                                         : "the display is gone");
    }
    if (!region->visible) return done({}, "the window is not on screen");
    cv::Mat grabbed, picture;
    if (!c.grab(region->drawable, region->x, region->y, region->width, region->height, grabbed)) {
      return done({}, "the screen could not be read");
    }
    ScaleTo(grabbed, width, height, picture);
    done(std::move(picture), "");
  }).detach();
}

}  // namespace pexon::screen
