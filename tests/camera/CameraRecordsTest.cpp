/*
 * Checks the camera record helpers: functions that turn enum values into fixed words, the
 * picture-loss reasons and which of them the operating system causes, the PictureCounts sums, JSON
 * and difference, the counter of pictures missing between timestamps, and how a CameraFrame
 * decides it holds a picture. Each table pairs an input with its exact result and includes values
 * outside the enums to fix the fallback word.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "camera/CameraFrame.h"
#include "camera/CameraRecords.h"
#include "camera/PictureCounts.h"

using namespace pexon::camera;

TEST(CameraWords, TransportTriggerAttemptAndLookup) {
  // Values outside each list fall back to the word of a real value: transport to unknown, trigger
  // to launch, attempt result to open_failed and lookup to none.
  const std::pair<int, const char*> transports[] = {
      {0, "unknown"}, {1, "built_in"}, {2, "usb"}, {3, "continuity"}, {4, "virtual"}, {7, "unknown"}, {-1, "unknown"}};
  for (const auto& [value, word] : transports) EXPECT_EQ(CameraTransportName(value), word) << value;

  const std::pair<int, const char*> triggers[] = {
      {0, "launch"}, {1, "auto_retry"}, {2, "hotplug"}, {3, "user_select"}, {4, "launch"}, {-2, "launch"}};
  for (const auto& [value, word] : triggers) {
    EXPECT_EQ(CameraSelectionTriggerName(static_cast<CameraSelectionTrigger>(value)), word) << value;
  }

  const std::pair<int, const char*> attempts[] = {
      {0, "delivered"}, {1, "in_use"}, {2, "no_frame_within_wait"}, {3, "access_denied"},
      {4, "missing"},   {5, "open_failed"}, {9, "open_failed"}};
  for (const auto& [value, word] : attempts) {
    EXPECT_EQ(CameraAttemptResultName(static_cast<CameraAttemptResult>(value)), word) << value;
  }

  const std::pair<int, const char*> lookups[] = {
      {0, "none"}, {1, "found_by_id"}, {2, "found_by_name"}, {3, "missing"}, {4, "none"}};
  for (const auto& [value, word] : lookups) {
    EXPECT_EQ(SavedCameraLookupName(static_cast<SavedCameraLookup>(value)), word) << value;
  }
}

TEST(PictureLossWords, NamesAndOsDrops) {
  const char* names[] = {"short_sample", "wrong_size", "decode_failed", "gpu_decoder_probe",
                         "no_decoder",   "wrap_failed", "os_late",      "os_out_of_buffers",
                         "os_discontinuity", "os_unknown", "replaced",  "closed"};
  // The twelve reasons run from 0 to 11 in this order. Only 6 to 9, the os_ words, are OS drops,
  // and 12, past the end, is unknown and not a drop.
  for (int i = 0; i < 12; ++i) {
    const auto loss = static_cast<PictureLoss>(i);
    EXPECT_EQ(PictureLossName(loss), names[i]);
    EXPECT_EQ(IsOsDrop(loss), i >= 6 && i <= 9) << i;
  }
  EXPECT_EQ(PictureLossName(static_cast<PictureLoss>(12)), "unknown");
  EXPECT_FALSE(IsOsDrop(static_cast<PictureLoss>(12)));
}

TEST(PictureCountsTest, SumsAndJson) {
  PictureCounts counts;
  counts.arrived = 10;
  counts.published = 8;
  counts.taken = 6;
  counts.waiting = 1;
  counts.camera_gap = 3;
  counts.Loss(PictureLoss::OsLate) = 2;
  counts.Loss(PictureLoss::OsUnknown) = 1;
  counts.Loss(PictureLoss::Replaced) = 2;
  counts.Loss(PictureLoss::DecodeFailed) = 4;
  // OsDropped sums os_late 2 and os_unknown 1. Lost sums every reason: 2 + 1 + 2 + 4 = 9.
  EXPECT_EQ(counts.OsDropped(), 3u);
  EXPECT_EQ(counts.Lost(), 9u);
  // sent appears only in the JSON and comes out as 13 for these inputs. lost_by lists all twelve
  // reasons, zeros included.
  EXPECT_EQ(counts.ToJson(), nlohmann::json::parse(R"({
    "sent": 13, "arrived": 10, "published": 8, "taken": 6, "waiting": 1, "lost": 9,
    "camera_gap": 3,
    "lost_by": {"short_sample": 0, "wrong_size": 0, "decode_failed": 4, "gpu_decoder_probe": 0,
                "no_decoder": 0, "wrap_failed": 0, "os_late": 2, "os_out_of_buffers": 0,
                "os_discontinuity": 0, "os_unknown": 1, "replaced": 2, "closed": 0}})"));
}

TEST(PictureCountsTest, SinceFloorsGainsAndKeepsTheWaitingLevel) {
  PictureCounts earlier;
  earlier.arrived = 5;
  earlier.taken = 9;
  earlier.waiting = 1;
  earlier.Loss(PictureLoss::Closed) = 2;
  PictureCounts later;
  later.arrived = 8;
  later.taken = 4;  // went down: floored at 0
  later.waiting = 0;
  later.Loss(PictureLoss::Closed) = 3;
  // Each counter gains later minus earlier, floored at 0, so taken going from 9 to 4 gains 0.
  // waiting is instead later's level, not a gain.
  const PictureCounts gained = later.Since(earlier);
  EXPECT_EQ(gained.arrived, 3u);
  EXPECT_EQ(gained.taken, 0u);
  EXPECT_EQ(gained.waiting, 0u);
  EXPECT_EQ(gained.Loss(PictureLoss::Closed), 1u);
}

TEST(PictureCountsTest, ADecodeFailedDecreaseEatsTheProbeGain) {
  struct Case {
    std::uint64_t decodeBefore, probeBefore, decodeNow, probeNow, decodeGain, probeGain;
  };
  const Case cases[] = {
      {5, 0, 2, 3, 0, 0},  // decrease 3 takes the whole probe gain of 3
      {5, 0, 4, 3, 0, 2},  // decrease 1
      {5, 0, 1, 2, 0, 0},  // decrease beyond the gain floors at 0
      {2, 0, 5, 3, 3, 3},  // no decrease: plain gains
  };
  // When decode_failed falls by d, its gain is 0 and d comes off the probe gain, floored at 0. For
  // example, 5 to 1 is d = 4 against a probe gain of 2, which leaves 0.
  for (const auto& c : cases) {
    PictureCounts earlier;
    earlier.Loss(PictureLoss::DecodeFailed) = c.decodeBefore;
    earlier.Loss(PictureLoss::GpuDecoderProbe) = c.probeBefore;
    PictureCounts later;
    later.Loss(PictureLoss::DecodeFailed) = c.decodeNow;
    later.Loss(PictureLoss::GpuDecoderProbe) = c.probeNow;
    const PictureCounts gained = later.Since(earlier);
    EXPECT_EQ(gained.Loss(PictureLoss::DecodeFailed), c.decodeGain);
    EXPECT_EQ(gained.Loss(PictureLoss::GpuDecoderProbe), c.probeGain);
  }
}

TEST(CameraGapCounterTest, CountsWholeMissingPeriods) {
  struct Step {
    std::optional<std::int64_t> timestamp;
    std::uint64_t missing;
  };
  CameraGapCounter counter;
  // With a 10 us period, a step is rounded to whole periods, and one less than that count is
  // missing. 30 us is 3 periods, so 2 are missing; 16 us is 1.6 periods, which rounds to 2, so 1
  // is missing; exactly 1.5 periods rounds down.
  counter.SetPeriod(10);
  const Step steps[] = {
      {0, 0},  {10, 0}, {40, 2},            // a 30 us gap holds two missing pictures
      {40, 0}, {50, 0},                     // a repeated timestamp forgets; the next starts afresh
      {66, 1},                              // 1.6 periods round to 2: one missing
      {81, 0},                              // exactly 1.5 periods is not a gap
      {std::nullopt, 0}, {200, 0},          // no timestamp: nothing to measure the next one against
      {100, 0}, {110, 0},                   // going backwards forgets too
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(counter.Observe(steps[i].timestamp), steps[i].missing) << "step " << i;
  }

  CameraGapCounter disabled;
  // Without SetPeriod the counter reports no gap at any step.
  EXPECT_EQ(disabled.Observe(0), 0u);
  EXPECT_EQ(disabled.Observe(1000), 0u);

  counter.Reset();
  EXPECT_EQ(counter.Observe(500), 0u) << "after a reset the first picture has nothing before it";
}

TEST(CameraFrameTest, HoldsPictureByItsForm) {
  CameraFrame frame;
  EXPECT_FALSE(frame.holdsPicture());
  // An empty Mat holds nothing, while any allocated Mat counts, even with its pixels
  // uninitialised.
  frame.picture = cv::Mat(2, 2, CV_8UC4);
  EXPECT_TRUE(frame.holdsPicture());

  std::uint8_t bytes[16] = {};
  CameraFrame planar;
  planar.layout.type = kPixelNv12;
  planar.layout.width = 2;
  planar.layout.height = 2;
  // For a planar layout the check goes by type: NV12 needs two plane pointers, planar YUV needs
  // three, and a zero height fails even for YUY2.
  planar.layout.planes[0].data = bytes;
  EXPECT_FALSE(planar.holdsPicture()) << "NV12 needs two planes";
  planar.layout.planes[1].data = bytes;
  EXPECT_TRUE(planar.holdsPicture());
  planar.layout.type = kPixelPlanarYuv;
  EXPECT_FALSE(planar.holdsPicture()) << "planar YUV needs three planes";
  planar.layout.type = kPixelYuy2;
  planar.layout.height = 0;
  EXPECT_FALSE(planar.holdsPicture());

  CameraFrame gpu;
  gpu.gpuTexture = std::make_shared<int>(1);
  // A GPU texture alone is not enough; it also needs a nonzero width and height.
  EXPECT_FALSE(gpu.holdsPicture());
  gpu.layout.width = 4;
  gpu.layout.height = 4;
  EXPECT_TRUE(gpu.holdsPicture());

  gpu.picture = frame.picture;
  gpu.nativeBuffer = std::make_shared<int>(2);
  gpu.timestamp = 7;
  gpu.isPlaceholder = 1;
  gpu.decodePath = kDecodeGpu;
  // reset returns every field to its default, with the layout type back at kPixelBgra and
  // decodePath back at kDecodeNone.
  gpu.reset();
  EXPECT_TRUE(gpu.picture.empty());
  EXPECT_FALSE(gpu.nativeBuffer);
  EXPECT_FALSE(gpu.gpuTexture);
  EXPECT_EQ(gpu.layout.width, 0);
  EXPECT_EQ(gpu.layout.type, kPixelBgra);
  EXPECT_EQ(gpu.timestamp, 0);
  EXPECT_EQ(gpu.isPlaceholder, 0);
  EXPECT_EQ(gpu.decodePath, kDecodeNone);

  EXPECT_EQ(PixelLayoutName(kPixelPlanarYuv), "planar YUV");
  // Layout numbers without a name map to unknown.
  EXPECT_EQ(PixelLayoutName(5), "unknown");
}
