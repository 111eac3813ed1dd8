#pragma once
#include <memory>

#include "platform/gpu/GpuTypes.h"
#include "platform/gpu/IGPUDevice.h"

class ICameraBackend;
class IGPUCompositor;
class IChromaKeyBackend;
class IPreviewSurface;
namespace pexon::frame {
class ICameraCanvas;
}
namespace pexon::telemetry {
class CameraGpuFallbacks;
}

namespace pexon::gpu {

// The engine's opened GPU: owns the GPU device and makes the GPU parts of the engine.
class EngineGpu {
 public:
  virtual ~EngineGpu() = default;
  // The engine's GPU device, living as long as the engine GPU.
  virtual IGPUDevice& Device() = 0;
  virtual GpuDriver Driver() const = 0;
  // A new GPU compositor on the device, not yet initialised.
  virtual std::unique_ptr<IGPUCompositor> MakeCompositor() = 0;
  // The preview surface over the GPU's device.
  virtual std::unique_ptr<IPreviewSurface> MakePreviewSurface() = 0;
  // The camera canvas on this GPU; throws GpuUnavailable when it cannot open.
  virtual std::unique_ptr<pexon::frame::ICameraCanvas> MakeCameraCanvas() = 0;
  // The chroma keyer, initialised on the device; throws GpuUnavailable when it cannot start.
  virtual std::unique_ptr<IChromaKeyBackend> StartChromaKeyer() = 0;
  // Hands the camera's JPEG samples to the GPU decoder, reporting fallbacks there.
  virtual void DecodeCameraJpegsOn(ICameraBackend& camera,
                                   std::shared_ptr<pexon::telemetry::CameraGpuFallbacks> fallbacks) = 0;
};

// Opens the engine's GPU; throws GpuUnavailable when there is none.
std::unique_ptr<EngineGpu> OpenEngineGpu();

}  // namespace pexon::gpu
