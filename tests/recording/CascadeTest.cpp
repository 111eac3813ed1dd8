/*
 * Tests VideoEncoderCascade, which opens an H.264 encoder context from a request of width, height,
 * frame rate and preferred encoder name. Open first tries a known preferred encoder and then the
 * platform's default order, without trying that encoder twice. It returns the first context that
 * opens, plus a record of each failed attempt, and OpenNamed tries just one encoder.
 * ClassifyEncoderFailure maps failure text to a short code by ordered rules. The expectations fit
 * a Linux build where libx264 opens and openh264, videotoolbox and amf are absent, and PrivOptions
 * is checked for keeping only the first rejected private option.
 */
#include <gtest/gtest.h>

#include "recording/RecordingTestSupport.h"
#include "recording/VideoEncoderCascade.h"
#include "support/LogCapture.h"

extern "C" {
#include <libavcodec/avcodec.h>

using pexon::test::LogCapture;
}

using pexon::recording::VideoEncoderCascade;
using Platform = VideoEncoderCascade::Platform;

namespace {

class CascadeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { recording_test::UseSmallResolution(); }
  // Fields are width, height 240, 30 fps and the preferred name; width 641 makes libx264 refuse to
  // open, as an odd width is not divisible by 2.
  static VideoEncoderCascade::Request Request(std::string preferred = "", int width = 320) {
    return {width, 240, 30, std::move(preferred)};
  }
};

// Owns a returned encoder context for the scope, so it is freed even when an ASSERT returns early.
struct Owned {
  explicit Owned(AVCodecContext* c) : ctx(c) {}
  ~Owned() { avcodec_free_context(&ctx); }
  AVCodecContext* ctx;
};

TEST(ClassifyEncoderFailureTest, RulesApplyInOrder) {
  // Rule order is unavailable, driver_too_old, no_device, busy, then open_failed for anything
  // else, including empty text; matching ignores case, as "NOT SUPPORTED" and "ffmpeg" show.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"encoder not available in this FFmpeg build", "unavailable"},
      {"h264_nvenc: Driver does not support the required nvenc API version", "driver_too_old"},
      {"The minimum required Nvidia driver for nvenc is 470", "driver_too_old"},
      {"h264_qsv: Error initializing an MFX session", "no_device"},
      {"Cannot load libcuda.so.1", "no_device"},
      {"Failed to load AMF library", "no_device"},
      {"No capable devices found", "no_device"},
      {"cannot init CUDA", "no_device"},
      {"CreateContext failed", "no_device"},
      {"AMF failed to initialise", "no_device"},
      {"No such device", "no_device"},
      {"operation NOT SUPPORTED", "no_device"},
      {"h264_videotoolbox avcodec_open2 ret=-12: Error: cannot create compression session", "busy"},
      {"encoder is contended", "busy"},
      {"Device or resource busy", "busy"},
      {"libx264 avcodec_open2 ret=-22: width not divisible by 2 (641x240)", "open_failed"},
      {"", "open_failed"},
      // The earlier rule wins when several match.
      {"not available in this ffmpeg build: busy", "unavailable"},
      {"h264_videotoolbox: no such device", "no_device"},
      {"nvenc api version: cannot load", "driver_too_old"},
  };
  for (const auto& [reason, code] : cases) {
    EXPECT_EQ(VideoEncoderCascade::ClassifyEncoderFailure(reason), code) << reason;
  }
}

TEST(DefaultEncoderOrderTest, EachPlatformHasItsOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(VideoEncoderCascade::DefaultEncoderOrder(Platform::MacOS), (V{"videotoolbox", "openh264"}));
  EXPECT_EQ(VideoEncoderCascade::DefaultEncoderOrder(Platform::Windows), (V{"nvenc", "qsv", "amf", "openh264"}));
  EXPECT_EQ(VideoEncoderCascade::DefaultEncoderOrder(Platform::Linux), (V{"libx264", "openh264"}));
  // Every expectation below on which encoder opens assumes the Linux order.
  EXPECT_EQ(VideoEncoderCascade::ThisPlatform(), Platform::Linux);
}

TEST_F(CascadeTest, AutoStartsWithLibx264TaggedBt709) {
  // An empty or "auto" preference starts straight at the default order, and libx264 opens first,
  // so no failed attempt is recorded.
  for (const std::string preferred : {"", "auto"}) {
    LogCapture log("recording");
    auto result = VideoEncoderCascade::Open(Request(preferred));
    Owned owned(result.context);
    ASSERT_NE(result.context, nullptr) << result.error;
    EXPECT_EQ(result.encoderLabel, "libx264 (CPU)");
    EXPECT_TRUE(result.attempts.empty());
    EXPECT_EQ(result.context->pix_fmt, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(result.context->colorspace, AVCOL_SPC_BT709);
    EXPECT_EQ(result.context->color_primaries, AVCOL_PRI_BT709);
    EXPECT_EQ(result.context->color_trc, AVCOL_TRC_BT709);
    EXPECT_EQ(result.context->color_range, AVCOL_RANGE_MPEG);
    // A GOP of 60 frames is 2 s at the requested 30 fps.
    EXPECT_EQ(result.context->gop_size, 60);
    EXPECT_EQ(result.context->max_b_frames, 0);
    EXPECT_EQ(result.context->bit_rate, 6250000);
    EXPECT_EQ(result.context->rc_max_rate, 7500000);
    EXPECT_EQ(result.context->rc_buffer_size, 12500000);
    // Microsecond time base, so frame timestamps can be given in microseconds.
    EXPECT_EQ(result.context->time_base.num, 1);
    EXPECT_EQ(result.context->time_base.den, 1000000);
    const auto lines = log.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "info|libx264 (CPU) encoder initialized successfully"),
              lines.end());
  }
}

TEST_F(CascadeTest, NamedEncodersMissingFromThisBuild) {
  auto openh264 = VideoEncoderCascade::OpenNamed("openh264", Request());
  EXPECT_EQ(openh264.context, nullptr);
  // The error wraps the classified reason with the encoder name, and the attempt carries the code.
  EXPECT_EQ(openh264.error, "encoder 'openh264' failed to open: encoder not available in this FFmpeg build");
  ASSERT_EQ(openh264.attempts.size(), 1u);
  EXPECT_EQ(openh264.attempts[0].code, "unavailable");

  for (const std::string name : {"videotoolbox", "amf"}) {
    auto r = VideoEncoderCascade::OpenNamed(name, Request());
    EXPECT_EQ(r.context, nullptr) << name;
    ASSERT_EQ(r.attempts.size(), 1u) << name;
    EXPECT_EQ(r.attempts[0].code, "unavailable") << name;
  }
  // Present in Debian's FFmpeg, but no device here.
  for (const std::string name : {"nvenc", "qsv"}) {
    auto r = VideoEncoderCascade::OpenNamed(name, Request());
    Owned owned(r.context);
    // On a machine with the device the context opens and the check is skipped; Owned still frees
    // it.
    if (r.context != nullptr) continue;  // a machine with the hardware
    ASSERT_EQ(r.attempts.size(), 1u) << name;
    EXPECT_EQ(r.attempts[0].code, "no_device") << name << ": " << r.attempts[0].reason;
  }

  // A name with no recipe fails at once and leaves no attempt record.
  auto unknown = VideoEncoderCascade::OpenNamed("x264", Request());
  EXPECT_EQ(unknown.error, "unknown encoder 'x264'");
  EXPECT_TRUE(unknown.attempts.empty());
}

TEST_F(CascadeTest, PreferredEncoderBeforeTheCascade) {
  // A known recipe that fails is one attempt and is not tried again.
  auto openh264 = VideoEncoderCascade::Open(Request("openh264"));
  Owned a(openh264.context);
  ASSERT_NE(openh264.context, nullptr) << openh264.error;
  // After the preferred openh264 fails, the default order skips it and libx264 opens.
  EXPECT_EQ(openh264.encoderLabel, "libx264 (CPU)");
  ASSERT_EQ(openh264.attempts.size(), 1u);
  EXPECT_EQ(openh264.attempts[0].encoder, "openh264");
  EXPECT_EQ(openh264.attempts[0].code, "unavailable");

  // An unknown name is no attempt at all.
  auto x264 = VideoEncoderCascade::Open(Request("x264"));
  Owned b(x264.context);
  ASSERT_NE(x264.context, nullptr) << x264.error;
  EXPECT_TRUE(x264.attempts.empty());

  // The preferred encoder itself.
  auto libx264 = VideoEncoderCascade::Open(Request("libx264"));
  Owned c(libx264.context);
  ASSERT_NE(libx264.context, nullptr) << libx264.error;
  EXPECT_TRUE(libx264.attempts.empty());
}

TEST_F(CascadeTest, EveryEncoderFailingListsWhatWasTried) {
  // Width 641 makes libx264 fail to open and openh264 is absent, so both attempts fail in default
  // order.
  auto result = VideoEncoderCascade::Open(Request("", 641));
  EXPECT_EQ(result.context, nullptr);
  EXPECT_EQ(result.error, "All encoders failed (tried: libx264, openh264)");
  ASSERT_EQ(result.attempts.size(), 2u);
  EXPECT_EQ(result.attempts[0].encoder, "libx264");
  EXPECT_EQ(result.attempts[0].code, "open_failed");
  // The reason begins with the encoder name and avcodec_open2's return code.
  EXPECT_EQ(result.attempts[0].reason.rfind("libx264 avcodec_open2 ret=", 0), 0u) << result.attempts[0].reason;
  EXPECT_EQ(result.attempts[1].code, "unavailable");

  // A preferred encoder that fails is listed first.
  auto preferred = VideoEncoderCascade::Open(Request("openh264", 641));
  // With openh264 preferred it is tried first and not again, so there are still two attempts, in
  // the other order.
  EXPECT_EQ(preferred.error, "All encoders failed (tried: openh264, libx264)");
  EXPECT_EQ(preferred.attempts.size(), 2u);
}

TEST(PrivOptionsTest, KeepsOnlyTheFirstRejection) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  ASSERT_NE(codec, nullptr);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  Owned owned(ctx);
  pexon::recording::detail::PrivOptions opts(ctx, "libx264");
  opts.Set("preset", "veryfast");
  EXPECT_FALSE(opts.error().has_value());
  // The integer 3LL is shown as '3' in the message; the later unknown option does not replace the
  // first stored rejection.
  opts.Set("no_such_option", 3LL);
  opts.Set("other_missing", "x");
  ASSERT_TRUE(opts.error().has_value());
  EXPECT_EQ(opts.error()->rfind("libx264 option 'no_such_option'='3' rejected: ", 0), 0u) << *opts.error();
}

}  // namespace
