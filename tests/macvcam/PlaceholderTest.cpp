// The placeholder card: where the logo lands, black without it, and one buffer for every tick.
#include <gtest/gtest.h>

#include "ExtensionFixture.h"
#include "PexonMacVCamPlaceholder.h"

using pexon::test::Bundle;
using pexon::test::ExtensionLog;
namespace host = pexon::vcam_host;

namespace {

// The rectangle of the card's luma plane that is not black (16); empty when all is black.
cv::Rect LitArea(const pexon::soft::PixelBuffer& pb) {
  // The box starts inverted, with its minimum at the far edges and its maximum at -1, so the first
  // lit sample sets both corners. Only plane 0 (luma) is scanned. Rows are stepped by BytesPerRow,
  // so padding past Width() is never read. When no sample differs from 16, x1 stays -1 and an
  // empty rect comes back.
  int x0 = pb.Width(), y0 = pb.Height(), x1 = -1, y1 = -1;
  for (int y = 0; y < pb.Height(); ++y) {
    const std::uint8_t* row = pb.BaseAddress(0) + std::size_t(y) * pb.BytesPerRow(0);
    for (int x = 0; x < pb.Width(); ++x) {
      if (row[x] != 16) {
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
    }
  }
  // The corners are inclusive, so a lit run over x 760..1159 gives width 1159 - 760 + 1 = 400.
  return x1 < 0 ? cv::Rect() : cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
}

// cv::Mat takes rows before columns, so height comes first. The scalar makes every pixel white
// with alpha 255, fully opaque.
cv::Mat White(int width, int height) { return cv::Mat(height, width, CV_8UC4, cv::Scalar(255, 255, 255, 255)); }

}  // namespace

// Two ticks on the same card must still produce only one load error. That pins the message to the
// card rather than to each sampleBuffer call.
TEST(Placeholder, WithoutLogoAnOpaqueBlackCardAndOneErrorPerAttempt) {
  ExtensionLog log;
  Bundle empty;
  PexonMacVCamPlaceholder card(1920, 1080, empty.Path());
  auto first = card.sampleBuffer({1000, 30});
  auto second = card.sampleBuffer({1001, 30});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(log.Count("Placeholder: Cannot load pexon-app-not-running.png; showing black"), 1u);
  const auto& pb = *first->pixelBuffer;
  // In 420v, plane 0 holds luma and plane 1 holds interleaved Cb/Cr pairs at half resolution.
  ASSERT_EQ(pb.PixelFormat(), pexon::soft::kFourCC_420v);
  ASSERT_EQ(pb.Width(), 1920);
  ASSERT_EQ(pb.Height(), 1080);
  EXPECT_EQ(LitArea(pb), cv::Rect());
  // Each chroma row has PlaneWidth(1) Cb/Cr pairs, hence the doubled byte count. 128 is neutral
  // chroma, so together with luma 16 everywhere the frame is video-range black.
  for (int y = 0; y < pb.PlaneHeight(1); ++y) {
    const std::uint8_t* row = pb.BaseAddress(1) + std::size_t(y) * pb.BytesPerRow(1);
    for (int x = 0; x < pb.PlaneWidth(1) * 2; ++x) ASSERT_EQ(row[x], 128) << x << "," << y;
  }
  // A new card (a new attempt) says it again.
  PexonMacVCamPlaceholder again(1920, 1080, empty.Path());
  // The timestamp here differs from the first card's, so the second log line comes from the new
  // card alone.
  ASSERT_TRUE(again.sampleBuffer({0, 30}));
  EXPECT_EQ(log.Count("Placeholder: Cannot load pexon-app-not-running.png; showing black"), 2u);
}

// The expected rects fit a logo inside 1920x1080 and centre it, without ever scaling up. 400x200
// keeps its size at ((1920-400)/2, (1080-200)/2) = (760, 440). 3840x2160 halves exactly to fill
// the frame. 1921x10 scales by 1920/1921 and is expected as 9 rows at y 535.
TEST(Placeholder, LogoIsCentredAndShrunkToFitNeverEnlarged) {
  const struct {
    int width, height;
    cv::Rect drawn;
  } cases[] = {
      {400, 200, {760, 440, 400, 200}},
      {3840, 2160, {0, 0, 1920, 1080}},
      {1921, 10, {0, 535, 1920, 9}},
  };
  for (const auto& c : cases) {
    // Each case gets its own bundle and card, so no logo carries over between cases.
    Bundle bundle(White(c.width, c.height));
    PexonMacVCamPlaceholder card(1920, 1080, bundle.Path());
    auto sample = card.sampleBuffer({0, 30});
    ASSERT_TRUE(sample) << c.width << "x" << c.height;
    EXPECT_EQ(LitArea(*sample->pixelBuffer), c.drawn) << c.width << "x" << c.height;
    // White in video range: luma 235 inside.
    const auto& pb = *sample->pixelBuffer;
    // This reads the centre of the expected rect. For 400x200 that is row 440 + 100 = 540 and
    // column 760 + 200 = 960.
    EXPECT_EQ(pb.BaseAddress(0)[std::size_t(c.drawn.y + c.drawn.height / 2) * pb.BytesPerRow(0) + c.drawn.x +
                                c.drawn.width / 2],
              235);
  }
}

TEST(Placeholder, TransparencyBlendsOntoBlack) {
  // The logo is white in its colour channels everywhere, but alpha is 0. The next line makes only
  // the left 50 columns opaque.
  cv::Mat logo(100, 100, CV_8UC4, cv::Scalar(255, 255, 255, 0));
  logo(cv::Rect(0, 0, 50, 100)).setTo(cv::Scalar(255, 255, 255, 255));
  Bundle bundle(logo);
  PexonMacVCamPlaceholder card(1920, 1080, bundle.Path());
  // A 100x100 logo is centred at ((1920-100)/2, (1080-100)/2) = (910, 490). Only its 50 opaque
  // columns should lift the luma above 16.
  auto sample = card.sampleBuffer({0, 30});
  ASSERT_TRUE(sample);
  // Only the opaque half shows; the transparent half stays black.
  EXPECT_EQ(LitArea(*sample->pixelBuffer), cv::Rect(910, 490, 50, 100));
}

// Times are {value, timescale}. The second tick is 33,333,333 ns after the first, about one frame
// at 30 per second.
TEST(Placeholder, EveryTickWrapsTheSameBufferWithItsOwnTime) {
  Bundle bundle(White(400, 200));
  PexonMacVCamPlaceholder card(1920, 1080, bundle.Path());
  auto a = card.sampleBuffer({5'000'000'000, 1'000'000'000});
  auto b = card.sampleBuffer({5'033'333'333, 1'000'000'000});
  ASSERT_TRUE(a && b);
  // Each sample carries the exact time it was asked for, unchanged.
  EXPECT_EQ(a->presentationTime.value, 5'000'000'000);
  EXPECT_EQ(b->presentationTime.value, 5'033'333'333);
  EXPECT_EQ(b->presentationTime.timescale, 1'000'000'000);
  for (const auto* s : {&*a, &*b}) {
    // The duration is 1/30 s whatever timescale the presentation time uses.
    EXPECT_EQ(s->duration.value, 1);
    EXPECT_EQ(s->duration.timescale, 30);
    EXPECT_EQ(s->format.mediaSubtype, pexon::soft::kFourCC_420v);
    EXPECT_EQ(s->format.extensions.at(host::kAttachmentYCbCrMatrix), host::kItuR709);
  }
  // Both samples point at one pixel buffer object. Only the timing fields differ between ticks.
  EXPECT_EQ(a->pixelBuffer.get(), b->pixelBuffer.get());
  ASSERT_NE(a->pixelBuffer->BackingSurface(), nullptr);  // travels to clients without a copy
  // The colour tags sit on the pixel buffer as well as in the format description, and all three
  // read ITU-R 709.
  for (const char* key : {host::kAttachmentYCbCrMatrix, host::kAttachmentColorPrimaries, host::kAttachmentTransferFunction}) {
    EXPECT_EQ(a->pixelBuffer->Attachment(key), host::kItuR709) << key;
  }
}
