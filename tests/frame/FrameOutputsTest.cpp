/*
 * Tests the frame outputs from end to end. EncodePreview is checked for scaling, channel order,
 * quality clamping and failure handling. FrameOutputs is checked on completed GPU readbacks for
 * the recorder and the virtual camera, covering losses, NV12 fills and each write outcome.
 * Snapshot requests from blocked threads are checked to be answered or failed, and automatic slide
 * previews to be saved under a temporary storage root. HandOffTest builds a new FrameOutputs for
 * each call over the fixture's fakes and counters, so values such as pending_ and sending_ carry
 * over from call to call, and its manual clock at 5 s makes every age exact.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "events/EngineEvents.h"
#include "frame/FrameFakes.h"
#include "pipeline/FrameOutputs.h"
#include "presentation/ManifestStorage.h"
#include "support/EngineProcess.h"
#include "support/ManualClock.h"
#include "support/LogCapture.h"

using pexon::test::CountLinesContaining;
using pexon::test::LogCapture;
using namespace pexon::frame;
using frame_test::FakeLosses;
using frame_test::FakeRecorder;
using frame_test::FakeVCam;
using frame_test::LatencySink;
using pexon::perf::SpanId;

namespace {

// A 4-channel picture whose first channel is `c0`, then c1, c2 and opaque alpha.
cv::Mat Picture(int width, int height, int c0 = 200, int c1 = 40, int c2 = 10) {
  // All pixels share the same four channel values, with alpha at 255.
  return cv::Mat(height, width, CV_8UC4, cv::Scalar(c0, c1, c2, 255));
}

// IMREAD_COLOR decodes to three-channel BGR, so in later checks index 0 is blue and index 2 is
// red.
cv::Mat Decode(const SnapshotJpeg& jpeg) { return cv::imdecode(jpeg.jpeg, cv::IMREAD_COLOR); }

// --- EncodePreview -------------------------------------------------------------------------------

TEST(EncodePreview, ScalesTheLongerSideDownAndNeverUp) {
  struct Case {
    int width, height, maxSide, wantWidth, wantHeight;
  };
  // A maxSide of zero or less, or one at least as long as the longer side, leaves the size as it
  // is. Otherwise the longer side becomes maxSide: 1920x1080 at 640 gives 640 by 1080*640/1920 =
  // 360.
  const Case cases[] = {
      {1920, 1080, 640, 640, 360},   {1080, 1920, 640, 360, 640},   {1920, 1080, 0, 1920, 1080},
      {1920, 1080, -5, 1920, 1080},  {1920, 1080, 4000, 1920, 1080}, {1920, 1080, 1920, 1920, 1080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " max " << c.maxSide);
    auto jpeg = EncodePreview(Picture(c.width, c.height), true, 85, c.maxSide, "test");
    ASSERT_TRUE(jpeg.has_value());
    EXPECT_EQ(jpeg->width, c.wantWidth);
    EXPECT_EQ(jpeg->height, c.wantHeight);
    const cv::Mat decoded = Decode(*jpeg);
    EXPECT_EQ(decoded.cols, c.wantWidth);
    EXPECT_EQ(decoded.rows, c.wantHeight);
    ASSERT_GE(jpeg->jpeg.size(), 2u);
    // FF D8 is the JPEG start-of-image marker, so the bytes really are a JPEG stream.
    EXPECT_EQ(jpeg->jpeg[0], 0xFF);
    EXPECT_EQ(jpeg->jpeg[1], 0xD8);
  }
}

TEST(EncodePreview, ReadsTheChannelOrderItIsTold) {
  const cv::Mat picture = Picture(64, 32, 220, 20, 20);  // blue as BGRA, red as RGBA
  auto asBgra = EncodePreview(picture, true, 95, 0, "test");
  auto asRgba = EncodePreview(picture, false, 95, 0, "test");
  ASSERT_TRUE(asBgra && asRgba);
  // The centre pixel (row 16, column 32) of the 64x32 picture, read from each decode.
  const cv::Vec3b blue = Decode(*asBgra).at<cv::Vec3b>(16, 32);
  const cv::Vec3b red = Decode(*asRgba).at<cv::Vec3b>(16, 32);
  EXPECT_GT(blue[0], 180);
  EXPECT_LT(blue[2], 60);
  EXPECT_GT(red[2], 180);
  EXPECT_LT(red[0], 60);
}

TEST(EncodePreview, ClampsTheQuality) {
  cv::Mat picture(120, 160, CV_8UC4);
  // Random noise makes the JPEG size depend strongly on quality, which a flat picture would not.
  cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(256));
  auto bytesAt = [&](int quality) { return EncodePreview(picture, true, quality, 0, "test")->jpeg; };
  // Byte-equal outputs show the quality is clamped to 1..100: 0 and -20 encode exactly as 1, and
  // 150 exactly as 100. The size check shows the clamped range still changes the result.
  EXPECT_EQ(bytesAt(0), bytesAt(1));
  EXPECT_EQ(bytesAt(-20), bytesAt(1));
  EXPECT_EQ(bytesAt(150), bytesAt(100));
  EXPECT_LT(bytesAt(1).size(), bytesAt(100).size());
}

TEST(EncodePreview, EmptyAndUnconvertiblePicturesYieldNothing) {
  LogCapture log("frame");
  // An empty Mat yields nullopt without logging.
  EXPECT_FALSE(EncodePreview(cv::Mat(), true, 85, 640, "CAPTURE_SLIDE_PREVIEW").has_value());
  EXPECT_TRUE(log.Lines().empty());  // an empty frame is not an encoder failure

  const cv::Mat twoChannels(10, 10, CV_8UC2, cv::Scalar(1, 2));
  // A two-channel picture cannot be converted, so it yields nullopt and one warning carrying the
  // caller's tag; rfind(..., 0) == 0 is a starts-with test.
  EXPECT_FALSE(EncodePreview(twoChannels, true, 85, 640, "CAPTURE_SLIDE_PREVIEW").has_value());
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("warning|CAPTURE_SLIDE_PREVIEW encode failed: ", 0), 0u) << lines[0];
}

// --- Readbacks and virtual-camera outcomes --------------------------------------------------------

class HandOffTest : public ::testing::Test {
 protected:
  FrameOutputs Outputs(bool withRecorder = true, bool withCamera = true) {
    // A false flag passes a null recorder or camera, making that output absent. The second brace
    // passes the fixture's counters, and each test then checks those same fields for the changes.
    return FrameOutputs({clock_, nullptr, false, withRecorder ? &recorder_ : nullptr, withCamera ? &vcam_ : nullptr,
                         &losses_},
                        {pending_, sending_, misfit_, width_, height_});
  }

  // Builds a completed readback for the chosen outputs. Only a delivered one carries pixels (8x4,
  // first channel 7, so they can be recognised downstream), and only a recorder-bound one carries
  // token 42.
  GPUCompletedReadback Readback(std::int64_t presentUs, bool toRecorder, bool toPixels, bool toNv12,
                                pexon::gpu::ReadbackLoss loss = pexon::gpu::kReadbackDelivered) {
    GPUCompletedReadback r;
    if (loss == pexon::gpu::kReadbackDelivered) r.pixels = Picture(8, 4, 7);
    r.meta.frameTimeUs = presentUs;
    r.meta.recorderToken = toRecorder ? 42 : 0;
    r.meta.pixelOrder = static_cast<int32_t>(pexon::PixelOrder::Rgba);
    r.meta.toRecorder = toRecorder;
    r.meta.toCameraPixels = toPixels;
    r.meta.toCameraNv12 = toNv12;
    r.loss = loss;
    return r;
  }

  // The clock starts at 5,000,000 us, so a present time of 4,990,000 is 10 ms old.
  pexon::testing::ManualClock clock_{5'000'000};
  FakeRecorder recorder_;
  FakeVCam vcam_;
  FakeLosses losses_;
  // pending_ counts readbacks still owed to the recorder, sending_ says the camera has been fed,
  // and misfit_ latches the NV12 size warning.
  std::uint64_t pending_ = 0;
  bool sending_ = false;
  bool misfit_ = false;
  std::int32_t width_ = 8;
  std::int32_t height_ = 4;
};

TEST_F(HandOffTest, ARecorderReadbackCompletesItsReservedFrame) {
  pending_ = 2;
  // A recorder readback completes reservation 42 with the readback's own time and order, and
  // lowers pending from 2 to 1 without touching the camera.
  Outputs().HandleReadback(Readback(4'990'000, true, false, false));
  ASSERT_EQ(recorder_.asyncFrames.size(), 1u);
  EXPECT_EQ(recorder_.asyncFrames[0].epochOrToken, 42u);
  EXPECT_EQ(recorder_.asyncFrames[0].presentUs, 4'990'000);
  EXPECT_EQ(recorder_.asyncFrames[0].order, pexon::PixelOrder::Rgba);
  EXPECT_EQ(recorder_.asyncFrames[0].pixels.at<cv::Vec4b>(0, 0)[0], 7);
  EXPECT_EQ(pending_, 1u);
  EXPECT_TRUE(vcam_.calls.empty());

  pending_ = 0;  // never below zero, even when the count was reset by a drain that gave up
  Outputs().HandleReadback(Readback(4'995'000, true, false, false));
  EXPECT_EQ(pending_, 0u);
  EXPECT_EQ(recorder_.asyncFrames.size(), 2u);
}

TEST_F(HandOffTest, ALostReadbackCancelsTheReservationAndReportsEachOutput) {
  LatencySink sink;
  pending_ = 1;
  // A ring-full loss aimed at both the recorder and the camera pixels gives back the reservation,
  // lowers pending and writes nothing. It also reports one loss and one lost-latency span per
  // output, recorder first.
  Outputs().HandleReadback(Readback(4'990'000, true, true, false, pexon::gpu::kReadbackRingFull));
  EXPECT_EQ(recorder_.cancelled, std::vector<std::uint64_t>{42});
  EXPECT_TRUE(recorder_.asyncFrames.empty());
  EXPECT_EQ(pending_, 0u);
  EXPECT_TRUE(vcam_.writes.empty());
  EXPECT_EQ(losses_.reports, (std::vector<std::string>{"recording:ring_full", "virtual_camera:ring_full"}));
  const auto latencies = sink.Latencies();
  ASSERT_EQ(latencies.size(), 2u);
  EXPECT_EQ(latencies[0].id, SpanId::RecordLost);
  EXPECT_EQ(latencies[1].id, SpanId::VcamLost);
  EXPECT_EQ(latencies[0].duration_ns, 10'000'000);  // 10 ms old
  // The start is the steady time of the presentation: steady now less the age.
  EXPECT_EQ(latencies[0].start_ns, 5'000'000'000 - 10'000'000);

  // Each reason keeps its name; a loss for a missing output is not reported.
  losses_.reports.clear();
  // No recorder is present, so only the NV12 camera target reports.
  Outputs(false, true).HandleReadback(Readback(1, true, false, true, pexon::gpu::kReadbackUnreadable));
  // No camera is present and the recorder is not targeted, so nothing is reported.
  Outputs(true, false).HandleReadback(Readback(1, false, true, false, pexon::gpu::kReadbackRebuilt));
  Outputs().HandleReadback(Readback(1, false, false, true, pexon::gpu::kReadbackNotQueued));
  // Loss code 9 is reported under the reason "none".
  Outputs().HandleReadback(Readback(1, true, false, false, 9));
  EXPECT_EQ(losses_.reports, (std::vector<std::string>{"virtual_camera:unreadable", "virtual_camera:not_queued",
                                                       "recording:none"}));
}

TEST_F(HandOffTest, ACameraReadbackIsWrittenAndMarksTheCameraFed) {
  LatencySink sink;
  Outputs().HandleReadback(Readback(4'980'000, false, true, false));
  // A reconnect attempt comes before the write.
  EXPECT_EQ(vcam_.calls, (std::vector<std::string>{"reconnect", "write"}));
  ASSERT_EQ(vcam_.writes.size(), 1u);
  EXPECT_EQ(vcam_.writes[0].order, pexon::PixelOrder::Rgba);
  EXPECT_EQ(vcam_.writes[0].presentUs, 4'980'000);
  EXPECT_EQ(vcam_.writes[0].firstByte, 7);
  EXPECT_TRUE(sending_);
  EXPECT_TRUE(recorder_.asyncFrames.empty());
  const auto latencies = sink.Latencies();
  ASSERT_EQ(latencies.size(), 1u);
  EXPECT_EQ(latencies[0].id, SpanId::VcamFrameAge);
  // 5,000,000 - 4,980,000 = 20,000 us, which is 20 ms, or 20,000,000 ns.
  EXPECT_EQ(latencies[0].duration_ns, 20'000'000);
}

TEST_F(HandOffTest, AnNv12ReadbackFillsTheCameraBufferWhenItFits) {
  GPUCompletedReadback r = Readback(4'990'000, false, false, true);
  // 1620 rows of 1920 bytes is exactly the fake's buffer for 1920x1080, so the fill fits and is
  // copied byte for byte.
  r.nv12 = cv::Mat(1080 * 3 / 2, 1920, CV_8UC1);
  cv::randu(r.nv12, cv::Scalar::all(0), cv::Scalar::all(256));
  Outputs().HandleReadback(r);
  ASSERT_TRUE(vcam_.lastFill);
  EXPECT_EQ(0, std::memcmp(vcam_.nv12Buffer.data(), r.nv12.data, vcam_.nv12Buffer.size()));
  EXPECT_EQ(vcam_.nv12Times, std::vector<std::int64_t>{4'990'000});
  EXPECT_TRUE(sending_);
  EXPECT_FALSE(misfit_);
}

TEST_F(HandOffTest, AnNv12MisfitWarnsOnceUntilAFillSucceedsAgain) {
  LogCapture log("frame");
  vcam_.writeOutcome = VCamWrite::Delivered;
  GPUCompletedReadback misfit = Readback(1, false, false, true);
  // 1080 rows by 1280 is the NV12 layout of a 1280x720 frame, which does not match the camera's
  // 1920x1080.
  misfit.nv12 = cv::Mat(1080, 1280, CV_8UC1, cv::Scalar(3));
  GPUCompletedReadback fit = Readback(2, false, false, true);
  fit.nv12 = cv::Mat(1620, 1920, CV_8UC1, cv::Scalar(4));
  const std::string warning =
      "warning|VCam: the GPU's 1280x720 NV12 frame did not fit the camera; it shows its placeholder";

  // Each misfit reports a wrong_size loss, but the warning is logged only while misfit_ is still
  // clear.
  Outputs().HandleReadback(misfit);
  Outputs().HandleReadback(misfit);
  EXPECT_FALSE(vcam_.lastFill);
  EXPECT_TRUE(misfit_);
  // The fake's zeroed buffer holds no value 3, so none of the misfit frame was copied.
  EXPECT_EQ(std::count(vcam_.nv12Buffer.begin(), vcam_.nv12Buffer.end(), 3), 0);  // nothing copied
  EXPECT_EQ(CountLinesContaining(log.Lines(), warning), 1);
  EXPECT_EQ(losses_.reports, (std::vector<std::string>{"virtual_camera:wrong_size", "virtual_camera:wrong_size"}));

  // A fill that succeeds clears the latch, so the next misfit warns again.
  Outputs().HandleReadback(fit);
  EXPECT_FALSE(misfit_);
  Outputs().HandleReadback(misfit);
  EXPECT_EQ(CountLinesContaining(log.Lines(), warning), 2);
}

TEST_F(HandOffTest, WriteOutcomesTable) {
  struct Case {
    VCamWrite outcome;
    bool sendingBefore;
    bool sendingAfter;
    const char* loss;  // null: no loss report
    int stops;
    SpanId latency;
    bool hasLatency;
  };
  // Delivered and Queued both mark the camera fed, but only Delivered records an age. Unwatched
  // leaves it unfed and Inactive leaves it as it was. CameraBusy and WriteFailed report a loss and
  // a lost span. WrongSize also clears sending, and calls StopSending only if the camera was
  // sending.
  const Case cases[] = {
      {VCamWrite::Delivered, false, true, nullptr, 0, SpanId::VcamFrameAge, true},
      {VCamWrite::Queued, false, true, nullptr, 0, SpanId::VcamFrameAge, false},
      {VCamWrite::Unwatched, false, false, nullptr, 0, SpanId::VcamFrameAge, false},
      {VCamWrite::Inactive, true, true, nullptr, 0, SpanId::VcamFrameAge, false},
      {VCamWrite::CameraBusy, true, true, "virtual_camera:camera_busy", 0, SpanId::VcamLost, true},
      {VCamWrite::WriteFailed, true, true, "virtual_camera:write_failed", 0, SpanId::VcamLost, true},
      {VCamWrite::WrongSize, true, false, "virtual_camera:wrong_size", 1, SpanId::VcamLost, true},
      {VCamWrite::WrongSize, false, false, "virtual_camera:wrong_size", 0, SpanId::VcamLost, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    LatencySink sink;
    FakeVCam vcam;
    FakeLosses losses;
    bool sending = c.sendingBefore;
    // Each case gets its own sink, camera, loss recorder and sending flag, so no result leaks into
    // the next case.
    FrameOutputs outputs({clock_, nullptr, false, nullptr, &vcam, &losses}, {pending_, sending, misfit_, width_, height_});
    // The frame is 3,000 us old, so any recorded span lasts 3,000,000 ns.
    outputs.Camera().HandleWriteOutcome(c.outcome, clock_.NowUs() - 3000);
    EXPECT_EQ(sending, c.sendingAfter);
    EXPECT_EQ(vcam.stops, c.stops);
    EXPECT_EQ(losses.reports, c.loss ? std::vector<std::string>{c.loss} : std::vector<std::string>{});
    const auto latencies = sink.Latencies();
    ASSERT_EQ(latencies.size(), c.hasLatency ? 1u : 0u);
    if (c.hasLatency) {
      EXPECT_EQ(latencies[0].id, c.latency);
      EXPECT_EQ(latencies[0].duration_ns, 3'000'000);
    }
  }
}

TEST_F(HandOffTest, ALaterWriteResultIsMeasuredAtItsOwnWriteTime) {
  LatencySink sink;
  // The age is taken at the given write time, not the clock: 1,033,000 - 1,000,000 = 33,000 us, or
  // 33 ms.
  Outputs().Camera().HandleWriteResult(VCamWrite::Delivered, 1'000'000, 1'033'000);
  const auto latencies = sink.Latencies();
  ASSERT_EQ(latencies.size(), 1u);
  EXPECT_EQ(latencies[0].duration_ns, 33'000'000);
  EXPECT_FALSE(sending_);  // a late result does not mark the camera fed
}

// --- Snapshots ------------------------------------------------------------------------------------

TEST(AnswerSnapshots, EachRequestGetsItsOwnSizeOrFails) {
  SnapshotBridge bridge;
  SnapshotBridge::Captured small, full;
  // Two threads block in Capture with requests that differ in their second field, which sets the
  // size as in EncodePreview: 640 gives 640x360 and 0 gives full size.
  std::thread a([&] { small = bridge.Capture({80, 640}, 10'000); });
  std::thread b([&] { full = bridge.Capture({80, 0}, 10'000); });
  std::vector<SnapshotBridge::RequestPtr> taken;
  // Polls until both requests have been queued, since each thread enqueues on its own schedule.
  while (taken.size() < 2) {
    auto more = bridge.TakeRequests();
    taken.insert(taken.end(), more.begin(), more.end());
    std::this_thread::yield();
  }
  // One picture answers every taken request, each encoded at its own size, and this releases both
  // waiting threads.
  AnswerSnapshots(bridge, taken, Picture(1920, 1080), true);
  a.join();
  b.join();
  ASSERT_EQ(small.outcome, SnapshotBridge::kAnswered);
  ASSERT_EQ(full.outcome, SnapshotBridge::kAnswered);
  EXPECT_EQ(std::make_pair(small.result.width, small.result.height), std::make_pair(640, 360));
  EXPECT_EQ(std::make_pair(full.result.width, full.result.height), std::make_pair(1920, 1080));

  SnapshotBridge::Captured failed;
  std::thread c([&] { failed = bridge.Capture({80, 640}, 10'000); });
  taken.clear();
  while (taken.empty()) {
    taken = bridge.TakeRequests();
    std::this_thread::yield();
  }
  AnswerSnapshots(bridge, taken, cv::Mat(), true);  // the GPU delivered no image in time
  c.join();
  // An empty picture fails the request and leaves its JPEG empty.
  EXPECT_EQ(failed.outcome, SnapshotBridge::kFailed);
  EXPECT_TRUE(failed.result.jpeg.empty());
}

// --- Automatic slide preview ----------------------------------------------------------------------

class AutoPreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The storage root variable is pointed at the temporary directory, and any earlier value is
    // saved so that TearDown can restore or remove it. The manifest then lists deck1 with the
    // single slide slide2.
    const char* old = std::getenv("PEXON_STORAGE_ROOT");
    hadRoot_ = old != nullptr;
    if (old) oldRoot_ = old;
    ::setenv("PEXON_STORAGE_ROOT", dir_.path().c_str(), 1);
    ASSERT_TRUE(storage_.CreatePresentationDir("deck1"));
    ASSERT_TRUE(storage_.WriteJson("deck1", {{"id", "deck1"}, {"slides", {{{"id", "slide2"}}}}}));
  }
  void TearDown() override {
    if (hadRoot_) {
      ::setenv("PEXON_STORAGE_ROOT", oldRoot_.c_str(), 1);
    } else {
      ::unsetenv("PEXON_STORAGE_ROOT");
    }
  }

  // Returns a pending preview armed from a capture state that holds only the two ids.
  static AutoPreviewPending Pending(const std::string& pid, const std::string& sid) {
    AutoPreviewCaptureState state;
    state.presentationId = pid;
    state.sceneId = sid;
    AutoPreviewPending pending;
    pending.Arm(state);
    return pending;
  }

  // Where a stored preview for deck1/slide2 lands under the storage root.
  std::filesystem::path PreviewFile() const {
    return dir_.path() / "presentations" / "deck1" / "slides" / "slide2" / "preview.jpg";
  }

  pexon::test::TempDir dir_;
  ManifestStorage storage_;
  bool hadRoot_ = false;
  std::string oldRoot_;
};

TEST_F(AutoPreviewTest, PersistStoresThePreviewAndAnnouncesIt) {
  LogCapture log("slide");
  auto events = std::make_shared<pexon::events::EngineEvents>();
  // Wall-clock milliseconds taken before saving, used as a lower bound for the event's timestamp.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The four bytes are stored unchanged and announced once, and the log reports bytes=4.
  PersistAutoPreview(Pending("deck1", "slide2"), {0xFF, 0xD8, 0xFF, 0xD9}, events);

  std::ifstream in(PreviewFile(), std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored, std::string("\xFF\xD8\xFF\xD9"));
  const auto batch = events->After(0, 0);
  ASSERT_EQ(batch.events.size(), 1u);
  const auto& event = batch.events[0];
  EXPECT_EQ(event["event"], "preview.saved");
  EXPECT_EQ(event["presentation_id"], "deck1");
  EXPECT_EQ(event["scene_id"], "slide2");
  EXPECT_GE(event["timestamp"].get<std::int64_t>(), before);
  EXPECT_EQ(CountLinesContaining(log.Lines(), "info|ENGINE_AUTO_CAPTURE_PREVIEW: pid=deck1 sid=slide2 bytes=4"), 1);
}

TEST_F(AutoPreviewTest, PersistOfASlideNoLongerListedStoresNothing) {
  LogCapture log("slide");
  auto events = std::make_shared<pexon::events::EngineEvents>();
  // A scene not in the manifest is refused with a warning, and so is a presentation id holding
  // "../". Neither produces an event.
  PersistAutoPreview(Pending("deck1", "gone"), {0xFF, 0xD8}, events);
  PersistAutoPreview(Pending("../deck1", "slide2"), {0xFF, 0xD8}, events);
  // With no event queue the preview is still written, which is why the file exists below, but
  // nothing is announced.
  PersistAutoPreview(Pending("deck1", "slide2"), {0xFF, 0xD8}, nullptr);  // no queue: stored quietly
  EXPECT_EQ(events->Latest(), 0u);
  EXPECT_EQ(CountLinesContaining(log.Lines(), "warning|ENGINE_AUTO_CAPTURE_PREVIEW failed: pid=deck1 sid=gone"), 1);
  EXPECT_EQ(CountLinesContaining(log.Lines(), "warning|ENGINE_AUTO_CAPTURE_PREVIEW failed: pid=../deck1 sid=slide2"), 1);
  EXPECT_TRUE(std::filesystem::exists(PreviewFile()));
}

TEST_F(AutoPreviewTest, HandOffWritesA640PreviewOnItsOwnThreadAndClearsThePending) {
  auto events = std::make_shared<pexon::events::EngineEvents>();
  AutoPreviewPending pending = Pending("deck1", "slide2");
  // The pending state is cleared at once, before the writer thread has stored anything. The test
  // then waits for that thread's announcement and checks the 1920x1080 picture was saved at
  // 640x360.
  HandOffAutoPreview(Picture(1920, 1080), false, pending, events);
  EXPECT_FALSE(pending.armed);
  EXPECT_TRUE(pending.presentationId.empty());
  EXPECT_TRUE(pending.sceneId.empty());

  const auto batch = events->After(0, 10'000);  // the writer thread announces the stored preview
  ASSERT_EQ(batch.events.size(), 1u);
  EXPECT_EQ(batch.events[0]["scene_id"], "slide2");
  const cv::Mat stored = cv::imread(PreviewFile().string());
  EXPECT_EQ(stored.cols, 640);
  EXPECT_EQ(stored.rows, 360);
}

TEST_F(AutoPreviewTest, HandOffWithoutAPictureLogsAndClears) {
  LogCapture log("slide");
  auto events = std::make_shared<pexon::events::EngineEvents>();
  AutoPreviewPending pending = Pending("deck1", "slide2");
  // An empty picture logs one warning naming both ids, clears the pending state and writes no
  // file.
  HandOffAutoPreview(cv::Mat(), true, pending, events);
  EXPECT_FALSE(pending.armed);
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"warning|ENGINE_AUTO_CAPTURE_PREVIEW encode failed: pid=deck1 sid=slide2"});
  EXPECT_FALSE(std::filesystem::exists(PreviewFile()));
}

}  // namespace
