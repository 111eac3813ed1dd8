#pragma once
// The engine's compositor as the frame loop sees it: the compositor engine, with the scene sync
// whose pending scenes it applies and the preloader it tells of each slide swapped in. The GPU
// compositor's asynchronous readbacks are the frame loop's readbacks.
#include "pipeline/IFrameCompositor.h"

class CompositeEngine;
class PreloadManager;
namespace pexon::sync {
class SceneSync;
}

namespace pexon::frame {

class EngineFrameCompositor final : public IFrameCompositor, private IFrameReadbacks {
 public:
  // None is owned; each outlives this. `preload` may be null.
  EngineFrameCompositor(CompositeEngine& engine, pexon::sync::SceneSync& scenes, PreloadManager* preload)
      : engine_(engine), scenes_(scenes), preload_(preload) {}

  bool ApplyPendingScene() override;
  std::string TemplateName() const override;
  void UpdateInk() override;
  void UpdateVideos() override;
  void UpdateCaptureSources() override;
  bool HasFiniteAnimations() const override;
  bool HasActiveAnimations() const override;
  std::uint64_t ContentGeneration() const override;
  ShownScene Shown() const override;
  void SetSceneSettled(bool settled) override;
  void SetCpuCopy(bool cpuCopy) override;
  void SetNv12Readback(bool nv12) override;
  ComposedFrame Compose(const cv::Mat& camera, GPUTextureHandle* cameraTexture, bool keyed) override;
  void* LastComposedTexture(int& width, int& height) const override;
  IFrameReadbacks* Readbacks() override;

 private:
  bool AsyncReadback() const override;
  bool CanReadBackNv12() const override;
  int ReadbacksInFlight() const override;
  bool SetNextReadbackMeta(const GPUReadbackMeta& meta) override;
  std::optional<GPUCompletedReadback> TakeCompletedReadback() override;
  bool WaitForReadback(std::chrono::steady_clock::time_point deadline) override;

  CompositeEngine& engine_;
  pexon::sync::SceneSync& scenes_;
  PreloadManager* preload_;
};

}  // namespace pexon::frame
