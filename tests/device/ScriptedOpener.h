/*
 * Stands in for the camera session opener in tests. Each ScriptedCamera entry decides how open()
 * behaves for the device with the same unique_id. A State object is shared through shared_ptr
 * between the opener, the test and every Session it hands out; it records how many opens began and
 * how many sessions were destroyed. list() and open() work on a locked copy of the listing, so
 * SetCameras from another thread takes effect on the next call without disturbing one in progress.
 * A hanging camera blocks open() on State's condition variable until Release() sets released.
 */
#pragma once
// A session opener driven by a script: per camera an open latency, a hang until released, an
// error to report or an exception to throw, and pictures delivered as soon as it opens; sessions
// that count their destruction. The listing can be changed while the opener is in use.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "device/camera/MacCaptureSession.h"
#include "platform/gpu/soft/SoftGpu.h"

namespace pexon::test {

// open() matches an entry to the requested device by unique_id alone, and the first entry with
// that id wins, so a later duplicate is never used.
struct ScriptedCamera {
  pexon::camera::MacCameraDevice device;
  // Slept before anything else in open(), including before a hang wait; zero or a negative value
  // skips the sleep.
  std::chrono::milliseconds latency{0};
  bool hang = false;  // until Release
  // Checked after throws, so a camera with both set throws and the sink never sees this error.
  CameraErrorCode error = kCameraErrorNone;
  std::string errorText;
  bool throws = false;
  int framesOnOpen = 0;  // BGRA pictures delivered right after the session starts
};

class ScriptedOpener : public pexon::camera::MacCaptureSessionOpener {
 public:
  // The mutex guards released and lastSink; the two counters are atomic so tests can read them
  // without taking it.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    // Counted at the very start of open(), so it includes opens that hang, throw, report an error
    // or find no camera.
    std::atomic<int> opens{0};
    std::atomic<int> closed{0};
    // Set before the throw and error checks, so it names the sink of the latest open that matched
    // a camera, even a failed one.
    pexon::camera::MacCaptureSink* lastSink = nullptr;
  };

  class Session : public pexon::camera::MacCaptureSession {
   public:
    explicit Session(std::shared_ptr<State> state) : state(std::move(state)) {}
    // Counts destruction, so a test can tell when the code under test has let a session go.
    ~Session() override { state->closed++; }
    std::shared_ptr<State> state;
  };

  explicit ScriptedOpener(std::vector<ScriptedCamera> cameras, std::shared_ptr<State> state)
      : cameras(std::move(cameras)), state(std::move(state)) {}

  pexon::camera::CameraPermission permission(std::string&) override {
    return pexon::camera::CameraPermission::Granted;
  }
  bool accessGranted() override { return true; }
  std::vector<pexon::camera::MacCameraDevice> list() override {
    std::vector<pexon::camera::MacCameraDevice> out;
    // Reports devices in the order of the script in effect at the call.
    for (const auto& c : Cameras()) out.push_back(c.device);
    return out;
  }
  std::unique_ptr<pexon::camera::MacCaptureSession> open(
      const pexon::camera::MacCameraDevice& device, const pexon::camera::CaptureRequest&,
      pexon::camera::MacCaptureSink& sink) override {
    state->opens++;
    // Iterates a copy, so SetCameras during a long latency or a hang does not change what this
    // open does.
    for (const auto& c : Cameras()) {
      if (c.device.unique_id != device.unique_id) continue;
      if (c.latency.count() > 0) std::this_thread::sleep_for(c.latency);
      if (c.hang) {
        std::unique_lock<std::mutex> lock(state->mutex);
        // The predicate guards against spurious wakeups and returns at once if Release already
        // ran.
        state->cv.wait(lock, [&] { return state->released; });
      }
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->lastSink = &sink;
      }
      // Thrown after lastSink is recorded and before any sink call.
      if (c.throws) throw std::runtime_error("scripted failure");
      if (c.error != kCameraErrorNone) {
        sink.reportError(c.error, c.errorText);
        return nullptr;
      }
      // The period is 33333 µs whatever the request asked, and it is reported before any picture.
      sink.startFramePeriod(33333);
      for (int i = 0; i < c.framesOnOpen; ++i) {
        auto picture = pexon::soft::PixelBuffer::Create(16, 8, pexon::soft::kFourCC_BGRA);
        // Picture i is stamped 33333*i µs; three frames give 0, 33333 and 66666.
        sink.deliverPixelBuffer(picture.get(), std::int64_t{33333} * i);
      }
      return std::make_unique<Session>(state);
    }
    // Reached only when no scripted camera has the device's id; the message quotes the requested
    // device's name, not its id.
    sink.reportError(kCameraErrorNotFound, "Camera \"" + device.name + "\" not found");
    return nullptr;
  }

  std::vector<ScriptedCamera> Cameras() {
    std::lock_guard<std::mutex> lock(camerasMutex);
    return cameras;
  }
  void SetCameras(std::vector<ScriptedCamera> next) {
    std::lock_guard<std::mutex> lock(camerasMutex);
    cameras = std::move(next);
  }

  // Wakes every open() blocked on a hanging camera; since Release only ever sets released to true,
  // later hanging opens do not block at all.
  void Release() {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->released = true;
    state->cv.notify_all();
  }

  // Guards only cameras; because open() works on a copy, SetCameras never waits for an open that
  // is sleeping or hanging.
  std::mutex camerasMutex;
  std::vector<ScriptedCamera> cameras;
  std::shared_ptr<State> state;
};

// Records what reaches a sink.
class RecordingSink : public pexon::camera::MacCaptureSink {
 public:
  void startFramePeriod(std::int64_t periodUs) override {
    std::lock_guard<std::mutex> lock(mutex);
    periods.push_back(periodUs);
  }
  void deliverPixelBuffer(pexon::camera::CapturePixelBuffer* buffer,
                          std::optional<std::int64_t> timeUs) override;
  void dropSample(pexon::camera::PictureLoss loss, std::optional<std::int64_t>) override {
    std::lock_guard<std::mutex> lock(mutex);
    drops.push_back(loss);
  }
  void reportError(CameraErrorCode code, const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex);
    errors.emplace_back(code, message);
  }
  // Guards every vector below; tests lock it before reading, because sink calls can come from
  // other threads.
  std::mutex mutex;
  std::vector<std::int64_t> periods;
  std::vector<std::pair<CameraErrorCode, std::string>> errors;
  std::vector<pexon::camera::PictureLoss> drops;
  std::vector<cv::Vec4b> centres;  // the centre pixel of each delivered picture
  std::vector<std::int64_t> times;
};

}  // namespace pexon::test
