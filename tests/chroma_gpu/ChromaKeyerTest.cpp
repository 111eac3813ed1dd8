// The Metal chroma keyer: keying a generated green-screen picture, the kernel against a scalar
// reference of its arithmetic, the mirror, the Auto-fill area, the person alpha, the beauty
// passes and the keyer's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "chroma_gpu/GpuFixture.h"
#include "chroma/gpu/MetalChromaKeyProcessor.h"
#include "platform/gpu/soft/KernelMath.h"
#include "telemetry/PersonMatteFailureReporter.h"

namespace {

// Constants are in BGRA order, while the keyer's output read back is RGBA.
const cv::Vec4b kGreen(0, 255, 0, 255);     // BGRA
const cv::Vec4b kSkin(120, 150, 200, 255);  // BGRA
const cv::Vec4b kShirt(160, 60, 40, 255);   // BGRA, a blue shirt

// A green screen with a presenter: a skin-coloured head over a blue shirt, off-centre so the
// mirror shows.
cv::Mat GreenScreen(int w, int h) {
  // For 160×90 the head covers columns 32–63, rows 15–36 and the shirt columns 20–72, rows 45–89;
  // both lie in the left half, so the mirror image differs from the picture.
  cv::Mat picture(h, w, CV_8UC4, cv::Scalar(kGreen[0], kGreen[1], kGreen[2], 255));
  cv::rectangle(picture, cv::Rect(w / 5, h / 6, w / 5, h / 4), cv::Scalar(kSkin[0], kSkin[1], kSkin[2], 255), cv::FILLED);
  cv::rectangle(picture, cv::Rect(w / 8, h / 2, w / 3, h / 2), cv::Scalar(kShirt[0], kShirt[1], kShirt[2], 255),
                cv::FILLED);
  return picture;
}

// Pixels of many colours, greens among them, for the reference comparison.
cv::Mat Colours(int w, int h) {
  cv::Mat picture(h, w, CV_8UC4);
  cv::RNG rng(19);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      cv::Vec4b& p = picture.at<cv::Vec4b>(y, x);
      // Every third diagonal pixel is near the key: green 150–255 with blue and red below 90,
      // since cv::RNG::uniform excludes its upper bound.
      if ((x + y) % 3 == 0) {  // near the key
        p = cv::Vec4b(uint8_t(rng.uniform(0, 90)), uint8_t(rng.uniform(150, 256)), uint8_t(rng.uniform(0, 90)), 255);
      } else {
        p = cv::Vec4b(uint8_t(rng.uniform(0, 256)), uint8_t(rng.uniform(0, 256)), uint8_t(rng.uniform(0, 256)), 255);
      }
    }
  }
  return picture;
}

float Clamp01(float v) { return std::min(1.f, std::max(0.f, v)); }

// The keying kernel's arithmetic, one pixel at a time, in straightforward form. `alphaAt`
// gives the person alpha at picture coordinates (u, v) when one is bound.
cv::Mat Reference(const cv::Mat& bgra, const ChromaKeyParams& params, const std::function<float(float, float)>& alphaAt = {}) {
  // Person alpha counts as bound exactly when alphaAt is given, and the parameter block is built
  // by the same function the keyer uses.
  const auto p = pexon::gpu::MakeChromaKeyShaderParams(params, static_cast<bool>(alphaAt));
  const int W = bgra.cols, H = bgra.rows;
  cv::Mat out(H, W, CV_8UC4);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      // The mirror picks which source column feeds output column x; u below uses the source
      // column, so the Auto-fill area and the person alpha move with the picture.
      const int sx = p.mirror == 1 ? W - 1 - x : x;
      const cv::Vec4b s = bgra.at<cv::Vec4b>(y, sx);
      float rgb[3] = {s[2] / 255.f, s[1] / 255.f, s[0] / 255.f};
      float alpha = 1.f;
      if (!p.keyOff) {
        // 0.501961 is 128/255, placing neutral chroma at the centre.
        const float cb = -0.100644f * rgb[0] - 0.338572f * rgb[1] + 0.439216f * rgb[2] + 0.501961f;
        const float cr = 0.439216f * rgb[0] - 0.398942f * rgb[1] - 0.040274f * rgb[2] + 0.501961f;
        // base is how far the pixel lies beyond the similarity radius, negative inside it; a pixel
        // at the key colour gets key 0 and, with a positive clip, alpha 0, which is why screen
        // pixels come out (0, 0, 0, 0).
        const float base = std::hypot(cb - p.keyCbCr[0], cr - p.keyCbCr[1]) - p.similarity;
        const float key = std::pow(Clamp01(base / p.smoothness), 1.5f);
        // The clip raises the floor of the ramp: with 0.073, key 0.5 gives (0.5 − 0.073)/0.927 ≈
        // 0.461.
        alpha = Clamp01((key - p.clip) / (1.f - p.clip));
        if (p.spillOn) {
          // keep runs from 0 at the key's edge to 1 at spill beyond it, blending each channel from
          // the pixel's luma back to its own value.
          const float keep = std::pow(Clamp01(base / p.spill), 1.5f);
          const float luma = 0.2126f * rgb[0] + 0.7152f * rgb[1] + 0.0722f * rgb[2];
          for (float& c : rgb) c = luma + (c - luma) * keep;
        }
      }
      const float u = (sx + 0.5f) / W, v = (y + 0.5f) / H;
      // A bound person alpha replaces the key's alpha instead of multiplying it.
      if (alphaAt) alpha = Clamp01(alphaAt(u, v));
      if (p.autoFill) {
        float d = 1e9f;
        // d ends as the signed distance to the nearest edge, positive inside when the winding
        // matches the corner order; edges shorter than 1e-9 are skipped.
        for (int i = 0; i < 4; ++i) {
          const int j = (i + 1) % 4;
          const float x0 = p.autoFillQuad[2 * i], y0 = p.autoFillQuad[2 * i + 1];
          const float ex = p.autoFillQuad[2 * j] - x0, ey = p.autoFillQuad[2 * j + 1] - y0;
          const float len = std::hypot(ex, ey);
          if (len > 1e-9f) d = std::min(d, p.autoFillWinding * (ex * (v - y0) - ey * (u - x0)) / len);
        }
        // The area fades over autoFillEdge: on an edge d is 0 and alpha halves, and from half an
        // edge width inside it is kept whole.
        alpha *= Clamp01(0.5f + d / p.autoFillEdge);
      }
      // Opacity multiplies last, after the key, the person alpha and the area.
      alpha *= Clamp01(p.color[3]);
      cv::Vec4b& o = out.at<cv::Vec4b>(y, x);  // RGBA
      for (int c = 0; c < 3; ++c) {
        // The spill-corrected colour is rounded to 8 bits before the correction is applied.
        const int q = std::clamp(int(rgb[c] * 255.f + 0.5f), 0, 255);
        float f = q / 255.f * p.color[c];
        // Gain, then contrast about 0.5 plus brightness, clamped, then gamma as a power of
        // 1/gamma.
        f = Clamp01((f - 0.5f) * p.contrast + 0.5f + p.brightness);
        f = std::pow(f, 1.f / p.gamma);
        // Colours are premultiplied by alpha and written in RGBA order.
        o[c] = uint8_t(f * 255.f * alpha + 0.5f);
      }
      o[3] = uint8_t(alpha * 255.f + 0.5f);
    }
  }
  return out;
}

int MaxDiff(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  double most = 0;
  cv::minMaxLoc(diff.reshape(1), nullptr, &most);
  return int(most);
}

ChromaKeyParams Unmirrored() {
  ChromaKeyParams params;
  // Tests default to no mirror so outputs line up with inputs pixel for pixel.
  params.mirrorOff = true;
  return params;
}

// Corners are four x, y pairs in picture fractions; matteEnabled and hasMatteQuad are both set so
// the area applies.
void SetQuad(ChromaKeyParams& params, std::array<float, 8> quad, float winding = 1.f) {
  params.matteEnabled = true;
  params.hasMatteQuad = true;
  params.matteQuad = quad;
  params.matteQuadWinding = winding;
}

// A person matte of fixed alpha values, counting what the keyer asks of it.
class FixedMatte : public IPersonMatte {
 public:
  FixedMatte(mtl::Device* device, int w, int h, const std::function<float(int, int)>& value) : w_(w), h_(h) {
    // Two bytes a pixel hold half floats in shared storage, row after row.
    buffer_ = device->NewBuffer(uint64_t(w) * uint64_t(h) * 2, mtl::StorageMode::Shared);
    auto* halves = static_cast<uint16_t*>(buffer_->Contents());
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) halves[y * w + x] = pexon::soft::kernel::FloatToHalf(value(x, y));
    }
  }
  // submit never fails; it counts calls and keeps the last frame number given.
  bool submit(mtl::Texture*, uint64_t frame, std::string&) override {
    ++submits;
    lastFrame = frame;
    return true;
  }
  PersonAlphaView latest(std::string&) override { return {buffer_.get(), w_, h_, 1}; }
  void readBy(int slot, mtl::CommandBuffer*) override { readSlots.push_back(slot); }
  // A fixed 7, which personMatteRuns is expected to pass through.
  uint64_t finishedRuns() const override { return 7; }
  int alphaWidth() const override { return w_; }
  int alphaHeight() const override { return h_; }

  int submits = 0;
  uint64_t lastFrame = 0;
  std::vector<int> readSlots;

 private:
  int w_, h_;
  mtl::Ref<mtl::Buffer> buffer_;
};

class ChromaKeyerTest : public pexon::test::GpuFixture {
 protected:
  void SetUp() override {
    GpuFixture::SetUp();
    // A failed ASSERT skips the test if the keyer cannot start on the fixture's device.
    ASSERT_TRUE(keyer.initialize(&device));
  }

  cv::Mat Key(const cv::Mat& bgra, const ChromaKeyParams& params) {
    RawImage image;
    // The image wraps the matrix's memory and takes its channel count from it, so three-channel
    // pictures go through too.
    image.data = bgra.data;
    image.width = bgra.cols;
    image.height = bgra.rows;
    image.channels = uint32_t(bgra.channels());
    EXPECT_TRUE(keyer.process(image, params)) << keyer.failure();
    // A success must leave no failure text behind.
    EXPECT_EQ(keyer.failure(), "");
    const GPUTextureHandle out = keyer.getOutputHandle();
    EXPECT_EQ(out.width, bgra.cols);
    EXPECT_EQ(out.borrowed, 1);
    return Read(out.native);
  }

  // Keys an RGBA texture (the canvas's output) as it is.
  cv::Mat KeyRgba(const cv::Mat& rgba, const ChromaKeyParams& params) {
    // The RGBA bytes go into a texture at the matrix's row step and are keyed without conversion.
    auto texture = metal->NewTexture(mtl::TextureDescriptor::Texture2D(mtl::PixelFormat::RGBA8Unorm, rgba.cols, rgba.rows));
    texture->ReplaceRegion(mtl::Region::Make2D(0, 0, rgba.cols, rgba.rows), 0, rgba.data, rgba.step[0]);
    EXPECT_TRUE(keyer.processTexture(GPUTextureHandle{texture.get(), rgba.cols, rgba.rows, 1}, params)) << keyer.failure();
    return Read(keyer.getOutputHandle().native);
  }

  MetalChromaKeyProcessor keyer;
};

}  // namespace

TEST_F(ChromaKeyerTest, GreenScreenKeysToClearAndThePresenterToOpaque) {
  const cv::Mat picture = GreenScreen(160, 90);
  const cv::Mat keyed = Key(picture, Unmirrored());
  int screen = 0, subject = 0;
  for (int y = 0; y < picture.rows; ++y) {
    for (int x = 0; x < picture.cols; ++x) {
      const cv::Vec4b in = picture.at<cv::Vec4b>(y, x);
      const cv::Vec4b out = keyed.at<cv::Vec4b>(y, x);
      if (in == kGreen) {
        // ASSERT stops at the first wrong pixel instead of reporting thousands.
        ASSERT_EQ(out, cv::Vec4b(0, 0, 0, 0)) << x << "," << y;
        ++screen;
      } else {
        ASSERT_EQ(out[3], 255) << x << "," << y;
        // Presenter pixels come out unchanged apart from the order BGRA to RGBA.
        ASSERT_EQ(out, cv::Vec4b(in[2], in[1], in[0], 255)) << x << "," << y;
        ++subject;
      }
    }
  }
  EXPECT_GT(screen, 0);
  EXPECT_GT(subject, 0);
}

TEST_F(ChromaKeyerTest, MatchesTheScalarReference) {
  const cv::Mat picture = Colours(97, 31);
  struct Case {
    const char* name;
    std::function<void(ChromaKeyParams&)> set;
  };
  const Case cases[] = {
      {"defaults", [](ChromaKeyParams&) {}},
      {"colour correction",
       [](ChromaKeyParams& p) {
         p.color = {1.1f, 0.9f, 0.8f, 1.f};
         p.contrast = 1.3f, p.brightness = 0.05f, p.gamma = 1.4f;
       }},
      {"opacity and dark gamma",
       [](ChromaKeyParams& p) {
         p.color = {1.f, 1.f, 1.f, 0.6f};
         p.gamma = 0.7f, p.contrast = 0.8f, p.brightness = -0.1f;
       }},
      {"no spill removal", [](ChromaKeyParams& p) { p.keyingFlag = 1; }},
      {"tight key", [](ChromaKeyParams& p) { p.similarity = 0.2f, p.smoothness = 0.3f; }},
      {"blue key", [](ChromaKeyParams& p) { p.keyColor = KeyColor::FromRgb(0.f, 0.f, 1.f); }},
      {"colour key off", [](ChromaKeyParams& p) {
         // With the colour key off, alpha comes from neither key nor area, so only the correction
         // changes the picture.
         p.skipColorKey = 1;
         p.contrast = 1.2f;
       }},
      {"auto-fill", [](ChromaKeyParams& p) { SetQuad(p, {0.1f, 0.1f, 0.8f, 0.05f, 0.9f, 0.9f, 0.2f, 0.8f}); }},
      {"auto-fill other winding",
       [](ChromaKeyParams& p) { SetQuad(p, {0.1f, 0.1f, 0.2f, 0.8f, 0.9f, 0.9f, 0.8f, 0.05f}, -1.f); }},
  };
  // The second Auto-fill case lists the same corners in reverse order with winding −1, which must
  // describe the same area.
  for (const Case& c : cases) {
    ChromaKeyParams params = Unmirrored();
    c.set(params);
    // A difference of 1 allows for float rounding between kernel and reference.
    EXPECT_LE(MaxDiff(Key(picture, params), Reference(picture, params)), 1) << c.name;
  }
}

// Every row variant (AVX2 and baseline; mirrored or not; RGBA or BGRA order; alpha from the
// key, the Auto-fill area or neither; with and without spill and correction) against the
// reference, on widths that leave a remainder after every vector width, one pixel wide included.
TEST_F(ChromaKeyerTest, EveryKernelVariantMatchesTheReferenceOnAwkwardWidths) {
  struct Case {
    const char* name;
    std::function<void(ChromaKeyParams&)> set;
  };
  const Case cases[] = {
      {"key and spill", [](ChromaKeyParams&) {}},
      {"mirrored", [](ChromaKeyParams& p) { p.mirrorOff = false; }},
      {"correction, no spill",
       [](ChromaKeyParams& p) {
         p.keyingFlag = 1;
         p.color = {1.1f, 0.9f, 0.8f, 0.7f};
         p.contrast = 1.3f, p.gamma = 1.4f;
       }},
      {"key off", [](ChromaKeyParams& p) { p.skipColorKey = 1; }},
      {"key off with auto-fill, mirrored",
       [](ChromaKeyParams& p) {
         p.skipColorKey = 1;
         p.mirrorOff = false;
         SetQuad(p, {0.1f, 0.1f, 0.8f, 0.05f, 0.9f, 0.9f, 0.2f, 0.8f});
       }},
      {"key with auto-fill",
       [](ChromaKeyParams& p) { SetQuad(p, {0.1f, 0.1f, 0.8f, 0.05f, 0.9f, 0.9f, 0.2f, 0.8f}); }},
      {"correction without gamma",
       [](ChromaKeyParams& p) {
         p.color = {1.2f, 0.9f, 1.05f, 1.f};
         p.contrast = 1.4f, p.brightness = -0.08f;
       }},
      {"mirrored with correction and opacity",
       [](ChromaKeyParams& p) {
         p.mirrorOff = false;
         p.color = {0.9f, 1.1f, 1.f, 0.8f};
         p.brightness = 0.05f, p.gamma = 0.8f;
       }},
  };
  const cv::Size sizes[] = {{1, 9}, {2, 3}, {7, 5}, {15, 4}, {16, 2}, {33, 3}, {67, 6}};
  ForEachKernelVariant([&](const char* variant) {
    for (const cv::Size size : sizes) {
      const cv::Mat picture = Colours(size.width, size.height);
      cv::Mat rgba;
      // The same pixels in RGBA order feed the texture path.
      cv::cvtColor(picture, rgba, cv::COLOR_BGRA2RGBA);
      for (const Case& c : cases) {
        ChromaKeyParams params = Unmirrored();
        c.set(params);
        EXPECT_LE(MaxDiff(Key(picture, params), Reference(picture, params)), 1)
            << variant << " " << c.name << " " << size;
        // RGBA order in: the same picture keys the same.
        EXPECT_LE(MaxDiff(KeyRgba(rgba, params), Reference(picture, params)), 1)
            << variant << " rgba " << c.name << " " << size;
      }
    }
  });
}

TEST_F(ChromaKeyerTest, SpillIsPulledTowardsGreyNearTheKey) {
  // A greenish grey just outside the key: opaque, its colour moved towards its luma.
  cv::Mat picture(4, 4, CV_8UC4, cv::Scalar(110, 170, 110, 255));
  ChromaKeyParams params = Unmirrored();
  // A smoothness of 0.01 makes the ramp steep, so this pixel just beyond similarity 0.2 is fully
  // opaque.
  params.similarity = 0.2f, params.smoothness = 0.01f, params.keyingTermA = 0.5f;
  const cv::Vec4b spilled = Key(picture, params).at<cv::Vec4b>(1, 1);
  params.keyingFlag = 1;
  const cv::Vec4b kept = Key(picture, params).at<cv::Vec4b>(1, 1);
  EXPECT_EQ(kept, cv::Vec4b(110, 170, 110, 255));
  EXPECT_EQ(spilled[3], 255);
  EXPECT_LT(spilled[1] - spilled[0], 40);  // green no longer stands out
  // Its luma is 0.2126·110 + 0.7152·170 + 0.0722·110 ≈ 152.9, so red and blue rise from 110
  // towards it while green falls.
  EXPECT_GT(spilled[0], 110);
}

TEST_F(ChromaKeyerTest, AutoFillClearsEverythingOutsideTheArea) {
  const cv::Mat picture = GreenScreen(120, 80);
  ChromaKeyParams params = Unmirrored();
  // At row 70 the shirt spans columns 15–54: column 20 lies inside the area, column 50 outside it,
  // and from column 62 on only screen remains.
  SetQuad(params, {0.f, 0.f, 0.3f, 0.f, 0.3f, 1.f, 0.f, 1.f});  // the left 36 columns
  const cv::Mat keyed = Key(picture, params);
  // The shirt reaches past the area: it stays only inside it.
  const int y = 70;
  EXPECT_EQ(keyed.at<cv::Vec4b>(y, 20)[3], 255);
  EXPECT_EQ(keyed.at<cv::Vec4b>(y, 50)[3], 0);
  for (int x = 62; x < 120; ++x) EXPECT_EQ(keyed.at<cv::Vec4b>(y, x), cv::Vec4b(0, 0, 0, 0)) << x;

  // Without the switch, or in another green-screen mode, the area takes no part.
  params.matteEnabled = false;
  EXPECT_EQ(Key(picture, params).at<cv::Vec4b>(y, 50)[3], 255);
  params.matteEnabled = true;
  // With no green-screen mode and the colour key off, the screen green at column 100 stays opaque,
  // showing the area is not applied.
  params.greenScreen = GreenScreenMode::None;
  params.skipColorKey = 1;
  EXPECT_EQ(Key(picture, params).at<cv::Vec4b>(y, 100)[3], 255);
}

TEST_F(ChromaKeyerTest, MirroredKeyingIsTheMirrorImageOfUnmirroredKeying) {
  const cv::Mat picture = GreenScreen(101, 57);
  // Opaque in the first four columns and rising with x + y elsewhere, so the person alpha is
  // asymmetric too.
  auto matte = std::make_shared<FixedMatte>(metal, 13, 7, [](int x, int y) { return x < 4 ? 1.f : (x + y) / 20.f; });
  const std::function<void(ChromaKeyParams&)> variants[] = {
      [](ChromaKeyParams&) {},
      [](ChromaKeyParams& p) { SetQuad(p, {0.05f, 0.f, 0.45f, 0.1f, 0.5f, 0.95f, 0.f, 0.9f}); },
      [](ChromaKeyParams& p) { p.greenScreen = GreenScreenMode::Virtual; },
  };
  keyer.setPersonMatte(matte);
  for (const auto& variant : variants) {
    ChromaKeyParams params = Unmirrored();
    variant(params);
    const cv::Mat straight = Key(picture, params);
    params.mirrorOff = false;
    // A new viewGeneration gives the second keying a new frame number; the person-alpha test shows
    // viewGeneration reaching the matte as the frame.
    params.viewGeneration += 1;
    const cv::Mat mirrored = Key(picture, params);
    cv::Mat flipped;
    cv::flip(straight, flipped, 1);
    EXPECT_EQ(MaxDiff(mirrored, flipped), 0);
    // Guards against a symmetric picture, which would make the mirror comparison prove nothing.
    EXPECT_GT(cv::countNonZero(cv::Mat(straight != flipped).reshape(1)), 0) << "the picture must not be symmetric";
  }
}

TEST_F(ChromaKeyerTest, PersonAlphaCutsThePresenterOut) {
  const cv::Mat picture = GreenScreen(64, 32);
  // Opaque in the left half of the matte, clear in the right.
  auto matte = std::make_shared<FixedMatte>(metal, 8, 4, [](int x, int) { return x < 4 ? 1.f : 0.f; });
  keyer.setPersonMatte(matte);
  // personMatteRuns reports the matte's finishedRuns.
  EXPECT_EQ(keyer.personMatteRuns(), 7u);
  ChromaKeyParams params = Unmirrored();
  params.greenScreen = GreenScreenMode::Virtual;
  params.viewGeneration = 5;
  const cv::Mat keyed = Key(picture, params);
  EXPECT_EQ(keyed.at<cv::Vec4b>(10, 2), cv::Vec4b(0, 255, 0, 255));  // green kept: no colour key
  EXPECT_EQ(keyed.at<cv::Vec4b>(10, 60)[3], 0);
  // Horizontal bilinear sampling at pixel centres, clamped to the matte's columns; rows are
  // ignored since every matte row is the same.
  const auto reference = Reference(picture, params, [](float u, float) {
    const float fx = std::clamp(u * 8.f - 0.5f, 0.f, 7.f);
    const int x0 = int(fx), x1 = std::min(x0 + 1, 7);
    const auto value = [](int x) { return x < 4 ? 1.f : 0.f; };
    return value(x0) + (value(x1) - value(x0)) * (fx - x0);
  });
  EXPECT_LE(MaxDiff(keyed, reference), 1);
  // The same frame number is handed to the matte once; each keying tells the matte it reads.
  Key(picture, params);
  EXPECT_EQ(matte->submits, 1);
  EXPECT_EQ(matte->lastFrame, 5u);
  // Each of the two keyings reported a read of slot 1.
  EXPECT_EQ(matte->readSlots, (std::vector<int>{1, 1}));
}

TEST_F(ChromaKeyerTest, VirtualGreenScreenIsUnavailableOnThisProcessor) {
  pexon::telemetry::PersonMatteFailure failure;
  EXPECT_FALSE(keyer.preparePersonMatte(PersonMatteStart{}, failure));
  // An initialized keyer still cannot prepare a person matte here; the failure names coreml as the
  // runtime.
  EXPECT_EQ(failure.reason, pexon::telemetry::PersonMatteFailureReason::LoadFailed);
  EXPECT_EQ(failure.runtime, "coreml");
  EXPECT_EQ(failure.why, "Virtual Green Screen needs a Mac with Apple silicon");

  ChromaKeyParams params;
  params.greenScreen = GreenScreenMode::Virtual;
  const cv::Mat picture = GreenScreen(16, 16);
  RawImage image{picture.data, 16, 16, 4, false};
  // A Virtual picture without a prepared matte is refused.
  EXPECT_FALSE(keyer.process(image, params));
  EXPECT_EQ(keyer.failure(), "a Virtual Green Screen picture came before the person matte was prepared");

  // An uninitialized keyer reports NoKeyer instead.
  MetalChromaKeyProcessor idle;
  pexon::telemetry::PersonMatteFailure notStarted;
  EXPECT_FALSE(idle.preparePersonMatte(PersonMatteStart{}, notStarted));
  EXPECT_EQ(notStarted.reason, pexon::telemetry::PersonMatteFailureReason::NoKeyer);
  EXPECT_EQ(notStarted.why, "the GPU chroma pipeline is not initialized");
  std::string reason;
  EXPECT_FALSE(idle.measurePersonMatte(reason));
  EXPECT_EQ(reason, "only the Windows person matte is measured");
}

TEST_F(ChromaKeyerTest, BeautyReplacesTheKeyedPictureOnlyWhileItRuns) {
  const cv::Mat picture = GreenScreen(81, 47);
  ChromaKeyParams params = Unmirrored();
  const cv::Mat plain = Key(picture, params);
  // The plain keyed texture, against which the beauty output's handle is compared.
  const void* keyedTexture = keyer.getOutputHandle().native;

  params.beautyPreset = BeautyPreset::Refined;
  const cv::Mat smoothed = Key(picture, params);
  // With beauty on, the output is a different texture.
  EXPECT_NE(keyer.getOutputHandle().native, keyedTexture);
  // Alpha is the keyed alpha; colours never exceed it; flat areas stay as they were.
  std::vector<cv::Mat> a, b;
  cv::split(plain, a);
  cv::split(smoothed, b);
  EXPECT_EQ(MaxDiff(a[3], b[3]), 0);
  // Premultiplied colour never exceeds alpha.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(cv::countNonZero(b[c] > b[3]), 0);
  // For 81×47 the shirt spans columns 10–36 and rows 23–45, so this 4×4 square at (18, 38) lies
  // well inside it and away from the head.
  const cv::Rect flat(18, 38, 4, 4);  // inside the shirt
  EXPECT_LE(MaxDiff(smoothed(flat), plain(flat)), 1);
  EXPECT_GT(MaxDiff(smoothed, plain), 0);

  params.beautyPreset = BeautyPreset::Off;
  Key(picture, params);
  // Turning beauty off returns the plain keyed texture.
  EXPECT_EQ(keyer.getOutputHandle().native, keyedTexture);
}

TEST(BeautyParams, StrengthFollowsThePreset) {
  ChromaKeyParams params;
  const std::pair<BeautyPreset, float> presets[] = {
      {BeautyPreset::Natural, 0.5f}, {BeautyPreset::Refined, 0.75f}, {BeautyPreset::Polished, 1.0f}, {BeautyPreset::Off, 0.f}};
  for (const auto& [preset, strength] : presets) {
    params.beautyPreset = preset;
    EXPECT_EQ(pexon::gpu::MakeBeautyShaderParams(params, 3).strength, strength);
  }
  EXPECT_EQ(pexon::gpu::MakeBeautyShaderParams(params, 3).frame, 3u);
  EXPECT_EQ(pexon::gpu::MakeBeautyShaderParams(params, 3).flag, 1);
  params.keyingFlag = 2;
  EXPECT_EQ(pexon::gpu::MakeBeautyShaderParams(params, 0).flag, 0);
}

TEST(ChromaKeyParamsBlock, CarriesTheSettingsAtTheirOffsets) {
  ChromaKeyParams params;
  auto p = pexon::gpu::MakeChromaKeyShaderParams(params, false);
  EXPECT_FLOAT_EQ(p.keyCbCr[0], params.keyColor.cb);
  EXPECT_FLOAT_EQ(p.keyRgb[1], 1.f);
  EXPECT_FLOAT_EQ(p.spill, 0.1f);
  EXPECT_FLOAT_EQ(p.clip, 0.073f);
  EXPECT_EQ(p.spillOn, 1);
  EXPECT_EQ(p.mirror, 1);  // the mirror-off byte is false
  EXPECT_EQ(p.keyOff, 0);
  EXPECT_EQ(p.autoFill, 0);
  params.mirrorOff = true;
  params.skipColorKey = 1;
  // The reverse winding and the full-picture corners reach the block unchanged.
  SetQuad(params, {0, 0, 1, 0, 1, 1, 0, 1}, -1.f);
  p = pexon::gpu::MakeChromaKeyShaderParams(params, false);
  EXPECT_EQ(p.mirror, 0);
  EXPECT_EQ(p.keyOff, 1);
  EXPECT_EQ(p.autoFill, 1);
  EXPECT_FLOAT_EQ(p.autoFillWinding, -1.f);
  EXPECT_FLOAT_EQ(p.autoFillQuad[2], 1.f);
  params.skipColorKey = 0;
  // Binding person alpha turns the colour key off even with skipColorKey 0.
  p = pexon::gpu::MakeChromaKeyShaderParams(params, true);
  EXPECT_EQ(p.keyOff, 1);
  EXPECT_EQ(p.personAlpha, 1);
}

TEST_F(ChromaKeyerTest, TakesEveryFormOfPictureAndRefusesEmptyOnes) {
  const cv::Mat picture = GreenScreen(121, 35);  // a width that is no multiple of 16
  const ChromaKeyParams params = Unmirrored();
  const cv::Mat expected = Key(picture, params);

  // Three channels are converted first.
  cv::Mat bgr;
  cv::cvtColor(picture, bgr, cv::COLOR_BGRA2BGR);
  // A three-channel BGR picture keys to exactly the same bytes.
  EXPECT_EQ(MaxDiff(Key(bgr, params), expected), 0);

  // A camera buffer is keyed in place.
  auto buffer = mtl::PixelBuffer::Create(picture.cols, picture.rows, mtl::kFourCC_BGRA);
  for (int y = 0; y < picture.rows; ++y) {
    std::memcpy(buffer->BaseAddress() + y * buffer->BytesPerRow(), picture.ptr(y), size_t(picture.cols) * 4);
  }
  // The lease owns the detached buffer and releases it when its last holder lets go; it goes to
  // the keyer together with the buffer.
  std::shared_ptr<void> lease(buffer.detach(), [](void* p) { mtl::Release(p); });
  ASSERT_TRUE(keyer.processPixelBuffer(lease.get(), lease, params)) << keyer.failure();
  EXPECT_EQ(MaxDiff(Read(keyer.getOutputHandle().native), expected), 0);

  // A texture (the canvas's output) is keyed as it is.
  auto texture = metal->NewTexture(mtl::TextureDescriptor::Texture2D(mtl::PixelFormat::RGBA8Unorm, picture.cols, picture.rows));
  cv::Mat rgba;
  cv::cvtColor(picture, rgba, cv::COLOR_BGRA2RGBA);
  texture->ReplaceRegion(mtl::Region::Make2D(0, 0, picture.cols, picture.rows), 0, rgba.data, rgba.step[0]);
  ASSERT_TRUE(keyer.processTexture(GPUTextureHandle{texture.get(), picture.cols, picture.rows, 1}, params));
  EXPECT_EQ(MaxDiff(Read(keyer.getOutputHandle().native), expected), 0);

  // Refusals.
  RawImage empty;
  EXPECT_FALSE(keyer.process(empty, params));
  EXPECT_EQ(keyer.failure(), "the camera picture is empty");
  EXPECT_FALSE(keyer.processTexture(GPUTextureHandle{}, params));
  EXPECT_EQ(keyer.failure(), "no camera texture to key (0x0)");
  auto nv12 = mtl::PixelBuffer::Create(16, 16, mtl::kFourCC_420v);
  // A 420v buffer is refused without a failure message.
  EXPECT_FALSE(keyer.processPixelBuffer(nv12.get(), nullptr, params));
  EXPECT_EQ(keyer.failure(), "");
  EXPECT_FALSE(keyer.processPixelBuffer(nullptr, nullptr, params));
}

TEST_F(ChromaKeyerTest, SizeChangesRemakeTheTextures) {
  const ChromaKeyParams params = Unmirrored();
  // The size grows, then shrinks back; each keying must match the reference and report its own
  // size.
  for (cv::Size size : {cv::Size(64, 36), cv::Size(96, 54), cv::Size(64, 36)}) {
    const cv::Mat picture = GreenScreen(size.width, size.height);
    EXPECT_LE(MaxDiff(Key(picture, params), Reference(picture, params)), 1);
    EXPECT_EQ(keyer.outputWidth(), size.width);
    EXPECT_EQ(keyer.outputHeight(), size.height);
  }
  // Many keyings in a row reuse the three upload textures in turn.
  const cv::Mat picture = GreenScreen(64, 36);
  // Five keyings go round three upload textures more than once.
  for (int i = 0; i < 5; ++i) Key(picture, params);
}

TEST(ChromaKeyerStart, RefusesAMissingOrClosedDevice) {
  MetalChromaKeyProcessor keyer;
  EXPECT_FALSE(keyer.initialize(nullptr));
  MetalDevice closed;
  // A default MetalDevice is refused like a missing one.
  EXPECT_FALSE(keyer.initialize(&closed));
  const cv::Mat picture(8, 8, CV_8UC4, cv::Scalar::all(9));
  RawImage image{picture.data, 8, 8, 4, false};
  // After a failed initialize, processing fails too.
  EXPECT_FALSE(keyer.process(image, ChromaKeyParams{}));
}
