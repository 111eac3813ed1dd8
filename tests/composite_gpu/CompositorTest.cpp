// The Metal compositor on the soft GPU: blending against the scalar reference, NV12 conversion,
// the layer texture pool, initialisation failures and the readback ring with its loss reports.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <list>

#include <opencv2/core.hpp>

#include "BlendReference.h"
#include "device/CaptureSource.h"
#include "logging/Logging.h"
#include "support/FakeCaptureSource.h"
#include "support/LogCapture.h"
#include "main/factories/EngineGpu.h"
#include "composite/gpu/MetalCompositor.h"
#include "platform/gpu/MetalCompletion.h"
#include "platform/gpu/MetalDevice.h"
#include "main/factories/MetalEngineGpu.h"
#include "platform/video/MediaFrameTypes.h"

namespace fs = std::filesystem;
namespace soft = pexon::soft;
using pexon::test::CountLinesContaining;
using pexon::test::CountLinesStartingWith;
using pexon::test::HasExactLine;
using pexon::test::LogCapture;
using pexon::test::MaxDiff;
using pexon::test::RefCompose;
using pexon::test::RefLayer;
using pexon::test::RandomPremultiplied;

namespace {

// The folder holding the built shader libraries, passed in as a compile definition.
const fs::path kShaderDir = PEXON_SHADER_DIR;

// Only executableFolder is filled. The init tests show the compositor looks for
// CompositeBlend.metallib and NV12ToRGBA.metallib there: initialisation fails when the folder is
// empty and succeeds without NV12 support when only the blend library is present.
MetalLibraryFolders ShaderFolders(const fs::path& dir = kShaderDir) {
  MetalLibraryFolders folders;
  folders.executableFolder = dir;
  return folders;
}

class CompositorTest : public ::testing::Test {
 protected:
  static constexpr int kW = 64, kH = 48;

  void SetUp() override {
    // Clears queue pauses and injected command-buffer failures left by an earlier test before the
    // device is created.
    soft::hooks::Reset();
    pexon::logging::InitializeLogging(pexon::logging::LogTo::Stdout);
    ASSERT_TRUE(device.initialize());
    compositor = std::make_unique<MetalCompositor>(device, ShaderFolders());
    // Each fixture test composes onto a 64x48 output, the same size the reference canvas uses.
    ASSERT_TRUE(compositor->initialize(kW, kH));
  }
  void TearDown() override {
    // Every uploaded texture goes back to the compositor before it is destroyed, so the pool is
    // emptied by its owner.
    for (auto& h : handles) compositor->releaseTexture(h);
    compositor.reset();
    soft::hooks::Reset();
  }

  // Uploads the reference layer's picture and describes it for the compositor.
  GPULayerInput Input(const RefLayer& l) {
    // handles is a std::list, so the address given to Describe stays valid as later uploads are
    // appended. A vector could reallocate and leave earlier inputs pointing at freed handles.
    handles.push_back(compositor->uploadTexture(l.bgra));
    return Describe(l, &handles.back());
  }

  // The reference layer's placement for the compositor, drawing `texture`.
  static GPULayerInput Describe(const RefLayer& l, GPUTextureHandle* texture) {
    GPULayerInput in;
    in.texture = texture;
    in.x = l.x, in.y = l.y, in.width = l.width, in.height = l.height;
    in.opacity = l.opacity;
    in.srcLeft = l.srcLeft, in.srcTop = l.srcTop, in.srcRight = l.srcRight, in.srcBottom = l.srcBottom;
    in.cornerRadius = l.cornerRadius;
    in.opaque = l.opaque;
    return in;
  }

  // The reference layer's picture in RGBA order in a texture of the test's own, as the camera canvas
  // and the keyer hand theirs over (borrowed).
  GPULayerInput RgbaInput(const RefLayer& l) {
    cv::Mat rgba(l.bgra.size(), CV_8UC4);
    // mixChannels pairs (source, destination): 0→2, 1→1, 2→0, 3→3. This swaps blue and red,
    // turning BGRA into RGBA with alpha in place.
    const int order[] = {0, 2, 1, 1, 2, 0, 3, 3};
    cv::mixChannels(&l.bgra, 1, &rgba, 1, order, 4);
    rgbaTextures.push_back(soft::CreateSystemDefaultDevice()->NewTexture(
        soft::TextureDescriptor::Texture2D(soft::PixelFormat::RGBA8Unorm, rgba.cols, rgba.rows)));
    // The row pitch is taken from the Mat's step, so the upload stays correct even if rows were
    // padded.
    rgbaTextures.back()->ReplaceRegion(soft::Region::Make2D(0, 0, rgba.cols, rgba.rows), 0, rgba.data, rgba.step[0]);
    // The last field marks the handle as borrowed. The texture belongs to rgbaTextures, and
    // releaseTexture only clears such a handle (see BorrowedAndEmptyHandlesAreOnlyLetGo).
    const GPUTextureHandle handle{rgbaTextures.back().get(), rgba.cols, rgba.rows, 1};
    return Describe(l, &borrowedHandles.emplace_back(handle));
  }

  std::vector<GPULayerInput> Inputs(const std::vector<RefLayer>& layers) {
    std::vector<GPULayerInput> out;
    for (const auto& l : layers) out.push_back(Input(l));
    return out;
  }

  // Composes with a readback and waits for the frame.
  cv::Mat Compose(const std::vector<GPULayerInput>& layers, const std::vector<GPULayerInput>* outgoing = nullptr,
                  float blend = 1.f) {
    cv::Mat unused;
    // The final true asks for a readback. The result then comes only through
    // takeCompletedReadback, and the output Mat passed here is left empty.
    EXPECT_TRUE(compositor->composite(layers, outgoing, blend, unused, true));
    EXPECT_TRUE(unused.empty());
    // The true argument waits for the frame. In PausedGpuStallsTheFourthReadback, false returns
    // nothing at once while the queue is paused, and true throws GpuStalled.
    auto done = compositor->takeCompletedReadback(true);
    EXPECT_TRUE(done.has_value());
    if (!done) return {};
    EXPECT_EQ(done->loss, pexon::gpu::kReadbackDelivered);
    return done->pixels;
  }

  // A readback composite of one opaque full-frame layer of one colour, meta tagged with `tag`.
  void ComposeTagged(int64_t tag, uint8_t grey = 0) {
    // The meta set here is attached to the next composite's readback only. frameTimeUs serves as a
    // tag that the ring tests read back to track frame order.
    GPUReadbackMeta meta;
    meta.frameTimeUs = tag;
    compositor->setNextReadbackMeta(meta);
    RefLayer l;
    l.bgra = cv::Mat(kH, kW, CV_8UC4, cv::Scalar(grey, grey, grey, 255));
    l.width = kW, l.height = kH;
    cv::Mat unused;
    // The single full-frame layer is opaque, so the readback's every pixel equals grey (or carries
    // the test's colour), whatever the canvases held before.
    ASSERT_TRUE(compositor->composite({Input(l)}, nullptr, 1.f, unused, true));
  }

  MetalDevice device;
  std::unique_ptr<MetalCompositor> compositor;
  // Handles from Input(); they are released in TearDown.
  std::list<GPUTextureHandle> handles;  // stable addresses
  // Owns the RGBA textures that the borrowed handles below point at, keeping them alive for the
  // whole test.
  std::list<soft::Ref<soft::Texture>> rgbaTextures;
  std::list<GPUTextureHandle> borrowedHandles;  // stable addresses
};

// A layer covering a w x h output from the origin, with the whole source, full opacity, no
// rounding and the opaque flag off.
RefLayer Full(const cv::Mat& bgra, int w, int h) {
  RefLayer l;
  l.bgra = bgra;
  l.width = w, l.height = h;
  return l;
}

// ---------------------------------------------------------------------------------------------
// Blending against the reference

struct BlendCase {
  const char* name;
  std::vector<RefLayer> layers;
};

// Every case is composed on the GPU and by the scalar reference. The two may differ by at most 1
// per channel, which allows for rounding in the GPU's arithmetic.
TEST_F(CompositorTest, StacksMatchTheReferenceWithinOne) {
  const cv::Mat background = RandomPremultiplied(kW, kH, 1, true);
  auto layer = [](cv::Mat bgra, int x, int y, int w, int h, float opacity) {
    RefLayer l;
    l.bgra = std::move(bgra), l.x = x, l.y = y, l.width = w, l.height = h, l.opacity = opacity;
    return l;
  };
  std::vector<BlendCase> cases;
  cases.push_back({"one opaque layer, one texel per pixel", {Full(background, kW, kH)}});
  cases.push_back({"half opacity over opaque", {Full(background, kW, kH),
                                                layer(RandomPremultiplied(kW, kH, 2, true), 0, 0, kW, kH, 0.5f)}});
  cases.push_back({"premultiplied translucent layer",
                   {Full(background, kW, kH), layer(RandomPremultiplied(30, 20, 3), 5, 7, 30, 20, 0.8f)}});
  cases.push_back({"translucent bottom layer over nothing", {layer(RandomPremultiplied(30, 20, 4), 3, 2, 30, 20, 0.7f)}});
  cases.push_back({"scaled up bilinearly", {Full(background, kW, kH),
                                            layer(RandomPremultiplied(7, 5, 5), 4, 3, 41, 29, 0.9f)}});
  cases.push_back({"scaled down", {Full(background, kW, kH), layer(RandomPremultiplied(90, 70, 6), 10, 4, 33, 25, 1.f)}});
  cases.push_back({"partly outside the output", {Full(background, kW, kH),
                                                 layer(RandomPremultiplied(40, 30, 7), -13, 30, 40, 30, 1.f)}});
  {
    RefLayer mirrored = layer(RandomPremultiplied(20, 16, 8, true), 9, 9, 20, 16, 1.f);
    mirrored.srcLeft = 1.f, mirrored.srcRight = 0.f;
    cases.push_back({"mirrored", {Full(background, kW, kH), mirrored}});
    RefLayer cropped = layer(RandomPremultiplied(32, 32, 9), 0, 0, 50, 40, 0.6f);
    cropped.srcLeft = 0.25f, cropped.srcTop = 0.1f, cropped.srcRight = 0.75f, cropped.srcBottom = 0.9f;
    cases.push_back({"cropped source rectangle", {Full(background, kW, kH), cropped}});
  }
  {
    RefLayer round = layer(RandomPremultiplied(40, 30, 10, true), 6, 5, 40, 30, 1.f);
    round.cornerRadius = 7.3f;
    cases.push_back({"rounded corners", {Full(background, kW, kH), round}});
    RefLayer circle = layer(RandomPremultiplied(13, 13, 11, true), 20, 10, 26, 26, 0.75f);
    // RefBlend clamps the radius to half the shorter side, so 100 becomes 13 on this 26x26 layer,
    // which makes a circle.
    circle.cornerRadius = 100.f;  // beyond half the side: a circle
    cases.push_back({"circle from a scaled layer", {Full(background, kW, kH), circle}});
  }
  {
    RefLayer opaque = layer(RandomPremultiplied(kW, kH, 12), 0, 0, kW, kH, 0.4f);
    // With the opaque flag the weight is the opacity alone, not opacity times texel alpha. At 0.4
    // over the opaque background, alpha comes out 0.4 + 1 × 0.6 = 1.
    opaque.opaque = true;
    cases.push_back({"opaque flag ignores alpha", {Full(background, kW, kH), opaque}});
  }
  cases.push_back({"three layers", {Full(background, kW, kH), layer(RandomPremultiplied(kW, kH, 13), 0, 0, kW, kH, 0.5f),
                                    layer(RandomPremultiplied(17, 11, 14), 30, 20, 34, 22, 0.9f)}});

  for (const BlendCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Compose returns RGBA pixels, the same order RefCompose writes, while the layers' pictures
    // stay BGRA.
    const cv::Mat got = Compose(Inputs(c.layers));
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(got.type(), CV_8UC4);
    ASSERT_TRUE(got.isContinuous());
    EXPECT_LE(MaxDiff(got, RefCompose(kW, kH, c.layers)), 1);
  }
}

// Layers in RGBA order, as the camera canvas and the keyer hand them over: the same picture in
// either order composes the same; the bottom layer at full opacity is taken as it is.
TEST_F(CompositorTest, RgbaLayersMatchTheReferenceWithinOne) {
  // Width and height are taken from the picture, so these layers map one texel to one pixel unless
  // the source rectangle is changed.
  auto layer = [](cv::Mat bgra, int x, int y, float opacity) {
    RefLayer l;
    l.x = x, l.y = y, l.width = bgra.cols, l.height = bgra.rows, l.opacity = opacity;
    l.bgra = std::move(bgra);
    return l;
  };
  RefLayer opaqueFlag = layer(RandomPremultiplied(kW, kH, 51), 0, 0, 1.f);
  opaqueFlag.opaque = true;
  RefLayer mirrored = layer(RandomPremultiplied(kW - 7, kH, 52), 3, 0, 1.f);
  mirrored.srcLeft = 1.f, mirrored.srcRight = 0.f;
  const std::vector<BlendCase> cases = {
      {"translucent full frame at full opacity", {layer(RandomPremultiplied(kW, kH, 53), 0, 0, 1.f)}},
      {"partly outside the output", {layer(RandomPremultiplied(kW - 5, kH - 3, 54), -9, 4, 1.f)}},
      {"odd width inside the output", {layer(RandomPremultiplied(17, 9, 55), 6, 2, 1.f)}},
      {"opaque flag", {opaqueFlag}},
      {"half opacity", {layer(RandomPremultiplied(kW, kH, 56), 0, 0, 0.5f)}},
      {"mirrored first", {mirrored}},
      {"over another", {layer(RandomPremultiplied(kW, kH, 57, true), 0, 0, 1.f),
                        layer(RandomPremultiplied(31, 13, 58), 5, 7, 1.f)}},
  };
  for (const BlendCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<GPULayerInput> inputs;
    // Every layer goes through RgbaInput, so the compositor reads RGBA textures it does not own.
    for (const RefLayer& l : c.layers) inputs.push_back(RgbaInput(l));
    EXPECT_LE(MaxDiff(Compose(inputs), RefCompose(kW, kH, c.layers)), 1);
  }
}

// Scaled layers go through the separable resampler and every pass after the first blends over
// the output canvas in place. Judged against the reference on awkward sizes (one texel or pixel
// wide, widths that are not a multiple of the vector width), in both byte orders, each stack
// composed right after a different frame so that nothing of the older canvases shows through.
TEST_F(CompositorTest, ScaledAndInPlaceLayersOfAwkwardSizesMatchTheReference) {
  auto layer = [](cv::Mat bgra, int x, int y, int w, int h, float opacity) {
    RefLayer l;
    l.bgra = std::move(bgra), l.x = x, l.y = y, l.width = w, l.height = h, l.opacity = opacity;
    return l;
  };
  const cv::Mat background = RandomPremultiplied(kW, kH, 61, true);
  // Swapping srcLeft and srcRight mirrors the source horizontally while it is also scaled from 9x7
  // up to 29x23.
  RefLayer mirroredScaled = layer(RandomPremultiplied(9, 7, 62), 11, 3, 29, 23, 0.9f);
  mirroredScaled.srcLeft = 1.f, mirroredScaled.srcRight = 0.f;
  RefLayer opaqueScaled = layer(RandomPremultiplied(13, 5, 63), 2, 30, 37, 15, 0.6f);
  opaqueScaled.opaque = true;
  RefLayer roundScaled = layer(RandomPremultiplied(50, 38, 64), 7, 4, 23, 19, 1.f);
  roundScaled.cornerRadius = 6.5f;
  const std::vector<BlendCase> cases = {
      {"one texel wide stretched", {Full(background, kW, kH), layer(RandomPremultiplied(1, 9, 65), 5, 5, 21, 17, 1.f)}},
      {"stretched onto one pixel column", {Full(background, kW, kH), layer(RandomPremultiplied(11, 9, 66), 40, 2, 1, 30, 0.8f)}},
      {"odd widths, scaled up and down",
       {Full(background, kW, kH), layer(RandomPremultiplied(7, 3, 67), 1, 1, 33, 13, 0.7f),
        layer(RandomPremultiplied(45, 31, 68), 20, 15, 17, 11, 1.f)}},
      {"mirrored and scaled", {Full(background, kW, kH), mirroredScaled}},
      {"opaque flag, scaled", {Full(background, kW, kH), opaqueScaled}},
      {"rounded, scaled down", {Full(background, kW, kH), roundScaled}},
      {"scaled first layer over nothing", {layer(RandomPremultiplied(9, 9, 69), 3, 4, 27, 31, 0.8f)}},
      {"four layers, one texel per pixel, odd sizes",
       {layer(RandomPremultiplied(kW - 1, kH - 3, 70), 1, 0, kW - 1, kH - 3, 1.f),
        layer(RandomPremultiplied(1, kH, 71), 63, 0, 1, kH, 1.f),
        layer(RandomPremultiplied(9, 1, 72), 30, 47, 9, 1, 0.5f),
        layer(RandomPremultiplied(kW, kH, 73), 0, 0, kW, kH, 1.f)}},
  };
  // An opaque random frame. Composed before each case into both output canvases, it leaves every
  // pixel far from any case's reference, so a pixel the case fails to write shows up as a large
  // difference rather than a pass.
  const RefLayer other = Full(RandomPremultiplied(kW, kH, 74, true), kW, kH);
  // Each case runs twice, once with uploaded BGRA textures and once with borrowed RGBA ones.
  for (const bool rgba : {false, true}) {
    for (const BlendCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (rgba ? ", RGBA" : ", BGRA"));
      // A different frame of the same and of the other parity first.
      Compose(Inputs({other}));
      // One layer and two layers end in different canvases (parity, as
      // TwoLayersEndInOneCanvasAndThreeInTheOther shows), so these two composes fill both with
      // `other`.
      Compose(Inputs({other, other}));
      std::vector<GPULayerInput> inputs;
      for (const RefLayer& l : c.layers) inputs.push_back(rgba ? RgbaInput(l) : Input(l));
      EXPECT_LE(MaxDiff(Compose(inputs), RefCompose(kW, kH, c.layers)), 1);
    }
  }
}

TEST_F(CompositorTest, PremultipliedArithmeticOnSinglePixels) {
  // Opaque canvas (10, 200, 60) under several layer pixels; the canvas is RGBA, layers BGRA.
  const cv::Mat canvas(kH, kW, CV_8UC4, cv::Scalar(60, 200, 10, 255));
  struct Case {
    cv::Scalar layerBgra;
    float opacity;
    cv::Vec4b expectRgba;
  } cases[] = {
      {{0, 0, 0, 0}, 1.f, {10, 200, 60, 255}},            // nothing: the canvas stays
      {{100, 50, 20, 0}, 1.f, {30, 250, 160, 255}},       // colour under alpha 0 is added
      {{200, 100, 40, 255}, 0.5f, {25, 150, 130, 255}},   // half opacity: the average, alpha 1
      {{200, 100, 40, 255}, 1.f, {40, 100, 200, 255}},    // weight 1: the layer's colour
      {{64, 64, 64, 128}, 1.f, {69, 163, 94, 255}},       // premultiplied half alpha
  };
  // Worked example for the last case: the layer texel RGBA (64, 64, 64) with alpha 128 gives a
  // weight of about 0.502. Red is then 64 + 10 × 0.498 ≈ 69 and green 64 + 200 × 0.498 ≈ 163.6,
  // within 1 of the expected values.
  for (const Case& c : cases) {
    const cv::Mat layerPicture(kH, kW, CV_8UC4, c.layerBgra);
    RefLayer top = Full(layerPicture, kW, kH);
    top.opacity = c.opacity;
    const cv::Mat got = Compose(Inputs({Full(canvas, kW, kH), top}));
    // The centre pixel is read. Every pixel holds the same result, because both pictures are
    // uniform.
    const cv::Vec4b px = got.at<cv::Vec4b>(kH / 2, kW / 2);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(px[i], c.expectRgba[i], 1) << "channel " << i;
  }
}

// The straight picture breaks the premultiplied rule that colour never exceeds alpha. The blend
// adds colour × opacity + canvas × (1 - weight), so 1 + 0 clamps to 255. The premultiplied picture
// gives 128/255 + 0, which reads 128.
TEST_F(CompositorTest, StraightAlphaNeedsPremultiplyingBeforeBlending) {
  // A 50 %-alpha white picture over black: premultiplied it reads about 128; left straight, the
  // white is added whole and reads 255.
  const cv::Mat black(kH, kW, CV_8UC4, cv::Scalar(0, 0, 0, 255));
  const cv::Mat straight(kH, kW, CV_8UC4, cv::Scalar(255, 255, 255, 128));
  cv::Mat premultiplied(kH, kW, CV_8UC4, cv::Scalar(128, 128, 128, 128));
  const cv::Mat good = Compose(Inputs({Full(black, kW, kH), Full(premultiplied, kW, kH)}));
  EXPECT_NEAR(good.at<cv::Vec4b>(0, 0)[0], 128, 1);
  const cv::Mat bad = Compose(Inputs({Full(black, kW, kH), Full(straight, kW, kH)}));
  EXPECT_EQ(bad.at<cv::Vec4b>(0, 0)[0], 255);
}

// A crossfade is checked as the incoming stack composed first, with the outgoing stack's own
// composition laid on top as one opaque layer at opacity 1 - blend. blend 0 must therefore equal
// the outgoing picture and blend 1 the incoming one.
TEST_F(CompositorTest, CrossfadeShowsOutgoingThenIncoming) {
  const cv::Mat in = RandomPremultiplied(kW, kH, 21, true);
  const cv::Mat out = RandomPremultiplied(kW, kH, 22, true);
  // The outgoing scene leaves a transparent hole: it still hides the incoming one there.
  RefLayer outHole = Full(RandomPremultiplied(20, 20, 23), 20, 20);
  outHole.x = 10, outHole.y = 10;
  const std::vector<RefLayer> incoming = {Full(in, kW, kH)};
  const std::vector<RefLayer> outgoingWithHole = {outHole};
  const std::vector<RefLayer> outgoing = {Full(out, kW, kH)};

  for (float blend : {0.f, 0.25f, 0.6f, 1.f}) {
    SCOPED_TRACE(blend);
    const auto layersIn = Inputs(incoming);
    const auto layersOut = Inputs(outgoing);
    const cv::Mat got = Compose(layersIn, &layersOut, blend);
    // Reference: incoming composition, then the outgoing composition as an opaque layer.
    RefLayer snapshot;
    {
      const cv::Mat rgba = RefCompose(kW, kH, outgoing);
      // RefCompose produces RGBA, but RefLayer pictures are BGRA, so red and blue are swapped back
      // before the snapshot is used as a layer.
      cv::Mat bgra(kH, kW, CV_8UC4);
      const int swap[] = {0, 2, 1, 1, 2, 0, 3, 3};
      cv::mixChannels(&rgba, 1, &bgra, 1, swap, 4);
      snapshot = Full(bgra, kW, kH);
    }
    snapshot.opacity = 1.f - blend;
    // The opaque flag makes the snapshot's weight 1 - blend even where its alpha is 0. A hole in
    // the outgoing scene therefore still hides the incoming scene.
    snapshot.opaque = true;
    std::vector<RefLayer> ref = incoming;
    ref.push_back(snapshot);
    EXPECT_LE(MaxDiff(got, RefCompose(kW, kH, ref)), 1);
    if (blend == 0.f) {
      EXPECT_LE(MaxDiff(got, RefCompose(kW, kH, outgoing)), 1);
    }
    if (blend == 1.f) {
      EXPECT_LE(MaxDiff(got, RefCompose(kW, kH, incoming)), 1);
    }
  }
  // A transparent outgoing pixel still covers the incoming one by 1 - blend.
  const auto layersIn = Inputs(incoming);
  const auto layersOut = Inputs(outgoingWithHole);
  const cv::Mat got = Compose(layersIn, &layersOut, 0.25f);
  const cv::Vec4b corner = got.at<cv::Vec4b>(0, 0);
  const cv::Vec4b inCorner = in.at<cv::Vec4b>(0, 0);
  // Pixel (0,0) lies outside the hole layer placed at (10,10), so the outgoing composition there
  // is transparent black. With weight 0.75, the result is 0 + incoming × 0.25. Output channel 0 is
  // red, which is index 2 of the BGRA source, and alpha is 0.75 + 1 × 0.25, giving 255.
  EXPECT_NEAR(corner[0], inCorner[2] * 0.25f, 1);
  EXPECT_NEAR(corner[3], 255, 1);
}

// The outgoing stack has a single handle with no native texture. At blend 0 a laid-over snapshot
// would cover everything, so matching the incoming stack alone shows that no snapshot is drawn.
TEST_F(CompositorTest, OutgoingWithoutPicturesLaysNothingOver) {
  const cv::Mat in = RandomPremultiplied(kW, kH, 31, true);
  const std::vector<GPULayerInput> layers = Inputs({Full(in, kW, kH)});
  GPUTextureHandle empty;
  GPULayerInput nothing;
  nothing.texture = &empty;
  nothing.width = kW, nothing.height = kH;
  const std::vector<GPULayerInput> outgoing = {nothing};
  const cv::Mat got = Compose(layers, &outgoing, 0.f);
  EXPECT_LE(MaxDiff(got, RefCompose(kW, kH, {Full(in, kW, kH)})), 1);
}

// A white frame is composed first, so a layer that blended over the previous canvas would come out
// far brighter. One layer has no handle at all and one has a handle with no native texture. Both
// are skipped, and the half-alpha grey is drawn over transparent black: 50 + 0 and alpha 128.
TEST_F(CompositorTest, LayersWithoutTextureAreSkippedAndTheFirstDrawnIsTheBottom) {
  // A half-alpha layer after a skipped one is drawn over transparent black, not over stale canvas.
  Compose(Inputs({Full(cv::Mat(kH, kW, CV_8UC4, cv::Scalar(255, 255, 255, 255)), kW, kH)}));
  GPUTextureHandle empty;
  GPULayerInput skipped;
  skipped.width = kW, skipped.height = kH;
  GPULayerInput nullHandle = skipped;
  nullHandle.texture = &empty;
  std::vector<GPULayerInput> layers = {skipped, nullHandle};
  layers.push_back(Input(Full(cv::Mat(kH, kW, CV_8UC4, cv::Scalar(50, 50, 50, 128)), kW, kH)));
  const cv::Mat got = Compose(layers);
  EXPECT_EQ(got.at<cv::Vec4b>(5, 5), cv::Vec4b(50, 50, 50, 128));
}

// Before any compose, lastResultNativeTexture returns null and writes 0 for the width. The result
// canvas depends on how many layers were drawn: one and three end in the same canvas, two in the
// other.
TEST_F(CompositorTest, TwoLayersEndInOneCanvasAndThreeInTheOther) {
  const std::vector<RefLayer> one = {Full(RandomPremultiplied(kW, kH, 41, true), kW, kH)};
  int32_t w = -1, h = -1;
  EXPECT_EQ(compositor->lastResultNativeTexture(w, h), nullptr);
  EXPECT_EQ(w, 0);
  auto layers = Inputs({one[0], one[0]});
  Compose(layers);
  void* afterTwo = compositor->lastResultNativeTexture(w, h);
  EXPECT_EQ(w, kW);
  EXPECT_EQ(h, kH);
  // A copy of the first input points at the same handle, so a third layer needs no further upload.
  layers.push_back(layers[0]);
  Compose(layers);
  void* afterThree = compositor->lastResultNativeTexture(w, h);
  layers.pop_back();
  layers.pop_back();
  Compose(layers);
  void* afterOne = compositor->lastResultNativeTexture(w, h);
  EXPECT_NE(afterTwo, nullptr);
  EXPECT_NE(afterTwo, afterThree);
  EXPECT_EQ(afterOne, afterThree);
}

// ---------------------------------------------------------------------------------------------
// NV12 video frames

// BT.709 in float, video or full range: the reference of the NV12 kernel.
cv::Vec4b RefNv12ToRgba(int y, int cb, int cr, bool full) {
  // Video range stretches luma 16..235 to 0..255 and chroma offsets by 255/224. For example, y =
  // 16 gives 0 and y = 235 gives 255. Full range uses the bytes as they are. The coefficients are
  // BT.709.
  const double yf = full ? y : (y - 16) * 255.0 / 219.0;
  const double u = (cb - 128) * (full ? 1.0 : 255.0 / 224.0), v = (cr - 128) * (full ? 1.0 : 255.0 / 224.0);
  // Rounds half up and clamps to a byte, so out-of-gamut combinations of random Y, Cb and Cr
  // saturate instead of wrapping.
  auto c = [](double x) { return uint8_t(std::clamp(std::floor(x + 0.5), 0.0, 255.0)); };
  return {c(yf + 1.5748 * v), c(yf - 0.187324 * u - 0.468124 * v), c(yf + 1.8556 * u), 255};
}

TEST_F(CompositorTest, Nv12FramesConvertInVideoAndFullRange) {
  constexpr int w = 34, h = 22;  // even sizes; chroma of each 2x2 block
  // 420v is treated as video range and 420f as full range, matching the `full` flag below.
  for (uint32_t format : {soft::kFourCC_420v, soft::kFourCC_420f}) {
    SCOPED_TRACE(soft::FourCCText(format));
    soft::Ref<soft::PixelBuffer> buffer = soft::PixelBuffer::Create(w, h, format);
    ASSERT_TRUE(buffer);
    uint32_t s = 7;
    // A linear congruential generator. Only its upper bits are used, because the low bits of this
    // recurrence repeat with short periods.
    auto next = [&] { return (s = s * 1103515245u + 12345u) >> 16; };
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) buffer->BaseAddress(0)[y * buffer->BytesPerRow(0) + x] = uint8_t(next());
    // The chroma plane has h/2 rows. Each row holds interleaved Cb, Cr pairs, one pair per two
    // luma columns, so w bytes cover the width.
    for (int y = 0; y < h / 2; ++y)
      for (int x = 0; x < w; ++x) buffer->BaseAddress(1)[y * buffer->BytesPerRow(1) + x] = uint8_t(next());

    pexon::video::HWFrameHandle frame;
    frame.kind = pexon::video::HWFrameHandle::kPixelBuffer;
    frame.width = w, frame.height = h;
    // The extra Retain is balanced by the shared_ptr's deleter. `buffer` keeps its own reference,
    // so the reference loop below can still read the planes.
    soft::Retain(buffer.get());
    frame.pixelBuffer = std::shared_ptr<void>(buffer.get(), [](void* p) { soft::Release(p); });
    handles.push_back(compositor->createTextureFromHWFrame(frame));
    const GPUTextureHandle& tex = handles.back();
    ASSERT_NE(tex.native, nullptr);
    EXPECT_EQ(tex.width, w);
    // A converted frame is an owned texture, not a borrowed one, so it goes into `handles` and is
    // released in TearDown.
    EXPECT_EQ(tex.borrowed, 0);

    GPULayerInput in;
    in.texture = &tex;
    in.width = w, in.height = h;
    const cv::Mat got = Compose({in});
    const bool full = format == soft::kFourCC_420f;
    int worst = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // Pixel (x, y) shares the chroma pair at row y/2 and byte (x/2)*2. For x = 5 and y = 3
        // that is row 1, byte 4: uv[0] is Cb and uv[1] is Cr.
        const uint8_t* uv = buffer->BaseAddress(1) + (y / 2) * buffer->BytesPerRow(1) + (x / 2) * 2;
        const cv::Vec4b want = RefNv12ToRgba(buffer->BaseAddress(0)[y * buffer->BytesPerRow(0) + x], uv[0], uv[1], full);
        const cv::Vec4b have = got.at<cv::Vec4b>(y, x);
        for (int c = 0; c < 4; ++c) worst = std::max(worst, std::abs(int(want[c]) - int(have[c])));
      }
    }
    EXPECT_LE(worst, 1);
  }
}

// A BGRA pixel buffer is refused, and the log names its FourCC as a decimal number. A frame handle
// left at its default kind is not a pixel-buffer frame, so it also yields no texture.
TEST_F(CompositorTest, NonNv12AndNonHardwareFramesYieldNoTexture) {
  LogCapture log("composite");
  soft::Ref<soft::PixelBuffer> bgra = soft::PixelBuffer::Create(16, 16, soft::kFourCC_BGRA);
  const GPUTextureHandle refused = compositor->createTextureFromCVPixelBuffer(bgra.get(), 16, 16);
  EXPECT_EQ(refused.native, nullptr);
  EXPECT_TRUE(HasExactLine(log.Messages(), "MetalCompositor: CVPixelBuffer format " + std::to_string(soft::kFourCC_BGRA) + " not NV12"));
  pexon::video::HWFrameHandle notHardware;
  notHardware.width = 16, notHardware.height = 16;
  EXPECT_EQ(compositor->createTextureFromHWFrame(notHardware).native, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Textures and their pool

TEST_F(CompositorTest, UploadRefusesBadImagesWithTheirShape) {
  // Three-channel and empty pictures are refused with their shape logged. A width of 16385, one
  // over the device's 16384 limit, logs both a refusal and an upload failure.
  LogCapture log("composite");
  EXPECT_EQ(compositor->uploadTexture(cv::Mat(4, 4, CV_8UC3)).native, nullptr);
  EXPECT_TRUE(HasExactLine(log.Messages(), "MetalCompositor::uploadTexture: invalid input (empty=false, channels=3)"));
  EXPECT_EQ(compositor->uploadTexture(cv::Mat()).native, nullptr);
  EXPECT_TRUE(HasExactLine(log.Messages(), "MetalCompositor::uploadTexture: invalid input (empty=true, channels=0)"));
  EXPECT_EQ(compositor->uploadTexture(cv::Mat(1, 16385, CV_8UC4)).native, nullptr);
  EXPECT_TRUE(HasExactLine(log.Messages(), "MetalCompositor: refusing texture 16385x1 (exceeds max dimension 16384)"));
  EXPECT_TRUE(HasExactLine(log.Messages(), "MetalCompositor: uploadTexture failed (16385x1)"));
}

// A texture released while queued GPU work may still read it must not be handed out again. The
// extra Retain keeps the first object alive, so a new object cannot take over its address and fake
// a mismatch.
TEST_F(CompositorTest, ReleasedTextureWaitsForTheGpuBeforeReuse) {
  const cv::Mat picture(8, 8, CV_8UC4, cv::Scalar(1, 2, 3, 255));
  GPUTextureHandle a = compositor->uploadTexture(picture);
  ASSERT_NE(a.native, nullptr);
  void* first = a.native;
  soft::Retain(first);  // keep the object so its address stays its own

  soft::hooks::SetQueuesPaused(true);
  GPULayerInput in;
  in.texture = &a;
  in.width = 8, in.height = 8;
  cv::Mat unused;
  // false: no readback is requested. The queue is paused, so this command buffer stays unfinished
  // while the texture is released.
  ASSERT_TRUE(compositor->composite({in}, nullptr, 1.f, unused, false));
  compositor->releaseTexture(a);
  EXPECT_EQ(a.native, nullptr);
  compositor->releaseTexture(a);  // twice is harmless
  GPUTextureHandle b = compositor->uploadTexture(picture);
  EXPECT_NE(b.native, first) << "handed out while the GPU may still read it";
  soft::hooks::SetQueuesPaused(false);
  // A later frame's readback: the queue runs in order, so the paused work has finished too.
  ComposeTagged(1);
  ASSERT_TRUE(compositor->takeCompletedReadback(true).has_value());
  GPUTextureHandle c = compositor->uploadTexture(picture);
  EXPECT_EQ(c.native, first);
  compositor->releaseTexture(b);
  compositor->releaseTexture(c);
  soft::Release(first);
}

// Nine 4x4 textures are uploaded and each gets an extra retain from the test. After release, a
// pooled object holds the pool's reference plus the test's, a count of 2. The one beyond the limit
// of eight keeps only the test's reference.
TEST_F(CompositorTest, PoolKeepsAtMostEightFreeTexturesPerSize) {
  std::vector<GPUTextureHandle> taken;
  for (int i = 0; i < 9; ++i) {
    taken.push_back(compositor->uploadTexture(cv::Mat(4, 4, CV_8UC4, cv::Scalar::all(0))));
    soft::Retain(taken.back().native);
  }
  std::vector<soft::Texture*> objects;
  for (auto& t : taken) objects.push_back(static_cast<soft::Texture*>(t.native));
  // Uploading a texture of another size makes the compositor take back the released ones.
  for (auto& t : taken) compositor->releaseTexture(t);
  // Taking a texture of another size reclaims the returns.
  GPUTextureHandle other = compositor->uploadTexture(cv::Mat(2, 2, CV_8UC4, cv::Scalar::all(0)));
  int pooled = 0;
  for (soft::Texture* t : objects) pooled += t->RetainCount() == 2 ? 1 : 0;
  EXPECT_EQ(pooled, 8);
  // Drops the test's extra retains, leaving the pooled objects to the compositor.
  for (soft::Texture* t : objects) t->Release();
  compositor->releaseTexture(other);
}

TEST_F(CompositorTest, BorrowedAndEmptyHandlesAreOnlyLetGo) {
  soft::Ref<soft::Texture> owned = soft::CreateSystemDefaultDevice()->NewTexture(
      soft::TextureDescriptor::Texture2D(soft::PixelFormat::BGRA8Unorm, 4, 4));
  // The fourth field marks the handle as borrowed. Releasing it zeroes the handle's fields, but
  // the retain count stays at 1, the test's own Ref, so the texture itself is not released.
  GPUTextureHandle borrowed{owned.get(), 4, 4, 1};
  compositor->releaseTexture(borrowed);
  EXPECT_EQ(borrowed.native, nullptr);
  EXPECT_EQ(borrowed.width, 0);
  EXPECT_EQ(owned->RetainCount(), 1);
  GPUTextureHandle empty;
  compositor->releaseTexture(empty);
  EXPECT_EQ(empty.native, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Initialisation

TEST(CompositorInit, RefusesSizesOutsideTheDevice) {
  soft::hooks::Reset();
  LogCapture log("composite");
  MetalDevice device;
  ASSERT_TRUE(device.initialize());
  MetalCompositor compositor(device, ShaderFolders());
  // Both a zero width and a width over 16384 are refused with the same message form. A later valid
  // initialize on the same object still succeeds and sets up the NV12 pipeline too.
  EXPECT_FALSE(compositor.initialize(0, 1080));
  EXPECT_TRUE(HasExactLine(log.Messages(), "MetalCompositor: refusing 0x1080 (exceeds max texture dimension 16384)"));
  EXPECT_FALSE(compositor.initialize(16385, 100));
  EXPECT_TRUE(HasExactLine(log.Messages(), "MetalCompositor: refusing 16385x100 (exceeds max texture dimension 16384)"));
  EXPECT_FALSE(compositor.isInitialized());
  EXPECT_TRUE(compositor.initialize(1920, 1080));
  EXPECT_TRUE(HasExactLine(log.Messages(), "MetalCompositor: initialized (1920x1080, max texture dim 16384)"));
  EXPECT_TRUE(HasExactLine(log.Messages(), "MetalCompositor: NV12->RGBA pipeline initialized"));
}

TEST(CompositorInit, WithoutTheBlendLibraryNothingComposes) {
  soft::hooks::Reset();
  LogCapture log("composite");
  MetalDevice device;
  ASSERT_TRUE(device.initialize());
  // An empty folder holds no shader library, so initialize fails. composite then returns false and
  // queues no readback. The upload result is released either way.
  const fs::path empty = fs::temp_directory_path() / ("pexon-no-shaders-" + std::to_string(::getpid()));
  fs::create_directories(empty);
  MetalCompositor compositor(device, ShaderFolders(empty));
  EXPECT_FALSE(compositor.initialize(64, 64));
  EXPECT_FALSE(compositor.isInitialized());
  const auto lines = log.Messages();
  EXPECT_GT(CountLinesStartingWith(lines, "MetalCompositor: failed to load shader library: "), 0);
  GPUTextureHandle t = compositor.uploadTexture(cv::Mat(4, 4, CV_8UC4, cv::Scalar::all(9)));
  GPULayerInput in;
  in.texture = &t;
  in.width = 4, in.height = 4;
  cv::Mat unused;
  EXPECT_FALSE(compositor.composite({in}, nullptr, 1.f, unused, true));
  EXPECT_FALSE(compositor.takeCompletedReadback(false).has_value());
  compositor.releaseTexture(t);
  fs::remove_all(empty);
}

TEST(CompositorInit, WithoutTheNv12LibraryVideoFramesYieldNothing) {
  soft::hooks::Reset();
  LogCapture log("composite");
  MetalDevice device;
  ASSERT_TRUE(device.initialize());
  const fs::path dir = fs::temp_directory_path() / ("pexon-blend-only-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Only the blend library is linked into the folder. Initialisation succeeds without the NV12
  // library, and every pixel buffer, NV12 included, then yields no texture.
  fs::create_symlink(kShaderDir / "CompositeBlend.metallib", dir / "CompositeBlend.metallib");
  MetalCompositor compositor(device, ShaderFolders(dir));
  EXPECT_TRUE(compositor.initialize(32, 32));
  EXPECT_TRUE(HasExactLine(log.Messages(), "MetalCompositor: NV12ToRGBA.metallib not found -- hw frame conversion disabled"));
  soft::Ref<soft::PixelBuffer> buffer = soft::PixelBuffer::Create(16, 16, soft::kFourCC_420v);
  EXPECT_EQ(compositor.createTextureFromCVPixelBuffer(buffer.get(), 16, 16).native, nullptr);
  fs::remove_all(dir);
}

TEST(CompositorInit, EngineGpuMakesAnUninitialisedCompositor) {
  soft::hooks::Reset();
  // The factory's compositor starts uninitialised. It reports asynchronous CPU readback and no
  // NV12 readback.
  auto gpu = pexon::gpu::OpenEngineGpu();
  std::unique_ptr<IGPUCompositor> compositor = gpu->MakeCompositor();
  ASSERT_NE(compositor, nullptr);
  EXPECT_FALSE(compositor->isInitialized());
  EXPECT_TRUE(compositor->asyncCpuReadback());
  EXPECT_FALSE(compositor->canReadBackNv12());
}

// ---------------------------------------------------------------------------------------------
// Readback

TEST_F(CompositorTest, NothingInFlightYieldsNothing) {
  // With nothing in flight, taking returns nothing even when asked to wait, and waitForReadback
  // gives up at its 5 ms deadline. A composite with no layers returns false and queues no readback
  // either.
  EXPECT_FALSE(compositor->takeCompletedReadback(false).has_value());
  EXPECT_FALSE(compositor->takeCompletedReadback(true).has_value());
  EXPECT_FALSE(compositor->waitForReadback(std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
  cv::Mat unused;
  EXPECT_FALSE(compositor->composite({}, nullptr, 1.f, unused, true));
  EXPECT_FALSE(compositor->takeCompletedReadback(true).has_value());
}

TEST_F(CompositorTest, FramesCarryTheirMetaInComposeOrder) {
  GPUReadbackMeta replaced;
  replaced.frameTimeUs = 1;
  // A second setNextReadbackMeta before any composite replaces this one, so frameTimeUs 1 is never
  // seen.
  compositor->setNextReadbackMeta(replaced);
  GPUReadbackMeta meta;
  meta.frameTimeUs = 42;
  meta.recorderToken = 7;
  meta.toRecorder = true;
  meta.toCameraPixels = true;
  EXPECT_TRUE(compositor->setNextReadbackMeta(meta));
  const cv::Mat picture(kH, kW, CV_8UC4, cv::Scalar(10, 20, 30, 255));
  cv::Mat unused;
  ASSERT_TRUE(compositor->composite(Inputs({Full(picture, kW, kH)}), nullptr, 1.f, unused, true));
  // A frame whose meta was never set carries the default meta.
  ASSERT_TRUE(compositor->composite(Inputs({Full(picture, kW, kH)}), nullptr, 1.f, unused, true));

  // waitForReadback returns true once the oldest readback has finished. The readbacks are then
  // taken in compose order.
  ASSERT_TRUE(compositor->waitForReadback(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  auto first = compositor->takeCompletedReadback(true);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->meta.frameTimeUs, 42);
  EXPECT_EQ(first->meta.recorderToken, 7u);
  EXPECT_TRUE(first->meta.toRecorder);
  EXPECT_TRUE(first->meta.toCameraPixels);
  EXPECT_EQ(first->meta.pixelOrder, 1);
  EXPECT_TRUE(first->nv12.empty());
  EXPECT_EQ(first->pixels.rows, kH);
  EXPECT_EQ(first->pixels.cols, kW);
  // The picture was BGRA (10, 20, 30) and comes back as RGBA (30, 20, 10). pixelOrder 1
  // accompanies these RGBA pixels.
  EXPECT_EQ(first->pixels.at<cv::Vec4b>(0, 0), cv::Vec4b(30, 20, 10, 255));  // RGBA
  auto second = compositor->takeCompletedReadback(true);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->meta.frameTimeUs, 0);
  EXPECT_EQ(second->meta.recorderToken, 0u);
  EXPECT_EQ(second->meta.pixelOrder, 1);
  EXPECT_FALSE(second->meta.toRecorder);
  EXPECT_FALSE(compositor->takeCompletedReadback(true).has_value());
  // A deadline already past still reports a finished readback at once.
  ComposeTagged(3);
  compositor->takeCompletedReadback(true);
  ComposeTagged(4);
  // Spins until the fourth frame's readback is finished, so the following call with a past
  // deadline has a finished readback to report.
  while (!compositor->waitForReadback(std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) {
  }
  EXPECT_TRUE(compositor->waitForReadback(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
}

// The ring holds three readbacks. Composing a fourth without taking any drops the oldest (frame
// 1), which is turned into a ring_full report with empty pixels and its meta kept.
TEST_F(CompositorTest, FourthUntakenReadbackReportsRingFullAndWarnsEverySixtyDrops) {
  LogCapture log("composite");
  for (int i = 1; i <= 4; ++i) ComposeTagged(i);
  const std::string warning1 =
      "MetalCompositor: readback ring full -- dropping undelivered frame (GPU 3 ticks behind or consumer not "
      "draining); total drops 1";
  EXPECT_TRUE(HasExactLine(log.Messages(), warning1));
  EXPECT_EQ(compositor->readbackDrops(), 1u);
  EXPECT_EQ(compositor->readbacksInFlight(), 3);  // finished or not, until taken
  // The loss report comes first, without waiting. Frames 2, 3 and 4 follow in order.
  auto report = compositor->takeCompletedReadback(false);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->loss, pexon::gpu::kReadbackRingFull);
  EXPECT_STREQ(pexon::gpu::ReadbackLossName(report->loss), "ring_full");
  EXPECT_EQ(report->meta.frameTimeUs, 1);
  EXPECT_TRUE(report->pixels.empty());
  // The frames still in flight arrive after it, oldest first.
  for (int64_t want : {2, 3, 4}) {
    auto frame = compositor->takeCompletedReadback(true);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->loss, pexon::gpu::kReadbackDelivered);
    EXPECT_EQ(frame->meta.frameTimeUs, want);
  }
  EXPECT_EQ(compositor->readbacksInFlight(), 0);
  // 61st drop warns again; the ones between do not.
  for (int i = 5; i <= 67; ++i) ComposeTagged(i);
  EXPECT_EQ(compositor->readbackDrops(), 61u);
  const auto lines = log.Messages();
  EXPECT_EQ(CountLinesContaining(lines, "readback ring full"), 2);
  EXPECT_TRUE(HasExactLine(log.Messages(), 
      "MetalCompositor: readback ring full -- dropping undelivered frame (GPU 3 ticks behind or consumer not "
      "draining); total drops 61"));
}

// With the queue paused, three readbacks fill the ring unfinished. The fourth composite must wait
// for frame 1's slot and gives up after kGpuWaitBoundUs, throwing GpuStalled. A waiting take
// throws the same way until the queue resumes, and frame 1 then arrives.
TEST_F(CompositorTest, PausedGpuStallsTheFourthReadback) {
  soft::hooks::SetQueuesPaused(true);
  for (int i = 1; i <= 3; ++i) ComposeTagged(i);
  EXPECT_FALSE(compositor->takeCompletedReadback(false).has_value());
  EXPECT_FALSE(compositor->waitForReadback(std::chrono::steady_clock::now()));
  try {
    ComposeTagged(4);
    ADD_FAILURE() << "no stall";
  } catch (const pexon::gpu::GpuStalled& e) {
    EXPECT_EQ(std::string(e.what()), "the GPU did not finish the compositor's readback from 3 frames ago within " +
                                         std::to_string(pexon::gpu::kGpuWaitBoundUs / 1000) + " ms");
  }
  EXPECT_THROW(compositor->takeCompletedReadback(true), pexon::gpu::GpuStalled);
  soft::hooks::SetQueuesPaused(false);
  auto frame = compositor->takeCompletedReadback(true);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->meta.frameTimeUs, 1);
}

TEST_F(CompositorTest, ReinitialisingReportsInFlightReadbacksRebuiltOldestFirst) {
  ComposeTagged(10);
  ComposeTagged(11);
  GPUReadbackMeta pending;
  pending.frameTimeUs = 99;
  compositor->setNextReadbackMeta(pending);
  // Reinitialising at a new size turns the two in-flight readbacks into kReadbackRebuilt reports,
  // oldest first, and discards the pending meta of 99. waitForReadback is true at once, because
  // the reports are ready without GPU work.
  ASSERT_TRUE(compositor->initialize(kW * 2, kH));
  EXPECT_TRUE(compositor->waitForReadback(std::chrono::steady_clock::now()));
  for (int64_t want : {10, 11}) {
    auto report = compositor->takeCompletedReadback(false);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->loss, pexon::gpu::kReadbackRebuilt);
    EXPECT_EQ(report->meta.frameTimeUs, want);
  }
  EXPECT_FALSE(compositor->takeCompletedReadback(true).has_value());
  // The pending meta went with the rebuild; the new size reads back whole.
  RefLayer l = Full(cv::Mat(kH, kW * 2, CV_8UC4, cv::Scalar(5, 6, 7, 255)), kW * 2, kH);
  cv::Mat unused;
  ASSERT_TRUE(compositor->composite(Inputs({l}), nullptr, 1.f, unused, true));
  auto frame = compositor->takeCompletedReadback(true);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->meta.frameTimeUs, 0);
  EXPECT_EQ(frame->pixels.cols, kW * 2);
  // The bottom-right pixel of the doubled width is checked, so the readback must cover the full
  // new size and not the old 64 columns.
  EXPECT_EQ(frame->pixels.at<cv::Vec4b>(kH - 1, kW * 2 - 1), cv::Vec4b(7, 6, 5, 255));
}

// After the first readback is taken, seven more frames run through the three-slot ring, reusing
// each slot more than once. The pixels held from frame 1 must still be byte-identical to their
// clone.
TEST_F(CompositorTest, HeldPixelsAreNeverOverwritten) {
  ComposeTagged(1, 11);
  auto held = compositor->takeCompletedReadback(true);
  ASSERT_TRUE(held.has_value());
  const cv::Mat copy = held->pixels.clone();
  for (int i = 2; i <= 8; ++i) {
    // The grey level 40 + i tags each frame. It is equal in all colour channels, so byte order
    // does not matter for the check.
    ComposeTagged(i, uint8_t(40 + i));
    auto frame = compositor->takeCompletedReadback(true);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->pixels.at<cv::Vec4b>(0, 0)[0], 40 + i);
  }
  EXPECT_EQ(MaxDiff(held->pixels, copy), 0);
  EXPECT_EQ(held->pixels.at<cv::Vec4b>(3, 3)[0], 11);
}

TEST_F(CompositorTest, FailedGpuWorkThrowsThenReportsUnreadable) {
  // The next command buffer fails. A waiting take throws CompositorFailed with the message prefix,
  // and a second take returns the same frame as an unreadable report carrying its meta.
  soft::hooks::FailNextCommandBuffers(1);
  ComposeTagged(5);
  try {
    compositor->takeCompletedReadback(true);
    ADD_FAILURE() << "no failure";
  } catch (const pexon::gpu::CompositorFailed& e) {
    EXPECT_EQ(std::string(e.what()).rfind("the Metal composite failed: ", 0), 0u) << e.what();
  }
  auto report = compositor->takeCompletedReadback(false);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->loss, pexon::gpu::kReadbackUnreadable);
  EXPECT_EQ(report->meta.frameTimeUs, 5);
}

// A screen capture source that keeps its pictures as GPU textures.
class TextureCapture : public pexon::test::FakeCaptureSource, public pexon::gpu::MetalTextureSource {
 public:
  // The fake source reports the same 12x10 size as the texture made in the test.
  TextureCapture() {
    width = 12;
    height = 10;
  }
  void* texture = nullptr;
  // Returns the raw texture pointer without adding a reference.
  void* getLatestMetalTexture() const override { return texture; }
};

TEST_F(CompositorTest, CaptureTexturesAreBorrowed) {
  TextureCapture capture;
  // With no texture set, wrapping yields an empty handle. A set texture is wrapped as a borrowed
  // 12x10 handle, without a retain of its own and without a release when let go.
  EXPECT_EQ(compositor->wrapCaptureTexture(&capture).native, nullptr);
  soft::Ref<soft::Texture> texture = soft::CreateSystemDefaultDevice()->NewTexture(
      soft::TextureDescriptor::Texture2D(soft::PixelFormat::BGRA8Unorm, 12, 10));
  capture.texture = texture.get();
  GPUTextureHandle handle = compositor->wrapCaptureTexture(&capture);
  EXPECT_EQ(handle.native, texture.get());
  EXPECT_EQ(handle.width, 12);
  EXPECT_EQ(handle.height, 10);
  EXPECT_EQ(handle.borrowed, 1);
  EXPECT_EQ(texture->RetainCount(), 1);
  compositor->releaseTexture(handle);
  EXPECT_EQ(texture->RetainCount(), 1);
}

}  // namespace
