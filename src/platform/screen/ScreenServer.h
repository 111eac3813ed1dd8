#pragma once
// What the engine asks of the screen server: the displays and the windows on them with their
// properties, the desktops a window manager publishes, one picture stream per display or window,
// single screenshots, and whether capture is possible at all. Streams, screenshots and the
// shareable-content query answer through completions, so callers can bound their waits.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace pexon::screen {

// One display.
struct Display {
  std::string name;        // the server's name for it ("screen" on Xvfb)
  std::uint32_t id = 0;    // a number that names the display for as long as it is online
  int x = 0;
  int y = 0;
  int width = 0;           // pixels
  int height = 0;
  bool main = false;       // the primary display (else the first one listed)
};

// One top-level window as the server describes it.
struct Window {
  std::uint32_t number = 0;
  std::string title;
  std::optional<std::uint32_t> pid;  // the owning process, when it runs on this machine
  bool ownerRunning = false;         // a running process owns the window
  bool regularOwner = false;         // ... and the window is an ordinary application window
  std::string ownerName;
  std::string appPath;
  std::string bundleId;               // the application's class name; empty when unknown
  int layer = 0;                      // 0 for ordinary and dialog windows
  std::optional<double> alpha;        // 0..1 when the window sets an opacity
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool onScreen = false;
  std::optional<std::uint32_t> desktop;  // the desktop holding it; kAllDesktops for every one
  bool fullscreen = false;

  static constexpr std::uint32_t kAllDesktops = 0xFFFFFFFFu;
};

// The desktops a window manager publishes.
struct Desktops {
  std::optional<std::uint32_t> count;
  std::optional<std::uint32_t> current;
};

// What can be captured now: the displays and the windows, front to back.
struct Content {
  std::vector<Display> displays;
  std::vector<Window> windows;
};

enum class TargetKind { kDisplay, kWindow };

struct Target {
  TargetKind kind = TargetKind::kDisplay;
  std::uint32_t id = 0;  // Display::id or Window::number
};

struct StreamConfig {
  int width = 0;          // the size pictures are scaled to
  int height = 0;
  bool showCursor = true;
  int maxFramesPerSecond = 30;
};

// Where a stream delivers. Both run on the stream's own thread; `frame` gets a BGRA picture of
// the configured size that is valid only during the call.
struct StreamSink {
  std::function<void(const cv::Mat& bgra)> frame;
  std::function<void(const std::string& description)> stopped;  // the server ended the stream
};

using Completion = std::function<void(const std::string& error)>;  // empty error: success

class Stream {
 public:
  virtual ~Stream();
  // Asks to add sound; false with the reason when the server has none for this target.
  virtual bool addSoundOutput(std::string& error) = 0;
  // Both complete on a thread of the server, at most once each.
  virtual void start(Completion done) = 0;
  virtual void stop(Completion done) = 0;
};

class ScreenServer {
 public:
  virtual ~ScreenServer();

  // Empty when capture is possible; else why it is not.
  virtual std::string unavailable() = 0;
  // The shareable content, or an error text; completes on a thread of the server.
  virtual void shareableContent(std::function<void(std::optional<Content>, std::string)> done) = 0;
  // The displays in the server's one order; empty when the server cannot be reached.
  virtual std::vector<Display> displays() = 0;
  // The windows, front to back; only those on screen when asked.
  virtual std::vector<Window> windows(bool onScreenOnly) = 0;
  // One window's description; none once it is gone.
  virtual std::optional<Window> window(std::uint32_t number) = 0;
  virtual bool displayOnline(std::uint32_t id) = 0;
  // None when no window manager publishes desktops.
  virtual std::optional<Desktops> desktops() = 0;
  // A stream of the target; null with the reason when it cannot be made.
  virtual std::unique_ptr<Stream> createStream(const Target& target, const StreamConfig& config,
                                               StreamSink sink, std::string& error) = 0;
  // One picture of the target scaled to width x height; completes on a thread of the server
  // with the picture, or an empty one and the reason.
  virtual void screenshot(const Target& target, int width, int height,
                          std::function<void(cv::Mat, std::string)> done) = 0;
};

}  // namespace pexon::screen
