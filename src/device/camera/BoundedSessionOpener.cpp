/*
 * Runs each camera open on its own detached thread and lets the caller wait at most the bound for
 * it. The open thread and the waiting caller meet through a shared Attempt, and whichever side
 * takes its mutex first decides whether the session reaches the caller or is closed late. Sink
 * calls pass through a GatedSink that the caller shuts when it gives up. A device whose open timed
 * out stays in the unanswered set, and is refused, until that open returns.
 */
#include "device/camera/BoundedSessionOpener.h"

#include <condition_variable>
#include <exception>
#include <stdexcept>
#include <thread>

#include "logging/Log.h"
#include "platform/Threads.h"

namespace pexon::camera {
namespace {

constexpr const char* kLog = "camera";

// Forwards each sink call under one mutex, so once shut() returns no forwarded call is still
// running and none reaches the target afterwards.
class GatedSink : public MacCaptureSink {
 public:
  explicit GatedSink(MacCaptureSink* target) : target(target) {}

  void startFramePeriod(std::int64_t periodUs) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (target) target->startFramePeriod(periodUs);
  }
  void deliverPixelBuffer(CapturePixelBuffer* buffer, std::optional<std::int64_t> timeUs) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (target) target->deliverPixelBuffer(buffer, timeUs);
  }
  void dropSample(PictureLoss loss, std::optional<std::int64_t> timeUs) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (target) target->dropSample(loss, timeUs);
  }
  void reportError(CameraErrorCode code, const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (target) target->reportError(code, message);
  }
  void shut() {
    std::lock_guard<std::mutex> lock(mutex);
    target = nullptr;
  }

 private:
  std::mutex mutex;
  MacCaptureSink* target;
};

// The open thread sets done and the caller sets givenUp, both under the mutex and each only while
// the other is unset, so at most one of them is ever true.
struct Attempt {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool givenUp = false;
  std::unique_ptr<MacCaptureSession> session;
  std::exception_ptr error;
};

class GatedSession : public MacCaptureSession {
 public:
  GatedSession(std::shared_ptr<GatedSink> gate, std::unique_ptr<MacCaptureSession> inner)
      : gate(std::move(gate)), inner(std::move(inner)) {}
  // The inner session goes first, since destroying it ends its sink calls, and those calls pass
  // through the gate this object keeps alive.
  ~GatedSession() override {
    inner.reset();
    gate.reset();
  }

 private:
  std::shared_ptr<GatedSink> gate;
  std::unique_ptr<MacCaptureSession> inner;
};

std::string ExceptionText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown exception";
  }
}

}  // namespace

std::string WithinText(std::chrono::milliseconds bound) {
  // For example 60000 ms gives "60 s" and 1500 ms gives "1500 ms".
  const auto ms = bound.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

BoundedSessionOpener::BoundedSessionOpener(std::unique_ptr<MacCaptureSessionOpener> inner,
                                           std::chrono::milliseconds bound)
    : shared(std::make_shared<Shared>()), bound(bound) {
  shared->inner = std::move(inner);
}

CameraPermission BoundedSessionOpener::permission(std::string& message) {
  return shared->inner->permission(message);
}

bool BoundedSessionOpener::accessGranted() { return shared->inner->accessGranted(); }

std::vector<MacCameraDevice> BoundedSessionOpener::list() { return shared->inner->list(); }

std::unique_ptr<MacCaptureSession> BoundedSessionOpener::open(const MacCameraDevice& device,
                                                              const CaptureRequest& request,
                                                              MacCaptureSink& sink) {
  // Taken before the refusal check and the thread start, so the bound covers them too.
  const auto start = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (shared->unanswered.count(device.unique_id) != 0) {
      PEXON_WARN(kLog, "Camera \"{}\" has still not answered its last open; not opening it again",
                 device.name);
      // Reports here itself, keeping the opener contract of one reportError for each null result.
      sink.reportError(kCameraErrorOpenUnanswered,
                       "Camera \"" + device.name + "\" is still not answering");
      return nullptr;
    }
  }
  auto gate = std::make_shared<GatedSink>(&sink);
  auto attempt = std::make_shared<Attempt>();

  // The thread holds its own references and copies because it may outlive this call and this
  // opener.
  std::thread([state = shared, gate, attempt, device, request]() {
    pexon::platform::NameCurrentThread("camera-open", true);
    std::unique_ptr<MacCaptureSession> session;
    std::exception_ptr error;
    try {
      session = state->inner->open(device, request, *gate);
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::unique_lock<std::mutex> lock(attempt->mutex);
      if (!attempt->givenUp) {
        attempt->done = true;
        attempt->session = std::move(session);
        attempt->error = error;
        attempt->cv.notify_all();
        return;
      }
    }
    if (error) {
      PEXON_WARN(kLog, "Camera \"{}\" answered its open late, failing: {}", device.name,
                 ExceptionText(error));
    } else {
      PEXON_WARN(kLog, "Camera \"{}\" answered its open late; closing it", device.name);
    }
    // The late session is closed here, and erasing the device afterwards lets it be opened again.
    session.reset();
    std::lock_guard<std::mutex> lock(state->mutex);
    state->unanswered.erase(device.unique_id);
  }).detach();

  std::unique_lock<std::mutex> lock(attempt->mutex);
  attempt->cv.wait_until(lock, start + bound, [&] { return attempt->done; });
  if (attempt->done) {
    // An exception thrown inside the bound surfaces on the caller's thread.
    if (attempt->error) std::rethrow_exception(attempt->error);
    if (attempt->session) {
      return std::make_unique<GatedSession>(gate, std::move(attempt->session));
    }
    // A null session means the inner opener already reported through the gate.
    return nullptr;
  }
  attempt->givenUp = true;
  {
    std::lock_guard<std::mutex> sharedLock(shared->mutex);
    // Inserted while the attempt mutex is still held, so the open thread, which must take that
    // mutex first, can only erase it afterwards.
    shared->unanswered.insert(device.unique_id);
  }
  lock.unlock();
  // Shutting waits for any forwarded call in progress, so from here on nothing more reaches the
  // caller's sink.
  gate->shut();
  const std::string within = WithinText(bound);
  PEXON_ERROR(kLog, "Camera \"{}\" did not answer its open within {}; giving up on it", device.name,
              within);
  sink.reportError(kCameraErrorOpenUnanswered,
                   "Camera \"" + device.name + "\" did not answer within " + within);
  return nullptr;
}

}  // namespace pexon::camera
