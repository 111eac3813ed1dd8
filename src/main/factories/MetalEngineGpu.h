#pragma once
#include <memory>

#include "main/factories/EngineGpu.h"
#include "platform/gpu/MetalDevice.h"

// A new Metal compositor on a device whose native device and queue are Metal objects.
std::unique_ptr<IGPUCompositor> MakeGpuCompositor(IGPUDevice& device);

// The engine GPU on Metal: owns the device and makes the engine's GPU parts on it.
class MetalEngineGpu : public pexon::gpu::EngineGpu {
 public:
  // Probes and opens the device; throws GpuUnavailable when there is no usable one.
  MetalEngineGpu();
  IGPUDevice& Device() override { return device_; }
  pexon::gpu::GpuDriver Driver() const override { return {}; }
  std::unique_ptr<IGPUCompositor> MakeCompositor() override;
  std::unique_ptr<IPreviewSurface> MakePreviewSurface() override;
  std::unique_ptr<pexon::frame::ICameraCanvas> MakeCameraCanvas() override;
  std::unique_ptr<IChromaKeyBackend> StartChromaKeyer() override;
  // The Metal engine GPU offers no GPU decoding of camera JPEG samples.
  void DecodeCameraJpegsOn(ICameraBackend&, std::shared_ptr<pexon::telemetry::CameraGpuFallbacks>) override {}

 private:
  MetalDevice device_;
};
