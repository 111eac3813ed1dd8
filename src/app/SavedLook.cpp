/*
 * Loads the saved session look into the engine-wide chroma settings. The saved numbers for the
 * green-screen mode and beauty preset are mapped with fallbacks. The person matte is prepared
 * before the chroma lock is taken, and every setting is then written inside one locked block.
 */
#include "app/SavedLook.h"

#include <mutex>
#include <stdexcept>
#include <string>

#include "app/AppContext.h"
#include "chroma/ChromaKeyParams.h"
#include "chroma/ChromaKeyProcessor.h"
#include "logging/Log.h"
#include "session/SessionConfig.h"

namespace pexon::app {

namespace {

// Any saved number other than the kit or virtual constant, unknown ones included, gives no green
// screen.
GreenScreenMode SavedMode(std::int32_t saved) {
  switch (saved) {
    case session::kGreenScreenKit:
      return GreenScreenMode::Kit;
    case session::kGreenScreenVirtual:
      return GreenScreenMode::Virtual;
    default:
      return GreenScreenMode::None;
  }
}

// Values up to kBeautyPolished are cast straight to the enum, which relies on the enum following
// the saved numbering. Larger values fall back to Off.
BeautyPreset SavedBeauty(std::uint8_t saved) {
  return saved <= session::kBeautyPolished ? static_cast<BeautyPreset>(saved) : BeautyPreset::Off;
}

}  // namespace

void ApplySavedLook(const SessionConfig& session, ChromaKeyProcessor& keyer, AppContext& app) {
  GreenScreenMode mode = SavedMode(session.green_screen);
  // The matte is prepared outside the lock. If it cannot run, the mode drops to none before any
  // setting is written.
  if (mode == GreenScreenMode::Virtual) {
    PersonMatteStart start;
    start.width = session.person_matte_start.width;
    start.height = session.person_matte_start.height;
    start.report = app.personMatteReport;
    std::string why;
    if (!keyer.preparePersonMatte(start, why)) {
      PEXON_ERROR("chroma", "Session green_screen is virtual but the person matte cannot run ({}); starting with none",
                  why);
      mode = GreenScreenMode::None;
    }
  }

  // Copied out under the lock so the last log line runs after the lock is released.
  KeyColor keyColor;
  {
    std::lock_guard<std::mutex> lock(app.chromaLock);
    ChromaKeyParams& settings = app.chromaSettings;
    settings.greenScreen = mode;
    settings.similarity = session.similarity;
    settings.smoothness = session.smoothness;
    settings.contrast = session.contrast;
    settings.brightness = session.brightness;
    settings.gamma = session.gamma;
    settings.beautyPreset = SavedBeauty(session.beauty_preset);
    settings.keyingFlag = 0;
    settings.keyColor = KeyColor::FromRgb(session.key_color[0], session.key_color[1], session.key_color[2]);
    // A negative first component means no saved colour, and the current colour is kept.
    if (session.color[0] >= 0.0f) {
      settings.color = session.color;
    }
    // A refused Auto-fill area arrives as invalid_argument. Only matteEnabled is then forced off;
    // the values written above stay.
    try {
      ApplySavedMatte(session.matte_enabled, session.matte_quad, settings);
    } catch (const std::invalid_argument& e) {
      PEXON_ERROR("chroma", "Session file: {}; starting with Auto-fill off", e.what());
      settings.matteEnabled = false;
    }
    PEXON_INFO("chroma", "Initialized from session: green_screen={}, similarity={}, smoothness={}, matte_enabled={}",
               GreenScreenName(settings.greenScreen), settings.similarity, settings.smoothness,
               settings.matteEnabled);
    keyColor = settings.keyColor;
  }
  PEXON_INFO("chroma", "ChromaKey active: Cb={} Cr={}", keyColor.cb, keyColor.cr);
}

}  // namespace pexon::app
