/*
 * Tests how camera frames are held, drawn to an output size through a chroma keyer, and how keying
 * failures are latched and reported. Each keying test takes a 16x8 left-blue, right-red frame,
 * sets the fake keyer's shared mode, draws, then checks keyed and keyingMissed, the keyer's call
 * count, the latched failure text and the events the failure recorder saw. The fixture shares the
 * keyer log and mode with the fake keyer, so assigning *mode between draws changes how the keyer
 * behaves without rebuilding the processor. Later tests cover the GPU canvas route, how Take
 * copies, references or converts frames, drop logging and the letterbox warning.
 */
#include <gtest/gtest.h>

#include "Fakes.h"
#include "pipeline/CameraPicture.h"
#include "support/LogCapture.h"

using pexon::test::LogCapture;
using pexon::frame::CameraPicture;
using pexon::frame::CameraView;
using pexon::frame::DrawnCamera;

namespace {

// Left half blue, right half red: mirroring is visible at the first pixel.
cv::Mat LeftRight(int width, int height) {
  // The whole picture starts blue in BGRA order; the next line paints the right part red.
  cv::Mat picture(height, width, CV_8UC4, cv::Scalar(255, 0, 0, 255));
  // The red part spans width - width / 2 columns so odd widths are covered: for width 5 it starts
  // at x 2 and is 3 columns wide.
  picture(cv::Rect(width / 2, 0, width - width / 2, height)).setTo(cv::Scalar(0, 0, 255, 255));
  return picture;
}

// Expected pixels for drawn.picture.at<cv::Vec4b>, in the same BGRA order as LeftRight; a red
// first pixel means the picture was mirrored.
const cv::Vec4b kBlue(255, 0, 0, 255);
const cv::Vec4b kRed(0, 0, 255, 255);

// The fixed timestamp 1234 lets TakeKeepsCpuPicturesTheRightWay check that Take keeps it;
// isPlaceholder is stored as 1 or 0.
CameraFrame PictureFrame(const cv::Mat& picture, bool placeholder = false) {
  CameraFrame frame;
  frame.picture = picture;
  frame.isPlaceholder = placeholder ? 1 : 0;
  frame.timestamp = 1234;
  return frame;
}

// Keying tests share one processor whose fake keyer reads the fixture's mode and writes into the
// fixture's keyer log.
struct KeyingFixture : ::testing::Test {
  std::shared_ptr<KeyerLog> keyerLog = std::make_shared<KeyerLog>();
  std::shared_ptr<FakeKeyer::Mode> mode = std::make_shared<FakeKeyer::Mode>(FakeKeyer::Mode::Keys);
  // The processor owns the fake keyer through a unique_ptr, so the shared log and mode are the
  // fixture's only way to steer it and watch it.
  ChromaKeyProcessor processor{std::make_unique<FakeKeyer>(keyerLog, mode)};
  RecordingKeyingFailures failures;
  // The output matches the 16x8 frames, so no resize or letterbox takes part in the keying tests.
  const cv::Size output{16, 8};

  // Every draw goes through the fixture's output size and processor; an empty view means no zoom
  // or pan.
  DrawnCamera DrawOnce(CameraPicture& picture, const ChromaKeyParams& params, CameraView view = {}) {
    return picture.Draw(output, view, params, processor);
  }
};

}  // namespace

TEST_F(KeyingFixture, FailureIsLatchedUntilTheSettingsOrTheSizeChange) {
  LogCapture log("frame");
  // A null canvas selects the CPU route, which the recorder later reports as camera_canvas "cpu".
  CameraPicture picture(nullptr, &failures);
  ASSERT_TRUE(picture.Take(PictureFrame(LeftRight(16, 8))));
  ChromaKeyParams params;

  *mode = FakeKeyer::Mode::Fails;
  // The keyer fails on its first attempt, so the latch is set by this draw.
  DrawnCamera drawn = DrawOnce(picture, params);
  EXPECT_FALSE(drawn.keyed);
  EXPECT_TRUE(drawn.keyingMissed);
  EXPECT_EQ(keyerLog->calls, 1);
  // The latched text names the picture size, the green screen mode and the keyer's own reason.
  EXPECT_EQ(picture.Keying().Failure(), "keying the 16x8 camera picture (green screen kit) failed: kernel failed");
  ASSERT_EQ(failures.failures.size(), 1u);
  EXPECT_EQ(failures.failures[0].reason, pexon::telemetry::CameraKeyingFailureReason::KeyerFailed);
  EXPECT_EQ(failures.failures[0].green_screen, "kit");
  EXPECT_EQ(failures.failures[0].camera_canvas, "cpu");
  EXPECT_EQ(failures.failures[0].width, 16);
  EXPECT_EQ(failures.failures[0].why, "kernel failed");
  // The single error line carries the default ChromaKeyParams values as the log prints them.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "error|Keying the camera picture failed (green_screen=kit, 16x8, similarity=0.435, "
                             "smoothness=0.08, contrast=1): kernel failed; the camera is shown unkeyed until the "
                             "green screen's settings or the picture's size change"});

  // The same settings on the same size: not tried again, also when only the view moved.
  *mode = FakeKeyer::Mode::Keys;
  // Only viewGeneration and the view change here; the keyer would now succeed, but the call count
  // stays at 1 because the latch holds.
  params.viewGeneration = 5;
  drawn = DrawOnce(picture, params, CameraView{2.0f, 0.5f, 0.0f});
  EXPECT_FALSE(drawn.keyed);
  EXPECT_TRUE(drawn.keyingMissed);
  EXPECT_EQ(keyerLog->calls, 1);

  // A changed setting tries again; success closes the told episode.
  params.similarity = 0.3f;
  // A new similarity counts as changed settings, so the keyer runs again; its success clears the
  // latch and the recorder adds "keyed_again".
  drawn = DrawOnce(picture, params);
  EXPECT_TRUE(drawn.keyed);
  EXPECT_FALSE(drawn.keyingMissed);
  EXPECT_EQ(keyerLog->calls, 2);
  EXPECT_EQ(picture.Keying().Failure(), "");
  EXPECT_EQ(failures.events, (std::vector<std::string>{"failed", "keyed_again"}));
  // A keyed draw hands out the processor's output texture.
  EXPECT_EQ(drawn.texture.native, processor.getOutputHandle().native);
}

TEST_F(KeyingFixture, AnotherOutputSizeTriesAgain) {
  CameraPicture picture(nullptr, &failures);
  ASSERT_TRUE(picture.Take(PictureFrame(LeftRight(16, 8))));
  *mode = FakeKeyer::Mode::Fails;
  ChromaKeyParams params;
  picture.Draw({16, 8}, {}, params, processor);
  picture.Draw({16, 8}, {}, params, processor);
  EXPECT_EQ(keyerLog->calls, 1);
  // Doubling the output size to 32x16 lifts the latch, so the same failing settings are tried a
  // second time.
  picture.Draw({32, 16}, {}, params, processor);
  EXPECT_EQ(keyerLog->calls, 2);
  EXPECT_EQ(failures.failures.size(), 2u) << "each failure goes to the reporter, which decides what is new";
}

TEST_F(KeyingFixture, KeyingNotWantedEndsAToldEpisode) {
  CameraPicture picture(nullptr, &failures);
  ASSERT_TRUE(picture.Take(PictureFrame(LeftRight(16, 8))));
  *mode = FakeKeyer::Mode::Fails;
  ChromaKeyParams params;
  DrawOnce(picture, params);

  params.greenScreen = GreenScreenMode::None;  // neutral colour, no beauty: nothing to key
  // With nothing to key the keyer is not called; the latched episode ends with "not_asked" and
  // keyingMissed stays false.
  const DrawnCamera drawn = DrawOnce(picture, params);
  EXPECT_FALSE(drawn.keyed);
  EXPECT_FALSE(drawn.keyingMissed);
  EXPECT_EQ(keyerLog->calls, 1);
  EXPECT_EQ(picture.Keying().Failure(), "") << "the latch is cleared";
  EXPECT_EQ(failures.events, (std::vector<std::string>{"failed", "not_asked"}));

  // A second unkeyed draw adds no event, because no episode is open.
  DrawOnce(picture, params);
  EXPECT_EQ(failures.events.size(), 2u);
}

TEST_F(KeyingFixture, NoneModeWithBeautyKeysWithoutTheColourKey) {
  CameraPicture picture(nullptr, &failures);
  ASSERT_TRUE(picture.Take(PictureFrame(LeftRight(16, 8))));
  ChromaKeyParams params;
  params.greenScreen = GreenScreenMode::None;
  params.beautyPreset = BeautyPreset::Natural;
  // Beauty alone still runs the keyer, with skipColorKey set and four channels passed.
  EXPECT_TRUE(DrawOnce(picture, params).keyed);
  ASSERT_EQ(keyerLog->params.size(), 1u);
  EXPECT_EQ(keyerLog->params[0].skipColorKey, 1u);
  EXPECT_EQ(keyerLog->channels, std::vector<std::uint32_t>{4});

  params.beautyPreset = BeautyPreset::Off;
  params.contrast = 1.2f;
  EXPECT_TRUE(DrawOnce(picture, params).keyed) << "colour correction alone is worth keying";

  // A failure in none mode latches the caller's settings, not the keyer's copy.
  *mode = FakeKeyer::Mode::Fails;
  params.contrast = 1.3f;
  // Calls so far: one at the beauty draw, one at the contrast 1.2 draw, and one here; the next
  // draw is latched, so the count is 3.
  EXPECT_FALSE(DrawOnce(picture, params).keyed);
  EXPECT_FALSE(DrawOnce(picture, params).keyed);
  EXPECT_EQ(keyerLog->calls, 3);
  *mode = FakeKeyer::Mode::Keys;
  params.contrast = 1.4f;
  // Contrast 1.4 differs from the latched 1.3, so the keyer runs again and succeeds; in none mode
  // that recovery is reported as "not_asked" rather than "keyed_again".
  EXPECT_TRUE(DrawOnce(picture, params).keyed);
  EXPECT_EQ(failures.events, (std::vector<std::string>{"failed", "not_asked"}))
      << "a recovery in none mode counts as not asked";
}

TEST_F(KeyingFixture, ThrowingAndMissingKeyers) {
  LogCapture log("frame");
  CameraPicture picture(nullptr, &failures);
  ASSERT_TRUE(picture.Take(PictureFrame(LeftRight(16, 8))));
  ChromaKeyParams params;

  *mode = FakeKeyer::Mode::Throws;
  // A throwing keyer is latched like a failing one, with reason KeyerThrew and the text "the keyer
  // threw".
  EXPECT_FALSE(DrawOnce(picture, params).keyed);
  EXPECT_EQ(failures.failures.back().reason, pexon::telemetry::CameraKeyingFailureReason::KeyerThrew);
  EXPECT_EQ(picture.Keying().Failure(), "keying the 16x8 camera picture (green screen kit) failed: the keyer threw");

  *mode = FakeKeyer::Mode::Stalls;
  // Similarity is changed before each attempt so the latch does not skip the keyer; a stall is not
  // latched but leaves Draw as GpuStalled.
  params.similarity = 0.2f;
  EXPECT_THROW(DrawOnce(picture, params), pexon::gpu::GpuStalled);

  // A default-constructed processor has no keyer, which is reported as KeyerNotStarted.
  ChromaKeyProcessor none;
  params.similarity = 0.25f;
  EXPECT_FALSE(picture.Draw(output, {}, params, none).keyed);
  EXPECT_EQ(failures.failures.back().reason, pexon::telemetry::CameraKeyingFailureReason::KeyerNotStarted);
  EXPECT_EQ(failures.failures.back().why, "the GPU keyer did not start");
}

TEST_F(KeyingFixture, CameraReleasedEndsAToldEpisode) {
  CameraPicture picture(nullptr, &failures);
  ASSERT_TRUE(picture.Take(PictureFrame(LeftRight(16, 8))));
  *mode = FakeKeyer::Mode::Fails;
  DrawOnce(picture, ChromaKeyParams{});
  // Only the first release ends the episode; the second finds none open and adds no event.
  picture.Keying().CameraReleased();
  picture.Keying().CameraReleased();
  EXPECT_EQ(failures.events, (std::vector<std::string>{"failed", "not_asked"}));
}

// When keying runs the keyer mirrors; otherwise the canvas does.
TEST_F(KeyingFixture, MirrorRuleOnTheCpuPath) {
  // In each case the first pixel shows who mirrored: blue when the keyer mirrored, when mirroring
  // is off, or for a placeholder; red when the canvas mirrored.
  struct Case {
    const char* name;
    GreenScreenMode mode;
    FakeKeyer::Mode keyer;
    bool mirrorOff;
    bool placeholder;
    cv::Vec4b firstPixel;
  } cases[] = {
      {"keyed: the keyer mirrors", GreenScreenMode::Kit, FakeKeyer::Mode::Keys, false, false, kBlue},
      {"keying failed: the canvas mirrors", GreenScreenMode::Kit, FakeKeyer::Mode::Fails, false, false, kRed},
      {"keying failed, mirror off", GreenScreenMode::Kit, FakeKeyer::Mode::Fails, true, false, kBlue},
      {"no keying wanted", GreenScreenMode::None, FakeKeyer::Mode::Keys, false, false, kRed},
      {"no keying, mirror off", GreenScreenMode::None, FakeKeyer::Mode::Keys, true, false, kBlue},
      {"placeholder", GreenScreenMode::Kit, FakeKeyer::Mode::Keys, false, true, kBlue},
  };
  for (const auto& c : cases) {
    // A null failure recorder is accepted; these cases only look at pixels.
    CameraPicture picture(nullptr, nullptr);
    ASSERT_TRUE(picture.Take(PictureFrame(LeftRight(16, 8), c.placeholder)));
    *mode = c.keyer;
    ChromaKeyParams params;
    params.greenScreen = c.mode;
    params.mirrorOff = c.mirrorOff;
    // The flag check further down runs only for cases in which this draw called the keyer.
    const int callsBefore = keyerLog->calls;
    const DrawnCamera drawn = DrawOnce(picture, params);
    ASSERT_FALSE(drawn.picture.empty()) << c.name;
    EXPECT_EQ(drawn.picture.at<cv::Vec4b>(0, 0), c.firstPixel) << c.name;
    if (keyerLog->calls > callsBefore) {
      EXPECT_EQ(keyerLog->params.back().mirrorOff, c.mirrorOff) << c.name << ": the keyer gets the flag";
    }
  }
}

TEST_F(KeyingFixture, PlaceholderIsNeverKeyedZoomedOrMirrored) {
  CameraPicture picture(nullptr, &failures);
  ASSERT_TRUE(picture.Take(PictureFrame(LeftRight(16, 8), true)));
  // Zoom 3 panned to a corner is ignored: both corners of the 16x8 output still show the frame's
  // own blue and red.
  const DrawnCamera drawn = DrawOnce(picture, ChromaKeyParams{}, CameraView{3.0f, 1.0f, 1.0f});
  EXPECT_EQ(keyerLog->calls, 0);
  EXPECT_FALSE(drawn.keyed);
  EXPECT_FALSE(drawn.keyingMissed);
  EXPECT_EQ(drawn.picture.at<cv::Vec4b>(0, 0), kBlue);
  EXPECT_EQ(drawn.picture.at<cv::Vec4b>(7, 15), kRed);
}

TEST_F(KeyingFixture, GpuPathKeysTheCanvasOutput) {
  FakeCanvas canvas;
  CameraPicture picture(&canvas, &failures);
  ASSERT_TRUE(picture.Take(PictureFrame(LeftRight(16, 8))));
  // With a canvas, Take uploads the frame once and keeps no CPU picture.
  EXPECT_TRUE(picture.OnGpu());
  EXPECT_EQ(picture.Uploads(), 1u);
  EXPECT_TRUE(picture.Held().picture.empty());

  ChromaKeyParams params;
  DrawnCamera drawn = DrawOnce(picture, params);
  ASSERT_EQ(canvas.draws.size(), 1u);
  // The canvas draws unmirrored because the keyer mirrors; the keyed result is a texture with an
  // empty CPU picture.
  EXPECT_FALSE(canvas.draws[0].mirror) << "the keyer mirrors";
  EXPECT_TRUE(drawn.keyed);
  EXPECT_TRUE(drawn.picture.empty());
  EXPECT_EQ(drawn.texture.native, processor.getOutputHandle().native);

  *mode = FakeKeyer::Mode::Fails;
  params.similarity = 0.3f;
  // The changed similarity makes the keyer run and fail: draw 1 is the unmirrored keyer input,
  // draw 2 the mirrored unkeyed fallback, and the canvas texture is handed out.
  drawn = DrawOnce(picture, params);
  ASSERT_EQ(canvas.draws.size(), 3u) << "the unkeyed picture is drawn again, mirrored";
  EXPECT_FALSE(canvas.draws[1].mirror);
  EXPECT_TRUE(canvas.draws[2].mirror);
  EXPECT_EQ(drawn.texture.native, &canvas.texture);
  EXPECT_EQ(failures.failures.back().camera_canvas, "gpu");

  // With the settings latched the keyer is skipped, so only the mirrored fallback is drawn.
  drawn = DrawOnce(picture, params);
  ASSERT_EQ(canvas.draws.size(), 4u) << "latched: one mirrored draw";
  EXPECT_TRUE(canvas.draws[3].mirror);
}

TEST(CameraPicture, CanvasFailuresEndTheLoop) {
  ChromaKeyProcessor processor;
  // Returns the text of a CameraCanvasFailed, or "no failure" if f returns normally; any other
  // exception leaves the lambda.
  const auto failure = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const pexon::frame::CameraCanvasFailed& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  const CameraFrame frame = PictureFrame(LeftRight(16, 8));

  FakeCanvas refusing;
  refusing.uploadOk = false;
  CameraPicture a(&refusing, nullptr);
  // A failing upload reports 0 frames taken, since the refused frame is not counted.
  EXPECT_EQ(failure([&] { a.Take(frame); }),
            "the GPU camera canvas (fake) failed: upload refused (camera frames it took: 0)");

  FakeCanvas throwing;
  throwing.uploadThrows = true;
  CameraPicture b(&throwing, nullptr);
  EXPECT_EQ(failure([&] { b.Take(frame); }),
            "the GPU camera canvas (fake) failed: upload threw (camera frames it took: 0)");

  FakeCanvas stalling;
  stalling.stall = true;
  CameraPicture c(&stalling, nullptr);
  // A stall passes through as GpuStalled rather than CameraCanvasFailed.
  EXPECT_THROW(c.Take(frame), pexon::gpu::GpuStalled);

  FakeCanvas drawRefused;
  drawRefused.drawOk = false;
  CameraPicture d(&drawRefused, nullptr);
  ASSERT_TRUE(d.Take(frame));
  ASSERT_TRUE(d.Take(frame));
  // Both takes succeeded, so the draw failure reports 2 frames taken.
  EXPECT_EQ(failure([&] { d.Draw({16, 8}, {}, ChromaKeyParams{}, processor); }),
            "the GPU camera canvas (fake) failed: draw refused (camera frames it took: 2)");

  FakeCanvas empty;
  empty.emptyOutput = true;
  CameraPicture e(&empty, nullptr);
  ASSERT_TRUE(e.Take(frame));
  EXPECT_EQ(failure([&] { e.Draw({16, 8}, {}, ChromaKeyParams{}, processor); }),
            "the GPU camera canvas (fake) failed: the GPU canvas drew no picture (camera frames it took: 1)");
}

TEST(CameraPicture, TakeKeepsCpuPicturesTheRightWay) {
  CameraPicture picture(nullptr, nullptr);

  // A plain picture is copied: the camera may reuse its memory.
  const cv::Mat plain = LeftRight(16, 8);
  ASSERT_TRUE(picture.Take(PictureFrame(plain)));
  // Different data pointers show the plain picture was copied.
  EXPECT_NE(picture.Held().picture.data, plain.data);
  EXPECT_EQ(picture.Held().timestamp, 1234);

  // A picture over a native buffer is taken by reference.
  CameraFrame leased = PictureFrame(LeftRight(16, 8));
  // Setting a native buffer makes Take keep the picture's memory and the buffer itself.
  leased.nativeBuffer = std::make_shared<int>(1);
  ASSERT_TRUE(picture.Take(leased));
  EXPECT_EQ(picture.Held().picture.data, leased.picture.data);
  EXPECT_EQ(picture.Held().nativeBuffer, leased.nativeBuffer);

  // Raw planes are converted into a BGRA picture of its own; the buffer is let go.
  std::vector<std::uint8_t> bgr(16 * 8 * 3, 100);
  CameraFrame raw;
  raw.nativeBuffer = std::make_shared<int>(2);
  raw.layout.type = pexon::camera::kPixelBgr24;
  raw.layout.width = 16;
  raw.layout.height = 8;
  raw.layout.planes[0] = {bgr.data(), 16 * 3};
  ASSERT_TRUE(picture.Take(raw));
  // After conversion the held frame has a BGRA picture with alpha 255 and no native buffer.
  EXPECT_FALSE(picture.Held().nativeBuffer);
  EXPECT_EQ(picture.Held().layout.type, pexon::camera::kPixelBgra);
  EXPECT_EQ(picture.Held().picture.at<cv::Vec4b>(3, 3), cv::Vec4b(100, 100, 100, 255));
  EXPECT_EQ(*static_cast<int*>(leased.nativeBuffer.get()), 1) << "the camera's buffer was not written";

  picture.Release();
  EXPECT_TRUE(picture.Held().picture.empty());
  ChromaKeyProcessor processor;
  const DrawnCamera drawn = picture.Draw({16, 8}, {}, ChromaKeyParams{}, processor);
  // After Release, Draw yields an empty picture and a null texture instead of failing.
  EXPECT_TRUE(drawn.picture.empty()) << "nothing to draw after a release";
  EXPECT_EQ(drawn.texture.native, nullptr);
}

TEST(CameraPicture, DropsAreLoggedAtPowersOfTwo) {
  LogCapture log("camera");
  CameraPicture picture(nullptr, nullptr);
  CameraFrame gpuOnly;
  // A frame with only a GPU texture cannot be used when there is no canvas, so every take drops
  // it.
  gpuOnly.gpuTexture = std::make_shared<int>(3);
  gpuOnly.layout.width = 64;
  gpuOnly.layout.height = 32;
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(picture.Take(gpuOnly));
  EXPECT_EQ(picture.Drops(), 8u);
  // Only drops 1, 2, 4 and 8 are logged.
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "error|Dropped a BGRA camera frame of 64x32: a GPU camera picture reached the CPU route (1 so far)",
                "error|Dropped a BGRA camera frame of 64x32: a GPU camera picture reached the CPU route (2 so far)",
                "error|Dropped a BGRA camera frame of 64x32: a GPU camera picture reached the CPU route (4 so far)",
                "error|Dropped a BGRA camera frame of 64x32: a GPU camera picture reached the CPU route (8 so far)"}));

  CameraFrame incomplete;
  incomplete.layout.type = pexon::camera::kPixelNv12;
  incomplete.layout.width = 1920;
  incomplete.layout.height = 1080;
  std::uint8_t luma = 0;
  // An NV12 frame with only a luma plane is incomplete, and the empty picture on the next take has
  // no pixels; both raise the count to 10 without a log line.
  incomplete.layout.planes[0] = {&luma, 1920};
  EXPECT_FALSE(picture.Take(incomplete));
  EXPECT_FALSE(picture.Take(PictureFrame(cv::Mat())));
  // These six drops bring the count to 11 through 16, and only 16 is logged, giving a fifth line.
  for (int i = 0; i < 6; ++i) picture.Take(gpuOnly);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4],
            "error|Dropped a BGRA camera frame of 64x32: a GPU camera picture reached the CPU route (16 so far)");
}

TEST(CameraPicture, DropReasonsOfRawAndEmptyFrames) {
  LogCapture log("camera");
  CameraPicture picture(nullptr, nullptr);
  CameraFrame incomplete;
  incomplete.layout.type = pexon::camera::kPixelNv12;
  incomplete.layout.width = 1920;
  incomplete.layout.height = 1080;
  EXPECT_FALSE(picture.Take(incomplete));
  EXPECT_FALSE(picture.Take(PictureFrame(cv::Mat())));
  // The drop count starts at 1 here and 2 is a power of two, so both drops are logged; the
  // picture-only frame is reported as BGRA.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "error|Dropped a NV12 camera frame of 1920x1080: incomplete NV12 layout (1920x1080) (1 so far)",
                             "error|Dropped a BGRA camera frame of 0x0: no pixels (2 so far)"}));
}

TEST(CameraPicture, LetterboxWarningIsLoggedOnce) {
  LogCapture log("camera");
  CameraPicture picture(nullptr, nullptr);
  ChromaKeyProcessor processor;
  ChromaKeyParams params;
  params.greenScreen = GreenScreenMode::None;
  ASSERT_TRUE(picture.Take(PictureFrame(LeftRight(1280, 720))));
  // 1280x720 has the output's 16:9 shape, so it is resized to fill all of 1920x1080.
  DrawnCamera drawn = picture.Draw({1920, 1080}, {}, params, processor);
  EXPECT_EQ(drawn.picture.size(), cv::Size(1920, 1080));
  ASSERT_TRUE(picture.Take(PictureFrame(LeftRight(640, 480))));
  drawn = picture.Draw({1920, 1080}, {}, params, processor);
  // 640x480 scaled by 1080 / 480 = 2.25 is 1440 wide, leaving a 240-pixel bar on each side, so x
  // 100 on row 540 is opaque black.
  EXPECT_EQ(drawn.picture.at<cv::Vec4b>(540, 100), cv::Vec4b(0, 0, 0, 255));
  // Only the first mismatch is logged; the second frame's mismatch adds no warning.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "warning|Camera delivering 1280x720 but output expects 1920x1080 - aspect-preserving "
                             "resize with letterbox"});
}
