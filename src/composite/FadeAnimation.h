#pragma once
// Frame-counted animations: a fade that rises, may hold and falls, one step per composed frame,
// and the scene crossfade built on it.
#include <cstdint>
#include <optional>

class FadeAnimation {
 public:
  enum State : int32_t { Idle = 0, Running = 1, Finished = 2 };
  enum Phase : int32_t { PhaseIdle = 0, FadingIn = 1, Holding = 2, FadingOut = 3, PhaseFinished = 4 };

  // Without a hold the animation rises and then stays at 1 without end.
  FadeAnimation(int32_t fadeInFrames, std::optional<int32_t> holdFrames, int32_t fadeOutFrames)
      : fadeIn_(fadeInFrames), hold_(holdFrames), fadeOut_(fadeOutFrames) {}

  void Start() {
    frame_ = 0, value_ = 0.f, state_ = Running;
  }
  void Reset() {
    frame_ = 0, value_ = 0.f, state_ = Idle;
  }
  // One frame further; nothing unless running.
  void Advance();

  int32_t runningPhase() const;
  int32_t phase() const;
  float phaseProgress() const;

  int32_t fadeInFrames() const { return fadeIn_; }
  std::optional<int32_t> holdFrames() const { return hold_; }
  int32_t fadeOutFrames() const { return fadeOut_; }
  int32_t frame() const { return frame_; }
  float value() const { return value_; }
  int32_t state() const { return state_; }
  bool running() const { return state_ == Running; }

  bool operator==(const FadeAnimation&) const = default;

 private:
  int32_t fadeIn_ = 0;
  std::optional<int32_t> hold_;
  int32_t fadeOut_ = 0;
  int32_t frame_ = 0;
  float value_ = 0.f;
  int32_t state_ = Idle;
};

// The scene crossfade: its value is the weight of the incoming scene.
class FrameTransition {
 public:
  FrameTransition() : fade_(8, 0, 0) {}

  void Trigger() { fade_.Start(); }
  void Reset() { fade_.Reset(); }
  void advanceFrame() { fade_.Advance(); }
  float currentBlendFactor() const { return fade_.value(); }
  bool running() const { return fade_.running(); }

 private:
  FadeAnimation fade_;
};
