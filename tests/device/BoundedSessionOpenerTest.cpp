/*
 * Exercises BoundedSessionOpener wrapped around a ScriptedOpener with a time bound, 1500 ms in Rig
 * unless given. Answers within the bound reach the caller as they are: a session that forwards
 * sink calls and closes when released, a reported error, or a rethrown exception. An answer past
 * the bound makes open return null with an unanswered error. The same camera is then refused, with
 * no new inner open, until the hung open returns; a late session is closed and a late failure is
 * only logged. RecordingSink's pixel delivery and the pixel buffer wrap and lease helpers are
 * tested here too.
 */
#include "device/camera/BoundedSessionOpener.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/LogCapture.h"
#include "device/ScriptedOpener.h"
#include "platform/gpu/soft/SoftGpu.h"
#include "support/Wait.h"

using pexon::test::HasExactLine;
using pexon::test::LogCapture;

namespace pexon::test {

// Wraps the buffer before taking the sink lock, then records the timestamp when one is given and
// the centre pixel of the wrapped picture. A buffer that cannot be wrapped records an all-zero
// pixel instead, so centres gains one entry per delivery either way. For a 1280x720 picture the
// centre read is row 360, column 640.
void RecordingSink::deliverPixelBuffer(pexon::camera::CapturePixelBuffer* buffer,
                                       std::optional<std::int64_t> timeUs) {
  CameraFrame frame;
  const bool wrapped = pexon::camera::WrapPixelBufferAsCameraFrame(buffer, frame);
  std::lock_guard<std::mutex> lock(mutex);
  if (timeUs) times.push_back(*timeUs);
  centres.push_back(wrapped ? frame.picture.at<cv::Vec4b>(frame.picture.rows / 2, frame.picture.cols / 2)
                            : cv::Vec4b(0, 0, 0, 0));
}

}  // namespace pexon::test

namespace {

using namespace std::chrono_literals;
using pexon::camera::BoundedSessionOpener;
using pexon::camera::CaptureRequest;
using pexon::camera::MacCameraDevice;
using pexon::test::Eventually;
using pexon::test::RecordingSink;
using pexon::test::ScriptedCamera;
using pexon::test::ScriptedOpener;

// The display name is "Cam " plus the id, which is the name the expected error and log texts
// quote, e.g. "Cam slow".
MacCameraDevice Cam(const std::string& id) { return MacCameraDevice{0, "Cam " + id, id, 2, false}; }

ScriptedCamera Camera(const std::string& id) {
  ScriptedCamera c;
  c.device = Cam(id);
  return c;
}

// The error text is what FailuresInTimeReachTheCaller expects to reach the caller's sink
// unchanged, alongside the code.
ScriptedCamera Failing(const std::string& id, CameraErrorCode code) {
  ScriptedCamera c = Camera(id);
  c.error = code;
  c.errorText = "scripted " + id;
  return c;
}

struct Rig {
  explicit Rig(std::vector<ScriptedCamera> cameras, std::chrono::milliseconds bound = 1500ms)
      : state(std::make_shared<ScriptedOpener::State>()) {
    // The raw pointer is taken before ownership moves into the opener, so the test can still
    // Release the scripted opener's hanging opens and read its counts through the shared State.
    auto inner = std::make_unique<ScriptedOpener>(std::move(cameras), state);
    scripted = inner.get();
    opener = std::make_unique<BoundedSessionOpener>(std::move(inner), bound);
  }
  // Releasing in the destructor lets any open still hanging return before the opener member is
  // destroyed.
  ~Rig() { scripted->Release(); }
  std::shared_ptr<ScriptedOpener::State> state;
  ScriptedOpener* scripted;
  std::unique_ptr<BoundedSessionOpener> opener;
};

TEST(BoundedSessionOpener, AnswerInTimeReturnsTheSessionAndKeepsTheGateOpen) {
  LogCapture log("camera");
  Rig rig({Camera("a")});
  RecordingSink sink;
  auto session = rig.opener->open(Cam("a"), CaptureRequest{1280, 720, 30}, sink);
  ASSERT_NE(session, nullptr);
  {
    std::lock_guard<std::mutex> lock(sink.mutex);
    // A 30 fps request gives 1000000 / 30 = 33333 once truncated.
    EXPECT_EQ(sink.periods, std::vector<std::int64_t>{33333});
  }
  // Dropping through the sink the inner opener was handed lands in the caller's sink, showing the
  // returned session forwards sink calls.
  rig.state->lastSink->dropSample(pexon::camera::PictureLoss::OsLate, std::nullopt);
  EXPECT_EQ(sink.drops.size(), 1u);
  session.reset();
  EXPECT_EQ(rig.state->closed.load(), 1);
}

TEST(BoundedSessionOpener, FailuresInTimeReachTheCaller) {
  struct Case {
    ScriptedCamera camera;
    CameraErrorCode code;
  };
  const std::vector<Case> cases = {
      {Failing("busy", kCameraErrorInUse), kCameraErrorInUse},
      {Failing("bad", kCameraErrorSessionConfig), kCameraErrorSessionConfig},
  };
  for (const auto& c : cases) {
    Rig rig({c.camera});
    RecordingSink sink;
    EXPECT_EQ(rig.opener->open(c.camera.device, {}, sink), nullptr);
    ASSERT_EQ(sink.errors.size(), 1u) << c.camera.device.unique_id;
    EXPECT_EQ(sink.errors[0].first, c.code);
    EXPECT_EQ(sink.errors[0].second, c.camera.errorText);
  }
}

TEST(BoundedSessionOpener, ExceptionInTimeIsRethrown) {
  ScriptedCamera c = Camera("x");
  c.throws = true;
  Rig rig({c});
  RecordingSink sink;
  EXPECT_THROW(rig.opener->open(Cam("x"), {}, sink), std::runtime_error);
}

TEST(BoundedSessionOpener, LateSuccessIsClosedAndTheCameraRefusedUntilItAnswers) {
  LogCapture log("camera");
  ScriptedCamera slow = Camera("slow");
  slow.hang = true;
  Rig rig({slow, Camera("fast")});
  RecordingSink sink;
  // The scripted open hangs, so this returns only once the 1500 ms bound has passed.
  EXPECT_EQ(rig.opener->open(Cam("slow"), {}, sink), nullptr);
  ASSERT_EQ(sink.errors.size(), 1u);
  EXPECT_EQ(sink.errors[0].first, kCameraErrorOpenUnanswered);
  EXPECT_EQ(sink.errors[0].second, "Camera \"Cam slow\" did not answer within 1500 ms");
  EXPECT_TRUE(HasExactLine(log.Messages(), "Camera \"Cam slow\" did not answer its open within 1500 ms; giving up on it"));

  // Refused at once while the open hangs; no further inner open starts.
  RecordingSink again;
  EXPECT_EQ(rig.opener->open(Cam("slow"), {}, again), nullptr);
  ASSERT_EQ(again.errors.size(), 1u);
  EXPECT_EQ(again.errors[0].second, "Camera \"Cam slow\" is still not answering");
  EXPECT_TRUE(HasExactLine(log.Messages(), "Camera \"Cam slow\" has still not answered its last open; not opening it again"));
  EXPECT_EQ(rig.state->opens.load(), 1);

  // Other cameras open meanwhile.
  RecordingSink other;
  EXPECT_NE(rig.opener->open(Cam("fast"), {}, other), nullptr);

  rig.scripted->Release();
  ASSERT_TRUE(Eventually([&] { return HasExactLine(log.Messages(), "Camera \"Cam slow\" answered its open late; closing it"); }));
  // The late session was closed and its period never reached the caller.
  EXPECT_TRUE(Eventually([&] { return rig.state->closed.load() >= 1; }));
  EXPECT_TRUE(sink.periods.empty());
  RecordingSink later;
  // Retried until the camera is no longer refused, which happens only once its late answer has
  // been handled.
  EXPECT_TRUE(Eventually([&] {
    auto s = rig.opener->open(Cam("slow"), {}, later);
    return s != nullptr;
  }));
}

TEST(BoundedSessionOpener, LateFailureIsOnlyLogged) {
  LogCapture log("camera");
  ScriptedCamera slow = Camera("slow");
  slow.hang = true;
  slow.throws = true;
  Rig rig({slow});
  RecordingSink sink;
  EXPECT_EQ(rig.opener->open(Cam("slow"), {}, sink), nullptr);
  rig.scripted->Release();
  EXPECT_TRUE(Eventually([&] {
    return HasExactLine(log.Messages(), "Camera \"Cam slow\" answered its open late, failing: scripted failure");
  }));
  // Only the timeout error from the first open reaches the sink; the late failure adds nothing to
  // it.
  EXPECT_EQ(sink.errors.size(), 1u);
}

TEST(BoundedSessionOpener, WithinWritesTheBound) {
  // Whole seconds print as seconds (3000 ms as "3 s"); any other bound prints in milliseconds, as
  // 2500 ms does.
  EXPECT_EQ(pexon::camera::WithinText(3000ms), "3 s");
  EXPECT_EQ(pexon::camera::WithinText(2500ms), "2500 ms");
  EXPECT_EQ(pexon::camera::WithinText(100ms), "100 ms");
}

TEST(PixelBufferLease, WrapsBgraWithoutCopyAndRefusesOthers) {
  auto bgra = pexon::soft::PixelBuffer::Create(8, 4, pexon::soft::kFourCC_BGRA);
  ASSERT_TRUE(bgra);
  CameraFrame frame;
  ASSERT_TRUE(pexon::camera::WrapPixelBufferAsCameraFrame(bgra.get(), frame));
  // The frame's data pointer is the buffer's own base address, so no copy was made; the frame
  // holds one lock on the buffer until it is reset.
  EXPECT_EQ(frame.picture.data, bgra->BaseAddress(0));
  EXPECT_EQ(bgra->LockCount(), 1);
  frame.reset();
  EXPECT_EQ(bgra->LockCount(), 0);

  auto nv12 = pexon::soft::PixelBuffer::Create(8, 4, pexon::soft::kFourCC_420v);
  ASSERT_TRUE(nv12);
  // A 420v buffer and a null buffer are both refused, and the frame is left empty.
  EXPECT_FALSE(pexon::camera::WrapPixelBufferAsCameraFrame(nv12.get(), frame));
  EXPECT_FALSE(pexon::camera::WrapPixelBufferAsCameraFrame(nullptr, frame));
  EXPECT_TRUE(frame.picture.empty());
  EXPECT_FALSE(pexon::camera::LeasePixelBufferReadOnly(nullptr));
  EXPECT_TRUE(pexon::camera::BgraViewOfLeasedBuffer(nullptr).empty());
}

}  // namespace
