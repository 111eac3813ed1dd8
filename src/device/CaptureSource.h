#pragma once
// A screen or window capture source: initialized for one target at a canvas size, started and
// paused, and asked every frame for its newest picture. The records that source enumeration and
// the source picker exchange with the capture-source commands live here too.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

class IGPUDevice;
namespace pexon::video {
struct TimedAudioBuffer;
}

enum class CaptureTargetKind : int {
  kMonitor = 0,
  kWindow = 1,
};

// Capture states (state and refreshState return their int values).
enum class CaptureState : int {
  kUninitialized = 0,  // not initialized, or shut down; the only state that accepts initialization
  kPaused = 1,         // initialized, nothing delivered
  kCapturing = 2,      // the platform stream runs and pictures arrive
  kStopped = 3,        // the platform stopped the stream or the target is gone; until shutdown
};

// Where a source keeps its newest picture (pictureMemory returns the int value).
enum class CapturePictureMemory : int {
  kGpuTextures = 0,  // GPU textures owned by the source, wrapped by the GPU compositor
  kCpuPictures = 1,  // the caller takes the picture with getLatestFrame
};

// The part of the canvas covered by the captured content, in canvas pixels; all 0 when the
// source has no content geometry.
struct ContentViewport {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;

  friend bool operator==(const ContentViewport&, const ContentViewport&) = default;
};

class ICaptureSource {
 public:
  using AudioBufferCallback = std::function<void(pexon::video::TimedAudioBuffer)>;

  virtual ~ICaptureSource();

  // State 0 to 1 on success; false leaves it at 0. Without a GPU device no textures are made.
  virtual bool initializeMonitor(IGPUDevice* gpu, int monitorIndex, int canvasWidth,
                                 int canvasHeight) = 0;
  virtual bool initializeWindow(IGPUDevice* gpu, const std::string& windowHandle,
                                int canvasWidth, int canvasHeight) = 0;
  // State 1 to 2 when the platform stream starts (back to 1 when it does not).
  virtual void startCapture() = 0;
  // State 2 to 1; the platform stream stops.
  virtual void pauseCapture() = 0;
  // Stops and releases everything; back to 0. Safe in every state and more than once.
  virtual void shutdown() = 0;
  virtual int state() const = 0;
  // A source in state 1 or 2 whose target is gone moves to 3; returns the state after the check.
  virtual int refreshState() = 0;
  virtual int pictureMemory() const;
  // The newest picture: 8-bit BGRA of the canvas size that the caller may keep; empty without
  // a picture. Clears the new-picture flag.
  virtual cv::Mat getLatestFrame() const = 0;
  virtual bool hasNewFrame() const = 0;
  virtual bool isTargetAlive() const = 0;
  // Pictures delivered since creation.
  virtual std::uint64_t frameSeq() const = 0;
  virtual int canvasWidth() const = 0;
  virtual int canvasHeight() const = 0;
  virtual CaptureTargetKind targetKind() const = 0;
  virtual int captureWidth() const = 0;
  virtual int captureHeight() const = 0;
  virtual ContentViewport contentViewport() const = 0;
  virtual bool hasAudio() const;
  // Replaces the sound callback (an empty one removes it); ignored by default.
  virtual void setAudioBufferCallback(AudioBufferCallback callback);
};

// One display.
struct MonitorInfo {
  int index = 0;
  std::string deviceId;
  std::string friendlyName;
  int width = 0;
  int height = 0;
  bool primary = false;
  std::optional<std::string> gdiName;
  std::optional<std::uint32_t> displayId;
};

// Where a window is.
enum class WindowPlacement : int {
  kCurrent = 0,     // on screen now
  kFullscreen = 1,  // in a full-screen Space
  kDesktop = 2,     // on another desktop Space
  kMinimized = 3,   // in a Space that is current on some display but not on screen
};

// "current", "fullscreen", "desktop", "minimized"; any other value is "current".
const char* WindowPlacementName(WindowPlacement placement);

// One capturable window.
struct WindowInfo {
  std::string handleId;  // the window number in decimal: the window's handle everywhere
  std::string title;
  std::string processName;
  int width = 0;
  int height = 0;
  bool isMinimized = false;  // exactly when placement is kMinimized
  WindowPlacement placement = WindowPlacement::kCurrent;
  int desktop = 0;  // 1-based desktop Space when placement is kDesktop, else 0
  std::string appPath;
  std::optional<std::uint32_t> processId;
  std::optional<std::uint32_t> windowId;
  std::optional<std::string> bundleId;
};

namespace pexon::capture_platform {

// The picture of one monitor or window for the source picker.
struct SourceThumbnail {
  std::string id;     // the requested monitor index in decimal, or the window handle
  cv::Mat picture;    // 8-bit BGRA; empty when none could be taken
  bool png = false;   // encode as PNG (windows) rather than JPEG (monitors)
  std::string error;  // why there is no picture; empty when it is there
};

// How PickReplacementWindow compares process names: 0 exactly, any other value ignoring ASCII
// case.
enum class ProcessNameMatch : int {
  kExact = 0,
  kIgnoreCase = 1,
};

// Re-finds a window by title and process name: the first window matching both, else the first
// matching the process, else the first matching the title; an empty title or process name
// matches nothing.
std::optional<std::string> PickReplacementWindow(const std::vector<WindowInfo>& windows,
                                                 const std::string& title,
                                                 const std::string& processName,
                                                 ProcessNameMatch match);

// The index of the first monitor whose device id equals `deviceId` (when given), else of the
// first whose name equals `name` (when given); -1 when none does.
int MatchMonitor(const std::string& deviceId, const std::string& name,
                 const std::vector<MonitorInfo>& monitors);

}  // namespace pexon::capture_platform
