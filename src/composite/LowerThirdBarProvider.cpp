/*
 * Holds the lower-third bar's state across scenes. Scene names become content, mode and motion
 * values, and onSceneChange decides whether a scene restarts the bar's fade. The compositor steps
 * the fade each frame and reads CurrentBarAnim for opacity or slide and wipe progress. The three
 * global bar pictures load from the storage folder as premultiplied BGRA.
 */
#include "composite/LowerThirdBarProvider.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <opencv2/imgproc.hpp>

#include "composite/Premultiply.h"
#include "composite/SceneResources.h"
#include "pixels/ImageFile.h"
#include "logging/Log.h"
#include "platform/Paths.h"
#include "presentation/SceneData.h"

namespace {

constexpr const char* kLog = "composite";

// This is used only for logging; kind 1 and any unknown kind print as fade.
const char* KindName(int32_t kind) {
  switch (kind) {
    case 0:
      return "none";
    case 2:
      return "slide";
    case 3:
      return "wipe";
    default:
      return "fade";
  }
}

}  // namespace

std::optional<LowerThirdBarProvider::Content> LowerThirdBarProvider::ContentNamed(std::string_view name) {
  if (name == "both") return Both;
  if (name == "logo") return Logo;
  if (name == "text") return Text;
  return std::nullopt;
}

const char* LowerThirdBarProvider::NameOf(Content content) {
  switch (content) {
    case Text:
      return "text";
    case Logo:
      return "logo";
    default:
      return "both";
  }
}

LowerThirdBarProvider::Mode LowerThirdBarProvider::ModeNamed(std::string_view name) {
  return name == "persistent" ? Persistent : Timed;
}

LowerThirdBarProvider::BarMotionPhase LowerThirdBarProvider::BarPhase(const MotionPhase& phase) {
  BarMotionPhase motion;
  motion.kind = phase.effect == "none" ? 0 : phase.effect == "slide" ? 2 : phase.effect == "wipe" ? 3 : 1;
  motion.durationMs = phase.durationMs;
  motion.easing = phase.easing == "ease-in"       ? 1
                  : phase.easing == "ease-out"    ? 2
                  : phase.easing == "ease-in-out" ? 3
                                                  : 0;
  return motion;
}

int32_t LowerThirdBarProvider::FramesOf(int32_t ms) {
  // Durations are clamped to 0..60 s and rounded to frames at 30 fps: 300 ms gives 9 frames, 0 ms
  // still gives 1, and 60 s gives at most 1800.
  return std::max<int32_t>(1, int32_t(std::lround(double(std::clamp(ms, 0, 60000)) * 30.0 / 1000.0)));
}

// These are cubic curves. Ease-in is x³ and ease-out is 1 - (1 - x)³. Ease-in-out joins both
// halves at x = 0.5, where each gives 0.5.
float LowerThirdBarProvider::Ease(int32_t easing, float x) {
  switch (easing) {
    case 1:
      return x * x * x;
    case 2: {
      const float r = 1.f - x;
      return 1.f - r * r * r;
    }
    case 3: {
      if (x < 0.5f) return 4.f * x * x * x;
      const float r = 2.f - 2.f * x;
      return 1.f - r * r * r / 2.f;
    }
    default:
      return x;
  }
}

cv::Mat LowerThirdBarProvider::loadBarImage(const std::filesystem::path& path) {
  std::error_code ec;
  // A missing path or a filesystem error returns an empty picture without a warning; only decoding
  // failures are logged.
  if (!std::filesystem::exists(path, ec) || ec) return {};
  cv::Mat decoded;
  try {
    decoded = pexon::image::ReadImageFile(path, pexon::image::ReadAs::AsStored);
  } catch (const cv::Exception&) {
    decoded.release();
  }
  cv::Mat pixels;
  // Same pixel conversion as resource pictures: 16-bit samples narrow by 1/257, and layouts other
  // than gray, BGR and BGRA are unreadable.
  if (decoded.empty() || !pexon::image::ToCompositorPixels(decoded, pixels)) {
    PEXON_WARN(kLog, "Failed to decode bar image: {}", path.string());
    return {};
  }
  // The conversion shares a four-channel picture; premultiply a copy of our own exactly once.
  if (pixels.data == decoded.data) pixels = pixels.clone();
  pexon::composite::PremultiplyAlpha(pixels);
  return pixels;
}

void LowerThirdBarProvider::reloadOverlays() {
  std::filesystem::path storage;
  try {
    // A failure to find the storage folder leaves the path empty, and the current pictures are
    // kept.
    storage = pexon::getPexonLocalStoragePath();
  } catch (const std::exception&) {
  }
  if (storage.empty()) return;
  both_ = loadBarImage(storage / kBothFile);
  logo_ = loadBarImage(storage / kLogoFile);
  text_ = loadBarImage(storage / kTextFile);
  const int available = int(!both_.empty()) + int(!logo_.empty()) + int(!text_.empty());
  PEXON_INFO(kLog, "Bar overlays reloaded: {}/3 variants available", available);
}

bool LowerThirdBarProvider::Changed(bool show, const std::optional<Content>& content, const BarMotionPhase& enter,
                                    const BarMotionPhase& exit) const {
  // Staying hidden is never a change, and showing or hiding always is. While the bar is shown, a
  // new content or motion counts as a change, but a new mode alone does not.
  if (!show && !show_) return false;
  if (show != show_) return true;
  return content != content_ || enter != enter_ || exit != exit_;
}

void LowerThirdBarProvider::onSceneChange(bool show, std::optional<Content> content, Mode mode,
                                          const BarMotionPhase& enter, const BarMotionPhase& exit) {
  const bool changed = Changed(show, content, enter, exit);
  PEXON_INFO(kLog, "Bar scene change: show={} content='{}' persistent={} enter='{}' exit='{}' changed={}", show,
             content ? NameOf(*content) : "", mode == Persistent, KindName(enter.kind), KindName(exit.kind), changed);
  // A change stores all settings and restarts a shown bar with its entrance. Hiding keeps the old
  // animation, but advanceFrame stops stepping it and CurrentBarAnim reports it invisible.
  if (changed) {
    show_ = show;
    content_ = content;
    mode_ = mode;
    enter_ = enter;
    exit_ = exit;
    if (show_) rebuildAnimation(RunEntrance);
    return;
  }
  // A mode switch on a visible bar restarts the animation with no fade-in, so the bar stays at
  // full value. Switching to timed starts a fresh 150-frame hold before the exit.
  if (show_ && mode != mode_) {
    // The bar stays up without a new entrance.
    mode_ = mode;
    if (mode_ == Persistent) {
      animation_ = FadeAnimation(0, std::nullopt, 0);
    } else {
      animation_ = FadeAnimation(0, kHoldFrames, exit_.kind != 0 ? FramesOf(exit_.durationMs) : 0);
    }
    animation_.Start();
  }
}

void LowerThirdBarProvider::rebuildAnimation(EnterRamp ramp) {
  // An entrance of kind none, or SkipEntrance, starts at full value at once. A timed bar finishes
  // after its fade-in, 150 hold frames and its exit frames.
  const int32_t fadeIn = ramp == RunEntrance && enter_.kind != 0 ? FramesOf(enter_.durationMs) : 0;
  if (mode_ == Persistent) {
    animation_ = FadeAnimation(fadeIn, std::nullopt, 0);
  } else {
    animation_ = FadeAnimation(fadeIn, kHoldFrames, exit_.kind != 0 ? FramesOf(exit_.durationMs) : 0);
  }
  animation_.Start();
}

LowerThirdBarProvider::Timeline LowerThirdBarProvider::timeline() const {
  return Timeline{show_, content_, mode_, enter_, exit_, animation_};
}

void LowerThirdBarProvider::restoreTimeline(const Timeline& t) {
  // The saved animation is reused only when every setting matches; otherwise a shown bar replays
  // its entrance. The settings themselves are never taken from t.
  if (t.show == show_ && t.content == content_ && t.mode == mode_ && t.enter == enter_ && t.exit == exit_) {
    animation_ = t.animation;
  } else if (show_) {
    rebuildAnimation(RunEntrance);
  }
}

const cv::Mat* LowerThirdBarProvider::GlobalBar(const std::string& fileName) const {
  const cv::Mat* picture = nullptr;
  if (fileName == kBothFile) picture = &both_;
  if (fileName == kTextFile) picture = &text_;
  if (fileName == kLogoFile) picture = &logo_;
  return picture && !picture->empty() ? picture : nullptr;
}

LowerThirdBarProvider::BarAnim LowerThirdBarProvider::CurrentBarAnim() const {
  const int32_t phase = animation_.phase();
  // A timed bar becomes invisible once its exit completes, because the fade is then finished.
  if (!show_ || phase == FadeAnimation::PhaseIdle || phase == FadeAnimation::PhaseFinished) return BarAnim{};
  const float progress = std::clamp(animation_.phaseProgress(), 0.f, 1.f);
  if (phase == FadeAnimation::FadingIn) {
    const float p = Ease(enter_.easing, progress);
    // Eased progress below 0.001 counts as invisible, so a bar just started at frame 0 is not
    // drawn.
    if (p < 0.001f) return BarAnim{};
    // Slides and wipes keep full opacity and carry the eased progress. Fades and unknown kinds put
    // the progress into opacity, with kind 0.
    if (enter_.kind == 2 || enter_.kind == 3) return BarAnim{true, 1.f, p, enter_.kind};
    return BarAnim{true, p, 1.f, 0};
  }
  if (phase == FadeAnimation::FadingOut) {
    // The exit runs the eased curve backwards, from 1 down to 0, as the fade-out phase advances.
    const float q = 1.f - Ease(exit_.easing, progress);
    if (q < 0.001f) return BarAnim{};
    if (exit_.kind == 2 || exit_.kind == 3) return BarAnim{true, 1.f, q, exit_.kind};
    return BarAnim{true, q, 1.f, 0};
  }
  return BarAnim{true, 1.f, 1.f, 0};
}

void LowerThirdBarProvider::advanceFrame() {
  if (show_) animation_.Advance();
}

namespace pexon::composite {

cv::Mat StretchedTo(const cv::Mat& picture, int32_t width, int32_t height) {
  if (width <= 0 || height <= 0 || picture.empty()) return {};
  if (picture.cols == width && picture.rows == height) return picture;
  const bool grows = width > picture.cols || height > picture.rows;
  cv::Mat stretched;
  cv::resize(picture, stretched, cv::Size(width, height), 0, 0, grows ? cv::INTER_CUBIC : cv::INTER_AREA);
  return stretched;
}

}  // namespace pexon::composite
