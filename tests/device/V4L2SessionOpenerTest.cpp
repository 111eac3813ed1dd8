/*
 * Tests the V4L2 camera opener against an in-memory device system. FakeSystem lists FakeDevices by
 * node path and opens FakeNodes that read and write the device they came from. A shared Live block
 * lets the test queue samples and watch streaming while pictures arrive on another thread. The
 * tests cover which nodes are listed and how they are named, how open errors map to permission,
 * which capture mode fits a request, how failures reach the sink, and how samples become BGRA
 * pictures or recorded drops. The last test uses the real system and skips when no camera is
 * present.
 */
#include "device/camera/v4l2/V4L2SessionOpener.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>

#include <opencv2/imgcodecs.hpp>

#include "support/LogCapture.h"
#include "device/ScriptedOpener.h"
#include "support/Wait.h"

using pexon::test::LogCapture;

namespace {

using pexon::camera::CaptureRequest;
using pexon::camera::MacCameraDevice;
using pexon::camera::V4L2SessionOpener;
using pexon::test::Eventually;
using pexon::test::RecordingSink;
namespace v4l2 = pexon::v4l2;

// One queued capture sample; a gap in sequence or the error flag lets a test provoke a drop.
struct FakeSample {
  std::vector<std::uint8_t> bytes;
  std::uint32_t sequence = 0;
  std::int64_t timeUs = 0;
  bool error = false;
};

struct FakeDevice {
  std::string node;
  // Returned by Open from the openErrorFrom-th call onward; zero means success.
  int openError = 0;
  int openErrorFrom = 0;  // opens before this one succeed
  // Counts every call to Open, failed ones included; compared with openErrorFrom to decide the
  // error.
  int opens = 0;
  v4l2::Capabilities caps;
  std::string byId;
  std::vector<v4l2::Mode> modes;
  v4l2::ActiveFormat format;
  // SetRecordPriority returns this as its result.
  int priorityError = 0;
  // StartStreaming returns this before marking the device streaming.
  int streamError = 0;
  v4l2::Fraction interval{1, 30};
  // Shared with the nodes opened from it.
  struct Live {
    // Guards samples, streaming and setInterval, which NextSample and the test touch from
    // different threads.
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<FakeSample> samples;
    bool streaming = false;
    // The last interval the opener set, kept under the mutex so the test can read it while capture
    // runs.
    v4l2::Fraction setInterval;
  };
  // Copies of a FakeDevice share one Live block, because this is a shared_ptr.
  std::shared_ptr<Live> live = std::make_shared<Live>();
};

class FakeNode : public v4l2::Node {
 public:
  // Holds a reference to the device in FakeSystem::devices, so writes such as SetFormat show up in
  // the test's view of that device.
  explicit FakeNode(FakeDevice& d) : d(d) {}
  int QueryCapabilities(v4l2::Capabilities& out) override {
    out = d.caps;
    return 0;
  }
  std::vector<v4l2::Mode> Modes() override { return d.modes; }
  int GetFormat(v4l2::ActiveFormat& out) override {
    out = d.format;
    return 0;
  }
  // Accepts any format and size and echoes it back, so the device reports whatever mode the opener
  // chose.
  int SetFormat(std::uint32_t f, std::int32_t w, std::int32_t h, v4l2::ActiveFormat& out) override {
    d.format.pixelFormat = f;
    d.format.width = w;
    d.format.height = h;
    out = d.format;
    return 0;
  }
  int GetFrameInterval(v4l2::Fraction& out) override {
    out = d.interval;
    return 0;
  }
  // Locks because the test may read setInterval while capture is running.
  int SetFrameInterval(const v4l2::Fraction& i) override {
    std::lock_guard<std::mutex> lock(d.live->mutex);
    d.live->setInterval = i;
    d.interval = i;
    return 0;
  }
  int SetRecordPriority() override { return d.priorityError; }
  int StartStreaming(std::uint32_t) override {
    if (d.streamError) return d.streamError;
    std::lock_guard<std::mutex> lock(d.live->mutex);
    d.live->streaming = true;
    return 0;
  }
  // Waits up to timeoutMs for a queued sample and returns ETIMEDOUT if none comes. The sample is
  // popped under the lock but handed to use only after unlocking, so the callback never blocks the
  // test from queuing more.
  int NextSample(int timeoutMs, const std::function<void(const v4l2::Sample&)>& use) override {
    std::unique_lock<std::mutex> lock(d.live->mutex);
    if (!d.live->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return !d.live->samples.empty(); })) {
      return ETIMEDOUT;
    }
    FakeSample s = std::move(d.live->samples.front());
    d.live->samples.pop_front();
    lock.unlock();
    // The bytes stay owned by s, which outlives the call to use().
    v4l2::Sample sample{s.bytes.data(), s.bytes.size(), s.sequence, s.timeUs, true, s.error};
    use(sample);
    return 0;
  }
  void StopStreaming() override {
    std::lock_guard<std::mutex> lock(d.live->mutex);
    d.live->streaming = false;
  }
  FakeDevice& d;
};

class FakeSystem : public v4l2::System {
 public:
  // Nodes are listed in the order devices were added, which is the order the listing test expects.
  std::vector<std::string> Nodes() override {
    std::vector<std::string> out;
    for (auto& d : devices) out.push_back(d.node);
    return out;
  }
  std::string ByIdName(const std::string& node) override { return Find(node).byId; }
  std::unique_ptr<v4l2::Node> Open(const std::string& node, int& error) override {
    auto& d = Find(node);
    // With openErrorFrom 1, the first Open (opens 0) succeeds and the second (opens 1) gets
    // openError; the count rises even when the open fails.
    error = d.opens++ >= d.openErrorFrom ? d.openError : 0;
    if (error) return nullptr;
    return std::make_unique<FakeNode>(d);
  }
  // Returns the device by exact node path, as a reference into devices.
  FakeDevice& Find(const std::string& node) {
    return *std::find_if(devices.begin(), devices.end(), [&](auto& d) { return d.node == node; });
  }
  std::vector<FakeDevice> devices;
};

// Every device starts with a 4x2 YUYV sRGB active format; RefusedPriorityLeavesTheFormatAlone
// relies on that width of 4.
FakeDevice Device(const std::string& node, const std::string& card, const std::string& driver,
                  const std::string& bus, std::uint32_t caps = V4L2_CAP_VIDEO_CAPTURE) {
  FakeDevice d;
  d.node = node;
  d.caps = v4l2::Capabilities{driver, card, bus, caps};
  d.format = v4l2::ActiveFormat{V4L2_PIX_FMT_YUYV, 4, 2, 8, V4L2_COLORSPACE_SRGB};
  return d;
}

// The fastest interval comes from maxFps and the slowest from minFps; 60 fps gives 1000/60000 s,
// which the opener reports as a period of 16667 µs.
v4l2::Mode Range(std::uint32_t f, int w, int h, double minFps, double maxFps) {
  // 1000/(fps*1000) as a fraction of seconds per frame.
  return v4l2::Mode{f, w, h, v4l2::Fraction{1000, static_cast<std::uint32_t>(maxFps * 1000)},
                    v4l2::Fraction{1000, static_cast<std::uint32_t>(minFps * 1000)}};
}

// The metadata-only video1 and the engine's own camera on video2 are dropped, leaving five
// cameras, indexed 0 to 4 in node order.
TEST(V4L2SessionOpener, ListsCaptureNodesWithTransportsAndFiltersTheProductCamera) {
  LogCapture log("camera");
  auto system = std::make_shared<FakeSystem>();
  system->devices = {
      Device("/dev/video0", "Integrated Camera", "uvcvideo", "usb-0000:00:14.0-8"),
      Device("/dev/video1", "Integrated Camera", "uvcvideo", "usb-0000:00:14.0-8", V4L2_CAP_META_CAPTURE),
      Device("/dev/video2", "Pexon Camera", "v4l2 loopback", "platform:v4l2loopback-000"),
      Device("/dev/video3", "Dummy", "v4l2 loopback", "platform:v4l2loopback-001"),
      Device("/dev/video4", "SoC cam", "sun6i", "platform:1cb0000.csi"),
      Device("/dev/video5", "Capture card", "cx23885", "PCI:0000:03:00.0"),
      Device("/dev/video6", "Odd", "odd", "something"),
  };
  // Only video0 has a by-id name, and it becomes that camera's unique id; the others fall back to
  // their bus text.
  system->devices[0].byId = "usb-Vendor_Integrated_Camera-video-index0";
  V4L2SessionOpener opener(system);
  const auto cams = opener.list();
  ASSERT_EQ(cams.size(), 5u);
  struct Want {
    std::string name, id;
    std::int32_t transport;
  };
  // Expected transports: the usb bus gives 2, the loopback platform device 4, other platform and
  // PCI buses 1, and an unknown bus 0.
  const std::vector<Want> want = {
      {"Integrated Camera", "usb-Vendor_Integrated_Camera-video-index0", 2},
      {"Dummy", "platform:v4l2loopback-001", 4},
      {"SoC cam", "platform:1cb0000.csi", 1},
      {"Capture card", "PCI:0000:03:00.0", 1},
      {"Odd", "something", 0},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(cams[i].index, static_cast<std::int32_t>(i));
    EXPECT_EQ(cams[i].name, want[i].name);
    EXPECT_EQ(cams[i].unique_id, want[i].id);
    EXPECT_EQ(cams[i].transport, want[i].transport) << want[i].name;
    EXPECT_FALSE(cams[i].suspended);
  }
  const auto lines = log.Messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  Available cameras:"), lines.end());
  // The log numbers cameras by listed index, so Dummy appears as [1] once video1 and video2 are
  // dropped.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "    [1] Dummy (platform:v4l2loopback-001) [virtual]"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  Filtered (virtual): Pexon Camera"), lines.end());
}

TEST(V4L2SessionOpener, PermissionFollowsTheNodes) {
  struct Case {
    std::vector<int> openErrors;
    bool granted;
  };
  // Access is refused only when every node fails with EACCES or EPERM; no nodes, any successful
  // open, or another error such as ENOENT grants it.
  const std::vector<Case> cases = {
      {{}, true}, {{0}, true}, {{EACCES, 0}, true}, {{EACCES, EPERM}, false}, {{EACCES, ENOENT}, true}};
  for (const auto& c : cases) {
    auto system = std::make_shared<FakeSystem>();
    for (std::size_t i = 0; i < c.openErrors.size(); ++i) {
      system->devices.push_back(Device("/dev/video" + std::to_string(i), "c", "uvcvideo", "usb-1"));
      system->devices.back().openError = c.openErrors[i];
    }
    V4L2SessionOpener opener(system);
    std::string message;
    EXPECT_EQ(opener.accessGranted(), c.granted);
    EXPECT_EQ(opener.permission(message) == pexon::camera::CameraPermission::Granted, c.granted);
    // A message is written only when access is refused.
    EXPECT_EQ(message.empty(), c.granted);
  }
}

TEST(V4L2SessionOpener, ChoosesTheClosestFittingFormat) {
  const auto yuyv = V4L2_PIX_FMT_YUYV;
  struct Case {
    std::string what;
    std::vector<v4l2::Mode> modes;
    CaptureRequest request;
    int chosen;  // index, -1 none
  };
  // Closer size wins; a mode whose slowest rate is above the request by 0.4 fps still fits, but by
  // 0.6 it does not; sizes equally far apart (800 and 640 against 720) keep the earlier mode; H264
  // is skipped, so MJPEG wins despite its worse size.
  const std::vector<Case> cases = {
      {"closest size", {Range(yuyv, 1920, 1080, 1, 30), Range(yuyv, 1280, 720, 1, 60)}, {1280, 720, 30}, 1},
      {"half a frame below fits", {Range(yuyv, 1280, 720, 30.4, 60)}, {1280, 720, 30}, 0},
      {"more than half below does not", {Range(yuyv, 1280, 720, 30.6, 60)}, {1280, 720, 30}, -1},
      {"ties keep the first", {Range(yuyv, 1280, 800, 1, 30), Range(yuyv, 1280, 640, 1, 30)}, {1280, 720, 30}, 0},
      {"unconvertible formats are skipped",
       {Range(V4L2_PIX_FMT_H264, 1280, 720, 1, 30), Range(V4L2_PIX_FMT_MJPEG, 640, 480, 1, 30)}, {1280, 720, 30}, 1},
  };
  for (const auto& c : cases) {
    const auto chosen = pexon::camera::ChooseCaptureMode(c.modes, c.request);
    if (c.chosen < 0) {
      EXPECT_FALSE(chosen) << c.what;
      continue;
    }
    ASSERT_TRUE(chosen) << c.what;
    EXPECT_EQ(chosen->width, c.modes[c.chosen].width) << c.what;
    EXPECT_EQ(chosen->height, c.modes[c.chosen].height) << c.what;
    EXPECT_EQ(chosen->pixelFormat, c.modes[c.chosen].pixelFormat) << c.what;
  }
}

TEST(V4L2SessionOpener, OpenFailuresReportTheirCodes) {
  struct Case {
    std::string what;
    std::string id;
    int openError;
    int streamError;
    CameraErrorCode code;
    std::string message;
  };
  // An unknown id fails before any device open. EBUSY from opening or from starting the stream
  // both give the in-use code; EIO gives the configuration code. The message carries the errno
  // text.
  const std::vector<Case> cases = {
      {"unknown id", "nope", 0, 0, kCameraErrorNotFound, "Camera \"Cam\" not found"},
      {"busy", "usb-1", EBUSY, 0, kCameraErrorInUse, "Failed to create device input: Device or resource busy"},
      {"busy stream", "usb-1", 0, EBUSY, kCameraErrorInUse, "Failed to create device input: Device or resource busy"},
      {"refused", "usb-1", 0, EIO, kCameraErrorSessionConfig, "Failed to create device input: Input/output error"},
  };
  for (const auto& c : cases) {
    auto system = std::make_shared<FakeSystem>();
    system->devices.push_back(Device("/dev/video0", "Cam", "uvcvideo", "usb-1"));
    system->devices[0].streamError = c.streamError;
    system->devices[0].openError = c.openError;
    system->devices[0].openErrorFrom = 1;  // the look-up opens it, the open itself fails
    V4L2SessionOpener opener(system);
    RecordingSink sink;
    MacCameraDevice cam{0, "Cam", c.id, 2, false};
    // Each failure returns null and reports exactly one error to the sink.
    EXPECT_EQ(opener.open(cam, {1280, 720, 30}, sink), nullptr) << c.what;
    ASSERT_EQ(sink.errors.size(), 1u) << c.what;
    EXPECT_EQ(sink.errors[0].first, c.code) << c.what;
    EXPECT_EQ(sink.errors[0].second, c.message) << c.what;
  }
}

// One four-byte group per two pixels, all the same colour; 16x8 gives 64 groups, 256 bytes.
std::vector<std::uint8_t> Yuyv(int w, int h, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < w * h / 2; ++i) out.insert(out.end(), {y, u, y, v});
  return out;
}

// A full Y plane followed by one interleaved UV pair per 2x2 block; 16x8 gives 128 + 64 bytes.
std::vector<std::uint8_t> Nv12(int w, int h, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
  std::vector<std::uint8_t> out(w * h, y);
  for (int i = 0; i < w * h / 4; ++i) out.insert(out.end(), {u, v});
  return out;
}

// Encodes a solid BGR picture as JPEG; lossy coding is one reason the colour check allows slack.
std::vector<std::uint8_t> Jpeg(int w, int h, cv::Scalar bgr) {
  cv::Mat m(h, w, CV_8UC3, bgr);
  std::vector<std::uint8_t> out;
  cv::imencode(".jpg", m, out);
  return out;
}

TEST(V4L2SessionOpener, SamplesArriveAsBgraPictures) {
  LogCapture log("camera");
  struct Case {
    std::string what;
    std::uint32_t format;
    std::vector<std::uint8_t> bytes;
    cv::Vec4b colour;  // B, G, R, A
  };
  const int w = 16, h = 8;
  const std::vector<Case> cases = {
      {"YUYV red", V4L2_PIX_FMT_YUYV, Yuyv(w, h, 81, 90, 240), {0, 0, 255, 255}},
      {"NV12 blue", V4L2_PIX_FMT_NV12, Nv12(w, h, 41, 240, 110), {255, 0, 0, 255}},
      {"MJPEG green", V4L2_PIX_FMT_MJPEG, Jpeg(w, h, {0, 255, 0}), {0, 255, 0, 255}},
  };
  for (const auto& c : cases) {
    auto system = std::make_shared<FakeSystem>();
    system->devices.push_back(Device("/dev/video0", "Cam", "uvcvideo", "usb-1"));
    auto& d = system->devices[0];
    d.modes = {Range(c.format, w, h, 1, 60)};
    d.format.bytesPerLine = 0;
    V4L2SessionOpener opener(system);
    RecordingSink sink;
    auto session = opener.open(MacCameraDevice{0, "Cam", "usb-1", 2, false}, {w, h, 30}, sink);
    ASSERT_NE(session, nullptr) << c.what;
    {
      std::lock_guard<std::mutex> lock(sink.mutex);
      // The range's fastest interval was set, and the period reported before any sample.
      EXPECT_EQ(sink.periods, std::vector<std::int64_t>{16667}) << c.what;
    }
    {
      std::lock_guard<std::mutex> lock(d.live->mutex);
      d.live->samples.push_back({c.bytes, 1, 1000, false});
      d.live->samples.push_back({c.bytes, 4, 2000, false});  // 2 missing
      d.live->samples.push_back({c.bytes, 5, 3000, true});   // flagged erroneous
      d.live->cv.notify_all();
    }
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> lock(sink.mutex);
      // Sequences 2 and 3 are missing and sample 5 is flagged, so two pictures and three drops are
      // expected.
      return sink.centres.size() == 2 && sink.drops.size() == 3;
    })) << c.what;
    // Ending the session must stop streaming, which is checked below through Live's streaming
    // flag.
    session.reset();
    std::lock_guard<std::mutex> lock(sink.mutex);
    for (const auto& px : sink.centres) {
      // Twelve levels of slack per channel absorb colour conversion and JPEG rounding.
      for (int k = 0; k < 4; ++k) EXPECT_NEAR(px[k], c.colour[k], 12) << c.what << " channel " << k;
    }
    // Pictures keep their sample timestamps; the flagged sample's 3000 is absent.
    EXPECT_EQ(sink.times, (std::vector<std::int64_t>{1000, 2000})) << c.what;
    // Each missing sequence number becomes its own OsOutOfBuffers drop, and the flagged sample
    // becomes OsUnknown, in arrival order.
    EXPECT_EQ(sink.drops, (std::vector<pexon::camera::PictureLoss>{
                              pexon::camera::PictureLoss::OsOutOfBuffers,
                              pexon::camera::PictureLoss::OsOutOfBuffers,
                              pexon::camera::PictureLoss::OsUnknown}))
        << c.what;
    EXPECT_FALSE(d.live->streaming) << c.what;
  }
  const auto lines = log.Messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Color space set to sRGB"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Device formats for 'Cam':"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  16x8 [1.00-60.00 fps] codec=YUYV AF=none"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Selected format: 16x8 @ 30 fps (AF=none)"), lines.end());
}

// With SetRecordPriority refused, open still succeeds, but the device keeps the 4-pixel width from
// Device() although a 1280-wide mode was requested.
TEST(V4L2SessionOpener, RefusedPriorityLeavesTheFormatAlone) {
  LogCapture log("camera");
  auto system = std::make_shared<FakeSystem>();
  system->devices.push_back(Device("/dev/video0", "Cam", "uvcvideo", "usb-1"));
  system->devices[0].priorityError = EBUSY;
  system->devices[0].modes = {Range(V4L2_PIX_FMT_YUYV, 1280, 720, 1, 60)};
  V4L2SessionOpener opener(system);
  RecordingSink sink;
  auto session = opener.open(MacCameraDevice{0, "Cam", "usb-1", 2, false}, {1280, 720, 30}, sink);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(system->devices[0].format.width, 4);
  const auto lines = log.Messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Could not lock device for configuration: Device or resource busy"),
            lines.end());
}

}  // namespace

namespace {

// Runs only where the machine has a camera.
TEST(V4L2SessionOpenerOnThisMachine, OpensTheFirstCameraAndReceivesFrames) {
  // Default-constructed, so it works with the machine's real device nodes.
  V4L2SessionOpener opener;
  const auto cams = opener.list();
  // Skips instead of failing on machines without a capture node.
  if (cams.empty()) GTEST_SKIP() << "no V4L2 capture device";
  RecordingSink sink;
  auto session = opener.open(cams.front(), {1280, 720, 30}, sink);
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(pexon::test::Eventually(
      [&] {
        std::lock_guard<std::mutex> lock(sink.mutex);
        // Waiting for five pictures rather than one shows that frames keep flowing.
        return sink.centres.size() >= 5;
      },
      std::chrono::seconds(2)));
}

}  // namespace
