/*
 * Checks that applying a saved session look writes its keying values into the app's chroma
 * settings, which the test reads under the chroma lock. An invalid matte area or colour is refused
 * without blocking the rest of the look. The virtual green screen is kept only when the keyer's
 * person matte starts. A fake backend records the width the matte start asked for and whether a
 * failure report came with it, and it can be told to refuse.
 */
#include "app/SavedLook.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "app/AppContext.h"
#include "chroma/ChromaKeyProcessor.h"
#include "session/SessionConfig.h"
#include "telemetry/PersonMatteFailureReporter.h"

namespace {

// A keyer whose person matte runs or not, as the test says.
class MatteKeyer : public IChromaKeyBackend {
 public:
  explicit MatteKeyer(bool runs) : runs_(runs) {}
  bool initialize(IGPUDevice*) override { return true; }
  bool process(const RawImage&, const ChromaKeyParams&) override { return true; }
  bool processPixelBuffer(void*, const std::shared_ptr<void>&, const ChromaKeyParams&) override { return true; }
  bool processTexture(const GPUTextureHandle&, const ChromaKeyParams&) override { return true; }
  // Records what the apply step passed, then either succeeds or fills the failure reason and
  // refuses.
  bool preparePersonMatte(const PersonMatteStart& start, pexon::telemetry::PersonMatteFailure& failure) override {
    askedWidth = start.width;
    gotReport = start.report != nullptr;
    if (runs_) return true;
    failure.why = "no matte model";
    return false;
  }
  std::string failure() const override { return ""; }
  std::uint64_t personMatteRuns() const override { return 0; }
  void advancePersonMatte() override {}
  GPUTextureHandle getOutputHandle() const override { return {}; }
  int outputWidth() const override { return 0; }
  int outputHeight() const override { return 0; }

  int askedWidth = -1;
  bool gotReport = false;

 private:
  bool runs_;
};

// Copies the settings under chromaLock so each check reads a consistent snapshot.
ChromaKeyParams Settings(AppContext& app) {
  std::lock_guard<std::mutex> lock(app.chromaLock);
  return app.chromaSettings;
}

}  // namespace

TEST(SavedLook, KitLookIsCopiedIntoTheSettings) {
  AppContext app;
  ChromaKeyProcessor keyer;
  SessionConfig saved;
  saved.green_screen = pexon::session::kGreenScreenKit;
  saved.similarity = 0.3f;
  saved.smoothness = 0.2f;
  saved.contrast = 1.5f;
  saved.brightness = -0.1f;
  saved.gamma = 0.9f;
  saved.beauty_preset = pexon::session::kBeautyRefined;
  saved.key_color = {0.0f, 0.0f, 1.0f};
  saved.color = {0.5f, 0.6f, 0.7f, 1.0f};
  saved.matte_enabled = true;
  // Eight values, four corners as x,y pairs, all within 0..1.
  saved.matte_quad = {0.1f, 0.1f, 0.9f, 0.1f, 0.9f, 0.9f, 0.1f, 0.9f};
  {
    std::lock_guard<std::mutex> lock(app.chromaLock);
    // A nonzero flag set beforehand shows that applying the look resets it to 0.
    app.chromaSettings.keyingFlag = 7;
  }

  pexon::app::ApplySavedLook(saved, keyer, app);

  const ChromaKeyParams s = Settings(app);
  EXPECT_EQ(s.greenScreen, GreenScreenMode::Kit);
  EXPECT_FLOAT_EQ(s.similarity, 0.3f);
  EXPECT_FLOAT_EQ(s.smoothness, 0.2f);
  EXPECT_FLOAT_EQ(s.contrast, 1.5f);
  EXPECT_FLOAT_EQ(s.brightness, -0.1f);
  EXPECT_FLOAT_EQ(s.gamma, 0.9f);
  EXPECT_EQ(s.beautyPreset, BeautyPreset::Refined);
  EXPECT_EQ(s.keyingFlag, 0u);
  EXPECT_EQ(s.keyColor, KeyColor::FromRgb(0.0f, 0.0f, 1.0f));
  EXPECT_FLOAT_EQ(s.color[1], 0.6f);
  EXPECT_TRUE(s.matteEnabled);
  EXPECT_TRUE(s.hasMatteQuad);
  EXPECT_FLOAT_EQ(s.matteQuad[2], 0.9f);
}

TEST(SavedLook, NegativeFirstColourKeepsTheCurrentColour) {
  AppContext app;
  ChromaKeyProcessor keyer;
  SessionConfig saved;
  // A negative first component means the colour is left as it was, which is white (1, 1, 1, 1) on
  // a fresh context.
  saved.color = {-1.0f, 0.2f, 0.2f, 0.2f};
  pexon::app::ApplySavedLook(saved, keyer, app);
  EXPECT_EQ(Settings(app).color, (std::array<float, 4>{1.0f, 1.0f, 1.0f, 1.0f}));
}

TEST(SavedLook, RefusedAutoFillAreaStartsWithAutoFillOff) {
  AppContext app;
  ChromaKeyProcessor keyer;
  SessionConfig saved;
  saved.green_screen = pexon::session::kGreenScreenKit;
  saved.similarity = 0.25f;
  saved.matte_enabled = true;
  // An invalid area turns the auto-fill matte off and leaves no quad, while similarity is still
  // copied.
  saved.matte_quad = {0.1f, 0.1f, 2.0f};  // not eight values in 0..1
  pexon::app::ApplySavedLook(saved, keyer, app);
  const ChromaKeyParams s = Settings(app);
  EXPECT_FALSE(s.matteEnabled);
  EXPECT_FALSE(s.hasMatteQuad);
  EXPECT_FLOAT_EQ(s.similarity, 0.25f);  // the rest of the look still applies
}

TEST(SavedLook, VirtualGreenScreenNeedsThePersonMatte) {
  struct Case {
    const char* name;
    bool haveKeyer;
    bool matteRuns;
    GreenScreenMode expected;
  };
  const Case cases[] = {
      {"matte runs", true, true, GreenScreenMode::Virtual},
      {"matte refuses", true, false, GreenScreenMode::None},
      {"no keyer at all", false, false, GreenScreenMode::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppContext app;
    // The raw pointer keeps the fake reachable for inspection after the processor takes ownership
    // of it.
    MatteKeyer* fake = nullptr;
    std::unique_ptr<ChromaKeyProcessor> keyer;
    if (c.haveKeyer) {
      auto owned = std::make_unique<MatteKeyer>(c.matteRuns);
      fake = owned.get();
      keyer = std::make_unique<ChromaKeyProcessor>(std::move(owned));
    } else {
      // A processor with no backend offers no person matte, so virtual must fall back to None.
      keyer = std::make_unique<ChromaKeyProcessor>();
    }
    SessionConfig saved;
    saved.green_screen = pexon::session::kGreenScreenVirtual;
    // The width 256 must reach the backend unchanged, along with a failure report.
    saved.person_matte_start = {256, 144};
    pexon::app::ApplySavedLook(saved, *keyer, app);
    EXPECT_EQ(Settings(app).greenScreen, c.expected);
    if (fake != nullptr) {
      EXPECT_EQ(fake->askedWidth, 256);
      EXPECT_TRUE(fake->gotReport);
    }
  }
}
