/*
 * Drives one screen-server stream per source through numbered states: 0 before initialization, 1
 * ready or paused, 2 running, and 3 once the target is gone or the stream has ended. An
 * initializer looks up the display or window, fits the stream size into the canvas and attaches a
 * stream whose callbacks hop onto a private serial worker. There, SCKStreamOutputDelegate forwards
 * pictures, sound and the stream's end to the source until invalidate clears its owner. Pictures
 * are placed into a three-slot ring of canvas-sized BGRA mats and mirrored into per-slot textures,
 * and readers take the slot two behind the write index. Static helpers list monitors and windows
 * and re-resolve saved handles.
 */
#include "device/screen/SCKCaptureSource.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "device/screen/ShareableContent.h"
#include "logging/Log.h"
#include "platform/gpu/IGPUDevice.h"
#include "platform/video/MediaFrameTypes.h"
#include "util/ClientText.h"
#include "platform/SerialWorker.h"
#include "platform/SignalStack.h"

using pexon::capture_platform::SoundSampleBuffer;
using pexon::capture_platform::WindowSpaces;
namespace screen = pexon::screen;

namespace pexon::capture_platform {

namespace {

// Nanoseconds on the raw monotonic clock, which wall-clock changes do not move; used to stamp
// stream pictures and to age them in pollTick.
std::int64_t RawUptimeNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Waits for a completion that may come late or never; a late one finds the shared state alive.
class Completion {
 public:
  Completion() : state_(std::make_shared<State>()) {}
  // Every callback shares the state through its own copy of the pointer; an empty error string
  // means success to startCapture and stopPolling's callers alike.
  screen::Completion callback() const {
    return [state = state_](const std::string& error) {
      std::lock_guard lock(state->mutex);
      state->error = error;
      state->done = true;
      state->cv.notify_all();
    };
  }
  // The error text, or none when nothing came within `bound`.
  std::optional<std::string> wait(std::chrono::milliseconds bound) const {
    std::unique_lock lock(state_->mutex);
    // The predicate is checked before sleeping, so a completion that arrived before wait was
    // called is still seen; false comes back only when the bound passes with done unset.
    if (!state_->cv.wait_for(lock, bound, [&] { return state_->done; })) return std::nullopt;
    return state_->error;
  }

 private:
  // done separates "finished with an empty error", which is success, from "not finished yet".
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::string error;
  };
  std::shared_ptr<State> state_;
};

// Start and stop each wait at most this long; a timed-out start rolls back to state 1, while a
// timed-out stop is passed over silently.
constexpr auto kStartStopBound = std::chrono::seconds(3);

// A handle from a scene or a client, or a title from another program, fit for a log line.
std::string Printable(const std::string& text) { return pexon::util::SanitizedText(text, 64); }

}  // namespace

// Truncates fractional sizes, then fits the content's aspect into the canvas. For example,
// 1920x1080 content (a≈1.778) on a 1000x1000 canvas (k=1) is wider, giving 1000x562. 800x1200
// content (a≈0.667) on 1920x1080 gives 720x1080. Any non-positive dimension leaves the canvas size
// as is, and both sides are then clamped to at least 1.
cv::Size FittedStreamSize(double contentWidth, double contentHeight, int canvasWidth,
                          int canvasHeight) {
  const double w = std::trunc(contentWidth);
  const double h = std::trunc(contentHeight);
  int outW = canvasWidth;
  int outH = canvasHeight;
  if (w > 0 && h > 0 && canvasWidth > 0 && canvasHeight > 0) {
    const double a = w / h;
    const double k = static_cast<double>(canvasWidth) / canvasHeight;
    if (a > k) {
      outW = canvasWidth;
      outH = static_cast<int>(canvasWidth / a);
    } else {
      outW = static_cast<int>(canvasHeight * a);
      outH = canvasHeight;
    }
  }
  return {std::max(1, outW), std::max(1, outH)};
}

// Sizes the content as FittedStreamSize does but in floats. It centres the content vertically and
// puts its centre at three quarters of the canvas width, clamped to stay inside. For example,
// 800x1200 on 1920x1080 gives width 720 and x = min(1200, 1440−360) = 1080, with y 0. Content as
// wide as the canvas gets x 0. Invalid sizes give the whole canvas.
ContentViewport ContentViewportFor(int cw, int ch, int canvasWidth, int canvasHeight) {
  const float W = static_cast<float>(canvasWidth);
  const float H = static_cast<float>(canvasHeight);
  if (cw <= 0 || ch <= 0 || canvasWidth <= 0 || canvasHeight <= 0) return {0, 0, W, H};
  const float a = static_cast<float>(cw) / static_cast<float>(ch);
  const float k = W / H;
  const float fw = a > k ? W : a * H;
  const float fh = a > k ? W / a : H;
  const float x = std::max(0.0f, std::min(W - fw, 0.75f * W - 0.5f * fw));
  const float y = (H - fh) / 2.0f;
  return {x, y, fw, fh};
}

// Stops at the first non-digit, so "123abc" gives 123 and "abc" gives 0. The check after each
// digit returns 0 as soon as the value passes the 32-bit maximum, long before the 64-bit
// accumulator could overflow.
std::uint32_t WindowNumberOf(const std::string& handle) {
  std::uint64_t number = 0;
  for (char c : handle) {
    if (c < '0' || c > '9') break;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
    if (number > std::numeric_limits<std::uint32_t>::max()) return 0;
  }
  return static_cast<std::uint32_t>(number);
}

// Receives the stream's pictures and its end, and polls an off-screen window, all on the
// output worker. The owner is cleared by invalidate; once that has returned no call reaches it.
struct SCKStreamOutputDelegate : std::enable_shared_from_this<SCKStreamOutputDelegate> {
  SCKStreamOutputDelegate(SCKCaptureSource* source, std::shared_ptr<SerialWorker> queue)
      : owner(source), queue(std::move(queue)) {}
  ~SCKStreamOutputDelegate() { stopPolling(); }

  // Guards owner: each forwarding method holds it for its whole call into the source, so
  // invalidate waits out a call already inside.
  std::mutex mutex;
  SCKCaptureSource* owner = nullptr;
  std::shared_ptr<SerialWorker> queue;
  // Set while a screenshot is pending so at most one is outstanding; cleared when its picture is
  // delivered or comes back empty.
  std::atomic<bool> screenshotInFlight{false};
  // When the stream last delivered a non-empty picture; pollTick stays idle while this is recent.
  std::atomic<std::int64_t> lastFrameNs{0};

  // The poll timer: a thread that queues one tick per interval (never more than one waiting).
  std::mutex timerMutex;
  std::condition_variable timerWake;
  bool timerStop = false;
  std::thread timer;
  // True from posting a tick until that tick begins, so a slow worker never piles up ticks.
  std::atomic<bool> tickQueued{false};

  // Shared by stream pictures and screenshots; empty pictures, and any picture arriving after
  // invalidate, are dropped.
  void deliverFrame(const cv::Mat& picture) {
    std::lock_guard lock(mutex);
    if (owner != nullptr && !picture.empty()) owner->onFrameReceived(picture);
  }

  // Only stream pictures refresh lastFrameNs; screenshots call deliverFrame directly so they never
  // hold off further polling.
  void streamFrame(const cv::Mat& picture) {
    if (!picture.empty()) lastFrameNs.store(RawUptimeNs());
    deliverFrame(picture);
  }

  void sound(const SoundSampleBuffer& buffer) {
    std::lock_guard lock(mutex);
    if (owner != nullptr) owner->onAudioReceived(buffer);
  }

  // An empty description is logged as "unknown error"; after invalidate the stop is ignored.
  void streamStopped(const std::string& description) {
    std::lock_guard lock(mutex);
    if (owner == nullptr) return;
    PEXON_WARN("video", "SCKCaptureSource: stream stopped by ScreenCaptureKit: {}",
               description.empty() ? std::string("unknown error") : description);
    owner->onStreamStopped();
  }

  // Any earlier timer thread is stopped and joined first, and timerStop is reset before the new
  // thread starts so it does not exit at once. The tick holds only a weak pointer to the delegate,
  // so a tick that runs after the delegate is gone does nothing. Clearing tickQueued before
  // polling lets the timer queue the next tick while this one runs.
  void pollWindow(std::shared_ptr<screen::ScreenServer> server, std::uint32_t windowId,
                  screen::Target filter, screen::StreamConfig configuration) {
    stopPolling();
    {
      std::lock_guard lock(timerMutex);
      timerStop = false;
    }
    std::weak_ptr<SCKStreamOutputDelegate> weak = weak_from_this();
    auto tick = [weak, server, windowId, filter, configuration] {
      auto self = weak.lock();
      if (!self) return;
      self->tickQueued.store(false);
      self->pollTick(*server, windowId, filter, configuration);
    };
    // Deadlines advance by a fixed step from the start time, so the interval does not drift with
    // wake-up delays; the wait releases timerMutex while sleeping and wakes early once timerStop
    // is set.
    timer = std::thread([this, tick] {
      pexon::platform::EnsureSignalStack();
      std::unique_lock lock(timerMutex);
      auto next = std::chrono::steady_clock::now();
      while (!timerStop) {
        // exchange returns the old flag, so a tick is posted only when none is waiting.
        if (!tickQueued.exchange(true)) queue->post(tick);
        next += std::chrono::nanoseconds(SCKCaptureSource::kPollIntervalNs);
        timerWake.wait_until(lock, next, [&] { return timerStop; });
      }
    });
  }

  // Takes a screenshot only when all of these hold: the stream has been silent for kStreamFreshNs
  // (250 ms), the window is off screen or no longer described by the server, and no screenshot is
  // pending.
  void pollTick(screen::ScreenServer& server, std::uint32_t windowId, const screen::Target& filter,
                const screen::StreamConfig& configuration) {
    if (RawUptimeNs() - lastFrameNs.load() < SCKCaptureSource::kStreamFreshNs) return;
    const auto description = server.window(windowId);
    if (description && description->onScreen) return;  // the stream delivers
    if (screenshotInFlight.exchange(true)) return;
    std::weak_ptr<SCKStreamOutputDelegate> weak = weak_from_this();
    std::shared_ptr<SerialWorker> worker = queue;
    // The completion may come on any thread. An empty picture only releases the in-flight flag. A
    // real picture is posted to the worker so it is delivered in turn with stream pictures, and
    // the flag clears only after delivery.
    server.screenshot(filter, configuration.width, configuration.height,
                      [weak, worker](cv::Mat picture, std::string) {
                        if (picture.empty()) {
                          if (auto self = weak.lock()) self->screenshotInFlight.store(false);
                          return;
                        }
                        worker->post([weak, picture = std::move(picture)] {
                          auto self = weak.lock();
                          if (!self) return;
                          self->deliverFrame(picture);
                          self->screenshotInFlight.store(false);
                        });
                      });
  }

  // The flag is set under timerMutex so the timer's predicate sees it. Joining is skipped on the
  // timer thread itself, which cannot join itself. Repeated calls are harmless once the thread is
  // joined.
  void stopPolling() {
    {
      std::lock_guard lock(timerMutex);
      timerStop = true;
    }
    timerWake.notify_all();
    if (timer.joinable() && timer.get_id() != std::this_thread::get_id()) timer.join();
  }

  // Polling stops before owner is cleared; after mutex is taken, every later forwarding call sees
  // null and returns.
  void invalidate() {
    stopPolling();
    std::lock_guard lock(mutex);
    owner = nullptr;
  }
};

}  // namespace pexon::capture_platform

using pexon::capture_platform::SCKStreamOutputDelegate;

SCKCaptureSource::SCKCaptureSource(std::shared_ptr<screen::ScreenServer> server)
    : server_(std::move(server)) {}

// shutdown invalidates and drains the delegate first; only afterwards is the worker stopped, from
// this thread.
SCKCaptureSource::~SCKCaptureSource() {
  shutdown();
  if (outputQueue_) outputQueue_->stop();
}

bool SCKCaptureSource::attachStream(const screen::Target& target,
                                    const screen::StreamConfig& config) {
  // The earlier worker ends here, on this thread, never on its own.
  if (outputQueue_) outputQueue_->stop();
  // Each attach gets a fresh worker and delegate; the stream callbacks hold only weak pointers to
  // both, so they turn into no-ops once the source lets go.
  outputQueue_ = std::make_shared<SerialWorker>("pexon.sckcapture.output");
  output_ = std::make_shared<SCKStreamOutputDelegate>(this, outputQueue_);
  std::weak_ptr<SCKStreamOutputDelegate> weak = output_;
  std::weak_ptr<SerialWorker> weakQueue = outputQueue_;
  screen::StreamSink sink;
  // Pictures are handed over in place: the stream's thread waits while the worker takes it in.
  sink.frame = [weak, weakQueue](const cv::Mat& picture) {
    auto queue = weakQueue.lock();
    if (!queue) return;
    queue->post([weak, &picture] {
      if (auto self = weak.lock()) self->streamFrame(picture);
    });
    // The posted task holds picture by reference, so this flush has to follow the post: the
    // stream's picture stays valid only while this call waits.
    queue->flush();
  };
  // Stop notices are posted without waiting, with the description copied into the task.
  sink.stopped = [weak, weakQueue](const std::string& description) {
    if (auto queue = weakQueue.lock()) {
      queue->post([weak, description] {
        if (auto self = weak.lock()) self->streamStopped(description);
      });
    }
  };
  std::string error;
  stream_ = server_->createStream(target, config, std::move(sink), error);
  if (!stream_) {
    PEXON_ERROR("video", "SCKCaptureSource: addStreamOutput (video) failed: {}", error);
    return false;
  }
  // Sound is optional: its failure is logged but does not fail the attach.
  if (stream_->addSoundOutput(error)) {
    hasAudio_.store(true);
  } else {
    PEXON_WARN("video", "SCKCaptureSource: addStreamOutput (audio) failed, continuing video-only: {}",
               error);
  }
  return true;
}

// Fills all three slots with opaque black canvas-sized pictures under their guards;
// onFrameReceived skips empty slots, so it writes nothing before this. Textures are recreated only
// when a GPU with a native device is given; otherwise the slots stay CPU-only and
// getLatestMetalTexture yields null.
void SCKCaptureSource::allocatePictures(IGPUDevice* gpu, int canvasWidth, int canvasHeight) {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    std::lock_guard lock(slotGuards_[i]);
    slots_[i] = cv::Mat(canvasHeight, canvasWidth, CV_8UC4, cv::Scalar(0, 0, 0, 255));
  }
  releaseTextures();
  if (gpu == nullptr) return;
  metalDevice_ = static_cast<pexon::soft::Device*>(gpu->nativeDevice());
  if (metalDevice_ == nullptr) return;
  for (auto& texture : textures_) {
    texture = metalDevice_->NewTexture(pexon::soft::TextureDescriptor::Texture2D(
        pexon::soft::PixelFormat::BGRA8Unorm, canvasWidth, canvasHeight,
        pexon::soft::kUsageShaderRead, pexon::soft::StorageMode::Managed));
  }
}

void SCKCaptureSource::releaseTextures() {
  for (auto& texture : textures_) texture.reset();
  metalDevice_ = nullptr;
}

// Requires state 0. On success it records the target, resets stopped_, allocates the slots and
// enters state 1; startCapture is still needed to run the stream.
bool SCKCaptureSource::initializeMonitor(IGPUDevice* gpu, int monitorIndex, int canvasWidth,
                                         int canvasHeight) {
  if (state_.load() != 0) {
    PEXON_WARN("video", "SCKCaptureSource::initializeMonitor: already initialized");
    return false;
  }
  // monitorIndex is a position in the display list of this fresh content snapshot.
  auto content = pexon::capture_platform::ShareableContentSync(*server_);
  if (!content) return false;
  const int count = static_cast<int>(content->displays.size());
  if (monitorIndex < 0 || monitorIndex >= count) {
    PEXON_ERROR("video", "SCKCaptureSource: monitor index {} out of range ({})", monitorIndex,
                count);
    return false;
  }
  const screen::Display& display = content->displays[static_cast<std::size_t>(monitorIndex)];
  const screen::Target target{screen::TargetKind::kDisplay, display.id};
  const cv::Size fitted = pexon::capture_platform::FittedStreamSize(
      display.width, display.height, canvasWidth, canvasHeight);
  streamConfig_ = screen::StreamConfig{fitted.width, fitted.height, true, 30};
  filter_ = target;
  if (!attachStream(target, streamConfig_)) return false;
  kind_ = CaptureTargetKind::kMonitor;
  monitorIndex_ = monitorIndex;
  displayId_ = display.id;
  windowId_ = 0;
  stopped_.store(false);
  canvasWidth_ = canvasWidth;
  canvasHeight_ = canvasHeight;
  // These start at the display's size and are replaced by each delivered picture's size in
  // onFrameReceived.
  captureWidth_.store(display.width);
  captureHeight_.store(display.height);
  allocatePictures(gpu, canvasWidth, canvasHeight);
  state_.store(1);
  PEXON_INFO("video", "SCKCaptureSource: monitor {} initialized ({}x{} -> {}x{})", monitorIndex,
             display.width, display.height, canvasWidth, canvasHeight);
  return true;
}

// The handle's leading digits must name a window in the current shareable content. The window's
// fitted size serves both the stream and the screenshots taken while it is off screen.
bool SCKCaptureSource::initializeWindow(IGPUDevice* gpu, const std::string& windowHandle,
                                        int canvasWidth, int canvasHeight) {
  if (state_.load() != 0) {
    PEXON_WARN("video", "SCKCaptureSource::initializeWindow: already initialized");
    return false;
  }
  const std::uint32_t windowId = pexon::capture_platform::WindowNumberOf(windowHandle);
  if (windowId == 0) {
    PEXON_ERROR("video", "SCKCaptureSource: invalid window ID '{}'",
                pexon::capture_platform::Printable(windowHandle));
    return false;
  }
  auto content = pexon::capture_platform::ShareableContentSync(*server_);
  if (!content) return false;
  const auto found = std::find_if(content->windows.begin(), content->windows.end(),
                                  [&](const screen::Window& w) { return w.number == windowId; });
  if (found == content->windows.end()) {
    PEXON_ERROR("video", "SCKCaptureSource: window ID {} not found in shareable content", windowId);
    return false;
  }
  const screen::Target target{screen::TargetKind::kWindow, windowId};
  const cv::Size fitted = pexon::capture_platform::FittedStreamSize(
      found->width, found->height, canvasWidth, canvasHeight);
  streamConfig_ = screen::StreamConfig{fitted.width, fitted.height, true, 30};
  screenshotConfig_ = streamConfig_;
  filter_ = target;
  if (!attachStream(target, streamConfig_)) return false;
  kind_ = CaptureTargetKind::kWindow;
  monitorIndex_ = -1;
  displayId_ = 0;
  windowId_ = windowId;
  stopped_.store(false);
  canvasWidth_ = canvasWidth;
  canvasHeight_ = canvasHeight;
  captureWidth_.store(found->width);
  captureHeight_.store(found->height);
  allocatePictures(gpu, canvasWidth, canvasHeight);
  state_.store(1);
  PEXON_INFO("video", "SCKCaptureSource: window {} initialized ('{}' {}x{})", windowId,
             found->title.empty() ? std::string("(untitled)")
                                  : pexon::capture_platform::Printable(found->title),
             found->width,
             found->height);
  return true;
}

// Moves state 1 to 2 before starting, so a concurrent second call fails the exchange. On timeout,
// on error, or with no stream (reported as "no stream"), the state returns to 1 and the start can
// be retried.
void SCKCaptureSource::startCapture() {
  std::lock_guard lifecycle(lifecycleMutex_);
  int expected = 1;
  if (!state_.compare_exchange_strong(expected, 2)) {
    PEXON_WARN("video", "SCKCaptureSource::startCapture: not in kPaused state");
    return;
  }
  pexon::capture_platform::Completion started;
  if (stream_) stream_->start(started.callback());
  const auto outcome = stream_ ? started.wait(pexon::capture_platform::kStartStopBound) : std::optional<std::string>("no stream");
  if (!outcome) {
    PEXON_ERROR("video", "SCKCaptureSource: startCapture timed out");
    state_.store(1);
    return;
  }
  if (!outcome->empty()) {
    PEXON_ERROR("video", "SCKCaptureSource: startCapture failed: {}", *outcome);
    state_.store(1);
    return;
  }
  // Only window sources poll; screenshots use the window's fitted size.
  if (kind_ == CaptureTargetKind::kWindow && output_ && filter_) {
    output_->pollWindow(server_, windowId_, *filter_, screenshotConfig_);
  }
}

// Acts only from state 2, so a source in state 3 is left as it is. Polling stops before the stream
// so no screenshot path keeps running while paused.
void SCKCaptureSource::pauseCapture() {
  std::lock_guard lifecycle(lifecycleMutex_);
  int expected = 2;
  if (!state_.compare_exchange_strong(expected, 1)) return;
  if (output_) output_->stopPolling();
  stopStream();
}

// Callers hold lifecycleMutex_. A timeout passes silently; only a reported error is logged.
void SCKCaptureSource::stopStream() {
  if (!stream_) return;
  pexon::capture_platform::Completion stopped;
  stream_->stop(stopped.callback());
  const auto outcome = stopped.wait(pexon::capture_platform::kStartStopBound);
  if (outcome && !outcome->empty()) {
    PEXON_WARN("video", "SCKCaptureSource: stopCapture error: {}", *outcome);
  }
}

// The stream is stopped only in states 2 and 3, and the early return happens only when nothing was
// ever set up. The delegate is invalidated and the worker flushed before the stream and textures
// are released, so no callback touches them afterwards. Returning to state 0 allows a new
// initialize.
void SCKCaptureSource::shutdown() {
  std::lock_guard lifecycle(lifecycleMutex_);
  const int state = state_.load();
  if (state != 0 && stream_ && (state == 2 || state == 3)) stopStream();
  if (state == 0 && !stream_ && !output_) return;
  // Drain: once the delegate lets go of this source and the worker has run what was queued,
  // no callback is inside and none will enter.
  if (output_) {
    output_->invalidate();
    if (outputQueue_) outputQueue_->flush();
  }
  stream_.reset();
  filter_.reset();
  streamConfig_ = {};
  screenshotConfig_ = {};
  output_.reset();
  releaseTextures();
  state_.store(0);
}

// From state 1 or 2, a dead target sets stopped_ and moves to 3. The compare-exchange loses if
// another thread changed the state meanwhile, so whatever is current gets returned.
int SCKCaptureSource::refreshState() {
  const int state = state_.load();
  if ((state == 1 || state == 2) && !isTargetAlive()) {
    stopped_.store(true);
    int expected = state;
    state_.compare_exchange_strong(expected, 3);
    return state_.load();
  }
  return state;
}

// Once stopped_ is set this stays false until the next initialize resets it. Windows count as
// alive while the server still describes them, displays while online; a zero display id counts as
// gone.
bool SCKCaptureSource::isTargetAlive() const {
  if (stopped_.load()) return false;
  if (kind_ == CaptureTargetKind::kWindow) return server_->window(windowId_).has_value();
  if (displayId_ == 0) return false;
  return server_->displayOnline(displayId_);
}

// compare_exchange_weak reloads state when it fails, so the loop retries against the latest value;
// states 0 and 3 are left untouched.
void SCKCaptureSource::onStreamStopped() {
  int state = state_.load();
  while (state != 0 && state != 3) {
    if (state_.compare_exchange_weak(state, 3)) {
      stopped_.store(true);
      return;
    }
  }
}

// Clears the new-picture flag and returns a copy taken under the slot's guard, so later writes
// cannot change the returned picture.
cv::Mat SCKCaptureSource::getLatestFrame() const {
  newPicture_.store(false);
  const int slot = publishedSlot();
  std::lock_guard lock(slotGuards_[static_cast<std::size_t>(slot)]);
  return slots_[static_cast<std::size_t>(slot)].clone();
}

void* SCKCaptureSource::getLatestMetalTexture() const {
  return textures_[static_cast<std::size_t>(publishedSlot())].get();
}

// Uses the last delivered picture's size, so the result matches how onFrameReceived placed it on
// the canvas.
ContentViewport SCKCaptureSource::contentViewport() const {
  return pexon::capture_platform::ContentViewportFor(captureWidth_.load(), captureHeight_.load(),
                                                     canvasWidth_, canvasHeight_);
}

// Writes slot writeIndex_ and then advances it, so publishedSlot, (write+2)%3, is the slot written
// last. For example, after writing slot 0 the index becomes 1 and the published slot is (1+2)%3 =
// 0. A picture of exactly canvas size is copied; any other is resized into ContentViewportFor's
// rectangle on black, clipped to the canvas.
void SCKCaptureSource::onFrameReceived(const cv::Mat& frame) {
  const int w = frame.cols;
  const int h = frame.rows;
  captureWidth_.store(w);
  captureHeight_.store(h);
  const int slot = writeIndex_.load();
  {
    std::lock_guard lock(slotGuards_[static_cast<std::size_t>(slot)]);
    cv::Mat& picture = slots_[static_cast<std::size_t>(slot)];
    // Slot not yet allocated: nothing is written or published, though the capture size was already
    // updated.
    if (picture.empty()) return;
    if (w == canvasWidth_ && h == canvasHeight_) {
      frame.copyTo(picture);
    } else {
      picture.setTo(cv::Scalar(0, 0, 0, 255));
      const ContentViewport rect =
          pexon::capture_platform::ContentViewportFor(w, h, canvasWidth_, canvasHeight_);
      const cv::Rect target(static_cast<int>(rect.x), static_cast<int>(rect.y),
                            static_cast<int>(rect.width), static_cast<int>(rect.height));
      const cv::Rect inside = target & cv::Rect(0, 0, canvasWidth_, canvasHeight_);
      if (inside.width > 0 && inside.height > 0) {
        // roi shares memory with the slot, so resizing into it fills the slot directly.
        cv::Mat roi = picture(inside);
        cv::resize(frame, roi, inside.size(), 0, 0, cv::INTER_LINEAR);
      }
    }
    // The whole canvas is uploaded while the guard is still held, so the texture and the picture
    // of a slot stay in step.
    if (auto& texture = textures_[static_cast<std::size_t>(slot)]) {
      texture->ReplaceRegion(pexon::soft::Region::Make2D(0, 0, canvasWidth_, canvasHeight_), 0,
                             picture.data, picture.step[0]);
    }
  }
  // Publication comes after the guard is released; hasNewFrame and frameSeq then report the new
  // picture.
  writeIndex_.store((slot + 1) % 3);
  newPicture_.store(true);
  frameSeq_.fetch_add(1);
}

void SCKCaptureSource::setAudioBufferCallback(AudioBufferCallback callback) {
  std::lock_guard lock(audioMutex_);
  audioCallback_ = std::move(callback);
}

// Accepts only 32-bit float samples with at least one channel and a positive rate; any other
// format is reported once per process and dropped. A single buffer is taken as interleaved and
// copied up to the shorter of the two sizes. Several buffers are taken as planar, one per channel,
// and interleaved into samples[j*channels+i]. Samples that are missing stay 0.
void SCKCaptureSource::onAudioReceived(const SoundSampleBuffer& buffer) {
  {
    std::lock_guard lock(audioMutex_);
    // Skips the conversion when nobody listens; the callback is checked again under the lock
    // before it is called, since it may have been cleared in between.
    if (!audioCallback_) return;
  }
  const bool isFloat = (buffer.formatFlags & SoundSampleBuffer::kFormatIsFloat) != 0;
  const auto rate = static_cast<std::int64_t>(buffer.sampleRate);
  if (!isFloat || buffer.bitsPerChannel != 32 || buffer.channels == 0 || rate <= 0) {
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true)) {
      PEXON_ERROR("video", "SCK audio: unsupported format sr={} ch={} bits={} float={}",
                  buffer.sampleRate, buffer.channels, buffer.bitsPerChannel, isFloat);
    }
    return;
  }
  const std::int64_t frames = buffer.frames;
  if (frames <= 0 || buffer.buffers.empty()) return;
  const std::size_t channels = buffer.channels;
  std::vector<float> samples(static_cast<std::size_t>(frames) * channels, 0.0f);
  if (buffer.buffers.size() == 1) {
    const std::size_t bytes = std::min(samples.size() * sizeof(float), buffer.buffers[0].size());
    std::memcpy(samples.data(), buffer.buffers[0].data(), bytes);
  } else {
    const std::size_t planes = std::min(buffer.buffers.size(), channels);
    for (std::size_t i = 0; i < planes; ++i) {
      const auto& plane = buffer.buffers[i];
      if (plane.size() < sizeof(float)) continue;
      const std::size_t count =
          std::min(plane.size() / sizeof(float), static_cast<std::size_t>(frames));
      for (std::size_t j = 0; j < count; ++j) {
        std::memcpy(&samples[j * channels + i], plane.data() + j * sizeof(float), sizeof(float));
      }
    }
  }
  std::int64_t ptsUs = 0;
  // Converts value/timescale to rounded microseconds: 90000/600 = 150 s becomes 150000000 µs. With
  // no valid time the stamp is 0.
  if (buffer.presentationTime && buffer.presentationTime->second > 0) {
    const long double seconds = static_cast<long double>(buffer.presentationTime->first) /
                                buffer.presentationTime->second;
    ptsUs = static_cast<std::int64_t>(std::llround(seconds * 1000000.0L));
  }
  pexon::video::TimedAudioBuffer out;
  out.samples = std::move(samples);
  out.mediaPtsUs = decltype(out.mediaPtsUs)(ptsUs);
  // Integer division truncates: 1024 frames at 48000 Hz gives 21333 µs.
  out.durationUs = frames * 1000000 / rate;
  out.sampleRate = static_cast<std::int32_t>(rate);
  out.channels = static_cast<std::int32_t>(channels);
  // The callback runs with audioMutex_ held, so setAudioBufferCallback blocks until it returns.
  std::lock_guard lock(audioMutex_);
  if (audioCallback_) audioCallback_(std::move(out));
}

pexon::devices::Permission SCKCaptureSource::CheckScreenRecordingPermission(
    screen::ScreenServer& server) {
  // Granted exactly when the server names no reason for being unavailable; the reason travels with
  // the result.
  const std::string why = server.unavailable();
  return pexon::devices::Permission{why.empty(), why};
}

pexon::devices::Permission SCKCaptureSource::RequestScreenRecordingPermission(
    screen::ScreenServer& server) {
  // The same check as CheckScreenRecordingPermission, with the outcome logged.
  const auto permission = CheckScreenRecordingPermission(server);
  PEXON_INFO("video", "SCKCaptureSource: screen recording request granted={}",
             permission.granted ? "true" : "false");
  return permission;
}

// index is the position in the server's display list. The main display is called Primary Display
// and others "Display N", with N one-based, so the second entry is "Display 2".
std::vector<MonitorInfo> SCKCaptureSource::enumerateMonitors(screen::ScreenServer& server) {
  std::vector<MonitorInfo> out;
  const auto displays = server.displays();
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const auto& d = displays[i];
    MonitorInfo m;
    m.index = static_cast<int>(i);
    m.deviceId = d.name;
    m.friendlyName = d.main ? std::string("Primary Display") : "Display " + std::to_string(i + 1);
    m.width = d.width;
    m.height = d.height;
    m.primary = d.main;
    m.displayId = d.id;
    out.push_back(std::move(m));
  }
  return out;
}

// Keeps layer-0 windows that are not fully transparent, at least 64x64, and that have a title or
// owner name, skipping the excluded handle when it parses. Off-screen windows also need a running,
// regular owner.
std::vector<WindowInfo> SCKCaptureSource::enumerateWindows(screen::ScreenServer& server,
                                                           const std::string& excludeHandle) {
  const std::uint32_t excluded = pexon::capture_platform::WindowNumberOf(excludeHandle);
  const auto spaces = WindowSpaces::Read(server);
  const auto windows = server.windows(!spaces.has_value());
  auto holds = [](const std::vector<std::uint64_t>& list, std::uint64_t id) {
    return std::find(list.begin(), list.end(), id) != list.end();
  };
  std::vector<WindowInfo> out;
  for (const auto& w : windows) {
    if (excluded != 0 && w.number == excluded) continue;
    if (w.layer != 0) continue;
    if (w.alpha && *w.alpha <= 0.0) continue;
    if (w.width < 64 || w.height < 64) continue;
    if (w.title.empty() && w.ownerName.empty()) continue;
    if (!w.onScreen && (!w.ownerRunning || !w.regularOwner)) continue;
    WindowPlacement placement = WindowPlacement::kCurrent;
    int desktop = 0;
    // When spaces can be read, an off-screen window is classed by its spaces in this order:
    // fullscreen, then the current space (reported as minimized), then the first listed desktop
    // holding it, with a one-based number. A window in none of these is dropped. Without space
    // data, off-screen windows stay kCurrent.
    if (spaces && !w.onScreen) {
      const auto of = spaces->of(w);
      if (of.empty()) continue;
      if (std::any_of(of.begin(), of.end(), [&](auto id) { return holds(spaces->fullScreen, id); })) {
        placement = WindowPlacement::kFullscreen;
      } else if (std::any_of(of.begin(), of.end(),
                             [&](auto id) { return holds(spaces->current, id); })) {
        placement = WindowPlacement::kMinimized;
      } else {
        std::optional<int> position;
        for (std::size_t i = 0; i < spaces->desktops.size() && !position; ++i) {
          if (holds(of, spaces->desktops[i])) position = static_cast<int>(i) + 1;
        }
        if (!position) continue;
        placement = WindowPlacement::kDesktop;
        desktop = *position;
      }
    }
    WindowInfo info;
    info.handleId = std::to_string(w.number);
    info.title = w.title;
    info.processName = w.ownerName;
    info.width = w.width;
    info.height = w.height;
    info.placement = placement;
    info.desktop = desktop;
    info.isMinimized = placement == WindowPlacement::kMinimized;
    info.windowId = w.number;
    info.bundleId = w.bundleId;
    info.appPath = w.appPath;
    out.push_back(std::move(info));
  }
  return out;
}

std::optional<std::string> SCKCaptureSource::resolveWindow(screen::ScreenServer& server,
                                                           const std::string& handle,
                                                           const std::string& title,
                                                           const std::string& processName) {
  // Matching runs against the filtered list, so a window that enumerateWindows leaves out counts
  // as missing here.
  const auto windows = enumerateWindows(server, "");
  for (const auto& w : windows) {
    if (w.handleId == handle) return handle;
  }
  // A replacement is picked from the listed windows by title and exact process name; with neither
  // given there is nothing to match.
  if (!processName.empty() || !title.empty()) {
    auto picked = pexon::capture_platform::PickReplacementWindow(
        windows, title, processName, pexon::capture_platform::ProcessNameMatch::kExact);
    if (picked) return picked;
    PEXON_WARN("video", "Invalid window ID for capture: {} (re-resolve failed)",
               pexon::capture_platform::Printable(handle));
    return std::nullopt;
  }
  PEXON_WARN("video", "Invalid window ID for capture: {} (no process/title for re-resolve)",
             pexon::capture_platform::Printable(handle));
  return std::nullopt;
}

int SCKCaptureSource::resolveMonitor(const std::string& deviceId, const std::string& name,
                                     const std::vector<MonitorInfo>& monitors) {
  return pexon::capture_platform::MatchMonitor(deviceId, name, monitors);
}
