#pragma once
// The automatic slide preview's bookkeeping: which scene shows and since when, and the preview
// the next composed frame is to capture. Kept in the frame loop's tick state.
#include <chrono>
#include <cstdint>
#include <string>

namespace pexon::frame {

// The shown scene as the automatic slide preview follows it; one per frame loop.
struct AutoPreviewCaptureState {
  std::uint64_t sceneKeyA = 0;
  std::uint64_t sceneKeyB = 0;
  std::string presentationId;
  std::string sceneId;
  std::chrono::steady_clock::time_point startedAt{};
  bool armed = false;
  bool settled = false;
};

// A slide preview the next composed frame is to capture.
struct AutoPreviewPending {
  bool armed = false;
  std::string presentationId;
  std::string sceneId;

  void Arm(const AutoPreviewCaptureState& state) {
    armed = true;
    presentationId = state.presentationId;
    sceneId = state.sceneId;
  }
  void Clear() {
    armed = false;
    presentationId.clear();
    sceneId.clear();
  }
};

}  // namespace pexon::frame
