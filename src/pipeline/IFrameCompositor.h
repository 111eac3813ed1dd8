#pragma once
// The compositor as the frame loop sees it: the per-tick updates of the shown scene and its
// layers, the composite of one frame around the camera picture, and the asynchronous CPU
// readbacks of composed frames. Start-up joins it to the engine's compositor; tests fake it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <opencv2/core/mat.hpp>

#include "platform/gpu/GpuReadback.h"
#include "platform/gpu/GpuTypes.h"

namespace pexon::frame {

// What a composed frame's picture is.
enum class ComposedKind : std::int32_t {
  CameraCopy = 0,       // a BGRA copy of the camera picture: nothing was composed
  Composed = 1,         // composed; the CPU picture is current when a CPU copy was asked for
  ReadbackPending = 2,  // composed on the GPU; its CPU picture arrives later as a readback
};

// A composed frame: the output picture and what it is.
struct ComposedFrame {
  cv::Mat picture;
  ComposedKind kind = ComposedKind::CameraCopy;
};

// The scene the compositor shows as it applied it.
struct ShownScene {
  std::string presentationId;
  std::string sceneId;
  std::uint64_t renderRevision = 0;
  std::uint64_t sceneEpoch = 1;
};

// The compositor's asynchronous CPU readbacks of composed frames. Frame-loop thread only.
class IFrameReadbacks {
 public:
  virtual ~IFrameReadbacks() = default;

  // Composed frames reach the CPU as asynchronous readbacks.
  virtual bool AsyncReadback() const = 0;
  // A readback can be taken as NV12.
  virtual bool CanReadBackNv12() const = 0;
  // Readbacks composed and not yet taken, finished or not.
  virtual int ReadbacksInFlight() const = 0;
  // The record the next composite's readback carries; false when it was refused.
  virtual bool SetNextReadbackMeta(const GPUReadbackMeta& meta) = 0;
  // A finished readback or loss report, oldest first; nothing when none waits.
  virtual std::optional<GPUCompletedReadback> TakeCompletedReadback() = 0;
  // Waits until a readback can be taken; false when none finished by `deadline`.
  virtual bool WaitForReadback(std::chrono::steady_clock::time_point deadline) = 0;
};

class IFrameCompositor {
 public:
  virtual ~IFrameCompositor() = default;

  // Applies the newest pending scene; true when one was applied.
  virtual bool ApplyPendingScene() = 0;
  // The name of the current scene's cached template.
  virtual std::string TemplateName() const = 0;
  // Advances the ink layer for this frame.
  virtual void UpdateInk() = 0;
  // Brings the video layers up to date.
  virtual void UpdateVideos() = 0;
  // Brings the capture layers up to date.
  virtual void UpdateCaptureSources() = 0;
  // A fade, transition or other ending animation runs.
  virtual bool HasFiniteAnimations() const = 0;
  // Any animation needs new frames.
  virtual bool HasActiveAnimations() const = 0;
  // Changes whenever anything the composite draws changes.
  virtual std::uint64_t ContentGeneration() const = 0;
  virtual ShownScene Shown() const = 0;
  // Whether the shown scene has settled (nothing left to load or animate).
  virtual void SetSceneSettled(bool settled) = 0;
  // This frame is composed with a CPU copy.
  virtual void SetCpuCopy(bool cpuCopy) = 0;
  // This frame is read back as NV12.
  virtual void SetNv12Readback(bool nv12) = 0;
  // Composes the frame around the camera picture: the CPU picture, the same picture on the GPU
  // (null when there is none) and whether it was keyed. Throws pexon::gpu::CompositorFailed or
  // pexon::gpu::GpuStalled.
  virtual ComposedFrame Compose(const cv::Mat& camera, GPUTextureHandle* cameraTexture, bool keyed) = 0;
  // The native texture of the last GPU composite and its size; null when there is none.
  virtual void* LastComposedTexture(int& width, int& height) const = 0;
  // The asynchronous readbacks; null when the compositor composes on the CPU only.
  virtual IFrameReadbacks* Readbacks() = 0;
};

}  // namespace pexon::frame
