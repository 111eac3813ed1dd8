/*
 * Implements a screen capture source with one fixed screen, index 0, and one fixed window, handle
 * "1", both shown as drawn colour bars. initializeMonitor or initializeWindow resets the canvas
 * and leaves the source paused when the target exists, or stopped when it does not; startCapture
 * then runs a pacer whose ticks draw into latest_, and pauseCapture or shutdown stops it.
 * Lifecycle calls take controlMutex_ and then pictureMutex_, which guards every field that ticks
 * and readers touch. Thumbnails are drawn directly, without the pacer.
 */
#include "device/standin/StandInCaptureSource.h"

#include <algorithm>
#include <stdexcept>

#include "logging/Log.h"

using pexon::capture_platform::SourceThumbnail;


namespace {

// Fits the source size into maximum without enlarging, rounds to the nearest pixel and draws
// tick-0 bars at that size. Example: 1920x1080 into 320x240 gives scale min(0.1667, 0.222, 1) =
// 0.1667, so 320x180.
SourceThumbnail Thumbnail(const std::string& id, int sourceWidth, int sourceHeight,
                          cv::Size maximum) {
  const double scale = std::min({static_cast<double>(maximum.width) / sourceWidth,
                                 static_cast<double>(maximum.height) / sourceHeight, 1.0});
  const int w = static_cast<int>(sourceWidth * scale + 0.5);
  const int h = static_cast<int>(sourceHeight * scale + 0.5);
  // Below 7x8 the bars cannot be drawn; a zero maximum lands here too, with an error instead of a
  // picture.
  if (w >= 7 && h >= 8) return {id, pexon::standin::StandInPicture(0, cv::Size(w, h)), false, {}};
  return {id, {}, false, "The thumbnail asked for is too small to draw"};
}

const char* KindWord(CaptureTargetKind kind) {
  return kind == CaptureTargetKind::kMonitor ? "screen" : "window";
}

}  // namespace

MonitorInfo StandInCaptureSource::Screen() {
  MonitorInfo screen;
  screen.index = 0;
  screen.deviceId = "stand-in-screen";
  screen.friendlyName = "Stand-in screen";
  screen.width = 1920;
  screen.height = 1080;
  screen.primary = true;
  return screen;
}

WindowInfo StandInCaptureSource::Window() {
  WindowInfo window;
  window.handleId = "1";
  window.title = "Stand-in window";
  window.processName = "Pexon stand-in";
  window.width = 1280;
  window.height = 720;
  window.isMinimized = false;
  window.placement = WindowPlacement::kCurrent;
  window.desktop = 0;
  return window;
}

StandInCaptureSource::StandInCaptureSource(pexon::platform::Clock& clock)
    : clock_(clock), pacer_(clock) {}

StandInCaptureSource::~StandInCaptureSource() { shutdown(); }

// Any index but 0 still initializes, leaving the source stopped, and returns false.
bool StandInCaptureSource::initializeMonitor(IGPUDevice*, int monitorIndex, int canvasWidth,
                                             int canvasHeight) {
  const bool exists = monitorIndex == 0;
  Initialize(CaptureTargetKind::kMonitor, exists, std::to_string(monitorIndex), canvasWidth,
             canvasHeight);
  return exists;
}

bool StandInCaptureSource::initializeWindow(IGPUDevice*, const std::string& windowHandle,
                                            int canvasWidth, int canvasHeight) {
  const bool exists = windowHandle == "1";
  Initialize(CaptureTargetKind::kWindow, exists, windowHandle, canvasWidth, canvasHeight);
  return exists;
}

// The canvas is checked before any lock or state change, so a bad canvas leaves the previous
// target untouched.
void StandInCaptureSource::Initialize(CaptureTargetKind kind, bool exists, const std::string& id,
                                      int width, int height) {
  if (width < 7 || height < 8) {
    throw std::invalid_argument("StandInCaptureSource: the canvas must be at least 7x8");
  }
  std::lock_guard<std::mutex> control(controlMutex_);
  // The pacer is stopped first, so no tick draws into the canvas while it is being reset.
  pacer_.Stop();
  std::lock_guard<std::mutex> picture(pictureMutex_);
  kind_ = kind;
  canvasWidth_ = width;
  canvasHeight_ = height;
  // Bars for a new target start again from tick 0.
  nextTick_ = 0;
  latest_ = cv::Mat();
  newPicture_ = false;
  if (exists) {
    PEXON_INFO("composite", "Screen capture: the stand-in {}, {}x{} at {} fps", KindWord(kind),
               width, height, kPicturesPerSecond);
    // An existing target waits paused for startCapture; a missing one is stopped, which
    // startCapture ignores.
    state_ = CaptureState::kPaused;
  } else {
    PEXON_WARN("composite", "Screen capture: the stand-in has no {} {}", KindWord(kind), id);
    state_ = CaptureState::kStopped;
  }
}

void StandInCaptureSource::startCapture() {
  std::lock_guard<std::mutex> control(controlMutex_);
  std::uint64_t first;
  {
    std::lock_guard<std::mutex> picture(pictureMutex_);
    // Only a paused source starts; a call while capturing, stopped or uninitialized does nothing.
    if (state_ != CaptureState::kPaused) return;
    state_ = CaptureState::kCapturing;
    // The pacer's ticks are offset so the bars carry on after a pause. Example: paused after
    // drawing tick 41, nextTick_ is 42 and the pacer's tick 0 draws 42.
    first = nextTick_;
  }
  pacer_.Start(kPeriodUs, [this, first](std::uint64_t tick) { ShowPicture(first + tick); });
}

void StandInCaptureSource::pauseCapture() {
  std::lock_guard<std::mutex> control(controlMutex_);
  pacer_.Stop();
  std::lock_guard<std::mutex> picture(pictureMutex_);
  if (state_ == CaptureState::kCapturing) {
    state_ = CaptureState::kPaused;
    // hasNewFrame turns false while paused; latest_ keeps the last picture.
    newPicture_ = false;
  }
}

void StandInCaptureSource::shutdown() {
  std::lock_guard<std::mutex> control(controlMutex_);
  pacer_.Stop();
  std::lock_guard<std::mutex> picture(pictureMutex_);
  // Only a new initialize can make the source startable again.
  state_ = CaptureState::kUninitialized;
  latest_ = cv::Mat();
  newPicture_ = false;
}

void StandInCaptureSource::ShowPicture(std::uint64_t tick) {
  cv::Size canvas;
  {
    std::lock_guard<std::mutex> picture(pictureMutex_);
    canvas = cv::Size(canvasWidth_, canvasHeight_);
    // The canvas is read and the next tick recorded under the lock; drawing then happens outside
    // it, so readers are not blocked during drawing.
    nextTick_ = tick + 1;
  }
  cv::Mat drawn = pexon::standin::StandInPicture(tick, canvas);
  std::lock_guard<std::mutex> picture(pictureMutex_);
  latest_ = std::move(drawn);
  newPicture_ = true;
  // Counts every picture drawn since construction; initialize and shutdown do not reset it.
  frameSeq_.fetch_add(1);
}

int StandInCaptureSource::state() const {
  std::lock_guard<std::mutex> picture(pictureMutex_);
  return static_cast<int>(state_);
}

cv::Mat StandInCaptureSource::getLatestFrame() const {
  std::lock_guard<std::mutex> picture(pictureMutex_);
  // cv::Mat copies share pixel data, so the caller gets a header over latest_'s buffer.
  return latest_;
}

bool StandInCaptureSource::hasNewFrame() const {
  std::lock_guard<std::mutex> picture(pictureMutex_);
  // Reading does not clear the flag; only pause, initialize and shutdown do.
  return newPicture_;
}

int StandInCaptureSource::canvasWidth() const {
  std::lock_guard<std::mutex> picture(pictureMutex_);
  return canvasWidth_;
}

int StandInCaptureSource::canvasHeight() const {
  std::lock_guard<std::mutex> picture(pictureMutex_);
  return canvasHeight_;
}

CaptureTargetKind StandInCaptureSource::targetKind() const {
  std::lock_guard<std::mutex> picture(pictureMutex_);
  return kind_;
}

ContentViewport StandInCaptureSource::contentViewport() const {
  std::lock_guard<std::mutex> picture(pictureMutex_);
  // The content fills the whole canvas.
  return {0.0f, 0.0f, static_cast<float>(canvasWidth_), static_cast<float>(canvasHeight_)};
}

std::vector<MonitorInfo> StandInCaptureSource::enumerateMonitors() { return {Screen()}; }

std::vector<WindowInfo> StandInCaptureSource::enumerateWindows(const std::string& excludeHandle) {
  // Excluding handle "1" leaves no windows, as it is the only one.
  if (excludeHandle == "1") return {};
  return {Window()};
}

std::optional<std::string> StandInCaptureSource::resolveWindow(const std::string& handle,
                                                               const std::string& title,
                                                               const std::string& processName) {
  if (handle == "1") return handle;
  return pexon::capture_platform::PickReplacementWindow(
      enumerateWindows(""), title, processName, pexon::capture_platform::ProcessNameMatch::kExact);
}

int StandInCaptureSource::resolveMonitor(const std::string& deviceId, const std::string& name,
                                         const std::vector<MonitorInfo>& monitors) {
  return pexon::capture_platform::MatchMonitor(deviceId, name, monitors);
}

std::vector<SourceThumbnail> StandInCaptureSource::pictureMonitors(
    const std::vector<int>& monitorIndexes, cv::Size maximum) {
  std::vector<SourceThumbnail> out;
  for (int index : monitorIndexes) {
    // Only index 0 exists; any other index gets an error and no picture, and request order is
    // kept.
    if (index == 0) {
      out.push_back(Thumbnail("0", 1920, 1080, maximum));
    } else {
      out.push_back({std::to_string(index), {}, false,
                     "The stand-in has no screen " + std::to_string(index)});
    }
  }
  return out;
}

std::vector<SourceThumbnail> StandInCaptureSource::pictureWindows(
    const std::vector<std::string>& windowHandles, cv::Size maximum) {
  std::vector<SourceThumbnail> out;
  for (const auto& handle : windowHandles) {
    // Only handle "1" exists; any other handle gets an error and no picture, in request order.
    if (handle == "1") {
      out.push_back(Thumbnail("1", 1280, 720, maximum));
    } else {
      out.push_back({handle, {}, false, "The stand-in has no window " + handle});
    }
  }
  return out;
}
