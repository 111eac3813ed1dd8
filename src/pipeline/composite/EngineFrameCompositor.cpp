/*
 * Adapts the engine's compositor to the frame loop's IFrameCompositor and IFrameReadbacks: each
 * call forwards to engine_, while scene application and the template name go to scenes_. The frame
 * loop asks Readbacks() for the readback interface, which is this same object when the engine has
 * a GPU compositor. The readback methods then forward to that GPU compositor. Compose translates
 * the engine's result kind into ComposedKind and moves the engine's picture out.
 */
#include "pipeline/composite/EngineFrameCompositor.h"

#include <utility>

#include "composite/CompositeEngine.h"
#include "composite/gpu/IGPUCompositor.h"
#include "scene/SceneSync.h"

namespace pexon::frame {

bool EngineFrameCompositor::ApplyPendingScene() { return scenes_.ProcessPendingScene(engine_, preload_); }

std::string EngineFrameCompositor::TemplateName() const { return scenes_.GetCachedTemplate(); }

void EngineFrameCompositor::UpdateInk() { engine_.updateInk(); }

void EngineFrameCompositor::UpdateVideos() { engine_.updateVideos(); }

void EngineFrameCompositor::UpdateCaptureSources() { engine_.updateCaptureSources(); }

bool EngineFrameCompositor::HasFiniteAnimations() const { return engine_.hasFiniteAnimationsActive(); }

bool EngineFrameCompositor::HasActiveAnimations() const { return engine_.hasActiveAnimations(); }

std::uint64_t EngineFrameCompositor::ContentGeneration() const { return engine_.changeCounter(); }

ShownScene EngineFrameCompositor::Shown() const {
  CompositeEngine::ActiveSceneState state = engine_.getActiveSceneState();
  return ShownScene{std::move(state.presentationId), std::move(state.sceneId), state.renderRevision,
                    state.sceneEpoch};
}

void EngineFrameCompositor::SetSceneSettled(bool settled) { engine_.setActiveSceneSettled(settled); }

void EngineFrameCompositor::SetCpuCopy(bool cpuCopy) { engine_.setReadbackRequested(cpuCopy); }

void EngineFrameCompositor::SetNv12Readback(bool nv12) { engine_.setGpuOnlyOutput(nv12); }

ComposedFrame EngineFrameCompositor::Compose(const cv::Mat& camera, GPUTextureHandle* cameraTexture, bool keyed) {
  CompositeEngine::CompositeResult result = engine_.composite(camera, cameraTexture, keyed);
  ComposedKind kind = ComposedKind::Composed;
  // Any engine result kind other than CameraCopy or ReadbackPending is reported as Composed. A
  // ReadbackPending result tells the tick to collect the pixels later through DrainReadbacks
  // instead of reading this picture.
  switch (result.kind) {
    case CompositeEngine::CompositeResult::CameraCopy: kind = ComposedKind::CameraCopy; break;
    case CompositeEngine::CompositeResult::ReadbackPending: kind = ComposedKind::ReadbackPending; break;
    default: break;
  }
  return ComposedFrame{std::move(result.picture), kind};
}

void* EngineFrameCompositor::LastComposedTexture(int& width, int& height) const {
  return engine_.lastGpuResultNativeTexture(width, height);
}

// A null return makes the tick skip asynchronous readback handling, because it reserves, makes
// room and drains only when this pointer is non-null.
IFrameReadbacks* EngineFrameCompositor::Readbacks() {
  return engine_.gpuCompositor() != nullptr ? static_cast<IFrameReadbacks*>(this) : nullptr;
}

// These forwarders dereference gpuCompositor() without a check. They are reached through
// Readbacks(), which returns this object only when that pointer is non-null.
bool EngineFrameCompositor::AsyncReadback() const { return engine_.gpuCompositor()->asyncCpuReadback(); }

bool EngineFrameCompositor::CanReadBackNv12() const { return engine_.gpuCompositor()->canReadBackNv12(); }

int EngineFrameCompositor::ReadbacksInFlight() const { return engine_.gpuCompositor()->readbacksInFlight(); }

bool EngineFrameCompositor::SetNextReadbackMeta(const GPUReadbackMeta& meta) {
  return engine_.gpuCompositor()->setNextReadbackMeta(meta);
}

std::optional<GPUCompletedReadback> EngineFrameCompositor::TakeCompletedReadback() {
  return engine_.gpuCompositor()->takeCompletedReadback(false);
}

bool EngineFrameCompositor::WaitForReadback(std::chrono::steady_clock::time_point deadline) {
  return engine_.gpuCompositor()->waitForReadback(deadline);
}

}  // namespace pexon::frame
