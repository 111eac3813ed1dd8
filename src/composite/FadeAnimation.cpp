/*
 * Steps a fade one frame per Advance and derives the value, phase and progress within the phase
 * from the frame count against the fade-in, hold and fade-out lengths.
 */
#include "composite/FadeAnimation.h"

void FadeAnimation::Advance() {
  if (state_ != Running) return;
  const int32_t p = frame_;
  const int32_t n = p + 1;
  frame_ = n;
  if (hold_) {
    const int32_t inEnd = fadeIn_ + *hold_;
    // With fade-in 10, hold 150 and fade-out 15, the fade finishes on frame 175. The value then
    // lands at 0, or at 1 when there is no fade-out.
    if (n >= inEnd + fadeOut_) {
      state_ = Finished;
      value_ = fadeOut_ > 0 ? 0.f : 1.f;
    } else if (fadeIn_ > 0 && p < fadeIn_) {
      value_ = float(n) / float(fadeIn_);
    } else if (p < inEnd) {
      value_ = 1.f;
    } else {
      value_ = 1.f - float(n - inEnd) / float(fadeOut_);
    }
    return;
  }
  value_ = fadeIn_ > 0 && p < fadeIn_ ? float(n) / float(fadeIn_) : 1.f;
}

int32_t FadeAnimation::runningPhase() const {
  if (fadeIn_ > 0 && frame_ <= fadeIn_) return FadingIn;
  if (hold_) return frame_ > fadeIn_ + *hold_ ? FadingOut : Holding;
  return Holding;
}

int32_t FadeAnimation::phase() const {
  if (state_ == Idle) return PhaseIdle;
  if (state_ == Finished) return PhaseFinished;
  return runningPhase();
}

float FadeAnimation::phaseProgress() const {
  if (state_ == Idle) return 0.f;
  if (state_ == Finished) return 1.f;
  if (fadeIn_ > 0 && frame_ <= fadeIn_) return float(frame_) / float(fadeIn_);
  if (hold_ && frame_ > fadeIn_ + *hold_) return float(frame_ - fadeIn_ - *hold_) / float(fadeOut_);
  return 1.f;
}
