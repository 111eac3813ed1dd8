#pragma once
// Lower-third bars: the three global bar pictures kept in the storage folder and the bar's
// timeline (shown or not, its content, its mode and its enter and exit motions), driven by a
// frame-counted fade. The compositor asks for the bar's state on every frame.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <opencv2/core/mat.hpp>

#include "composite/FadeAnimation.h"

struct MotionPhase;

class LowerThirdBarProvider {
 public:
  // What the bar shows.
  enum Content : int32_t { Both = 0, Logo = 1, Text = 2 };
  // 0: enter, hold for 150 frames and leave; 1 "persistent": enter and stay.
  enum Mode : int32_t { Timed = 0, Persistent = 1 };
  // 0 runs the entrance; 1 skips it.
  enum EnterRamp : int32_t { RunEntrance = 0, SkipEntrance = 1 };

  static constexpr const char* kBothFile = "lower_third_both.png";
  static constexpr const char* kLogoFile = "lower_third_logo.png";
  static constexpr const char* kTextFile = "lower_third_text.png";
  static constexpr int32_t kHoldFrames = 150;

  // One motion of the bar: kind 0 "none", 1 "fade", 2 "slide", 3 "wipe"; easing 0 linear,
  // 1 "ease-in", 2 "ease-out", 3 "ease-in-out".
  struct BarMotionPhase {
    int32_t kind = 1;
    int32_t durationMs = 300;
    int32_t easing = 2;
    bool operator==(const BarMotionPhase&) const = default;
  };

  // The bar's settings and animation, copied as one value.
  struct Timeline {
    bool show = false;
    std::optional<Content> content;
    Mode mode = Timed;
    BarMotionPhase enter;
    BarMotionPhase exit;
    FadeAnimation animation{0, std::nullopt, 0};
  };

  // How the bar is drawn this frame: opacity for fades, progress and kind for slides and wipes.
  struct BarAnim {
    bool visible = false;
    float opacity = 1.f;
    float progress = 1.f;
    int32_t kind = 0;
    bool operator==(const BarAnim&) const = default;
  };

  static std::optional<Content> ContentNamed(std::string_view name);
  static const char* NameOf(Content content);
  static Mode ModeNamed(std::string_view name);
  // A scene layer's motion phase as a bar motion; unknown effects act as "fade", unknown easings
  // as linear.
  static BarMotionPhase BarPhase(const MotionPhase& phase);
  // Frames of a motion at 30 frames per second, at least 1.
  static int32_t FramesOf(int32_t ms);
  // Easing of x in 0..1.
  static float Ease(int32_t easing, float x);

  // Loads a bar picture as premultiplied 8-bit BGRA; empty when the file is missing or unreadable.
  static cv::Mat loadBarImage(const std::filesystem::path& path);

  // Loads the three global pictures from the storage folder.
  void reloadOverlays();
  void onSceneChange(bool show, std::optional<Content> content, Mode mode, const BarMotionPhase& enter,
                     const BarMotionPhase& exit);
  void rebuildAnimation(EnterRamp ramp);
  Timeline timeline() const;
  void restoreTimeline(const Timeline& timeline);
  // The global picture for one of the three file names; null for another name or an empty picture.
  const cv::Mat* GlobalBar(const std::string& fileName) const;
  BarAnim CurrentBarAnim() const;
  void advanceFrame();

  bool shown() const { return show_; }
  const FadeAnimation& animation() const { return animation_; }

 private:
  bool Changed(bool show, const std::optional<Content>& content, const BarMotionPhase& enter,
               const BarMotionPhase& exit) const;

  cv::Mat both_, logo_, text_;
  bool show_ = false;
  std::optional<Content> content_;
  Mode mode_ = Timed;
  BarMotionPhase enter_;
  BarMotionPhase exit_;
  FadeAnimation animation_{10, kHoldFrames, 15};
};

// A lower-third bar layer: what it shows and where its picture comes from.
struct BarResource {
  std::string resourceHash;
  std::string resourceExt;
};
struct LowerThirdBarSpec {
  std::optional<LowerThirdBarProvider::Content> content;
  std::string globalBarName;
  std::optional<BarResource> customBar;
};

namespace pexon::composite {

// The picture at width x height: itself (shared) when it has that size already, cubic when it
// grows in either direction, area otherwise; empty for an empty picture or size.
cv::Mat StretchedTo(const cv::Mat& picture, int32_t width, int32_t height);

}  // namespace pexon::composite
