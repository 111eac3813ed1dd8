/*
 * Builds the Metal engine GPU and its parts. The constructor probes the hardware, opens the owned
 * device and reports the GPU context, then throws GpuUnavailable if no device is usable. Each
 * maker builds one part on that same device, and a camera canvas or chroma keyer that fails to
 * open becomes GpuUnavailable too.
 */
#include "main/factories/MetalEngineGpu.h"

#include "error/SentryInit.h"
#include "logging/Log.h"
#include "composite/gpu/MetalCompositor.h"

std::unique_ptr<IGPUCompositor> MakeGpuCompositor(IGPUDevice& device) {
  return std::make_unique<MetalCompositor>(device);
}

std::unique_ptr<IGPUCompositor> MetalEngineGpu::MakeCompositor() { return MakeGpuCompositor(device_); }
#include "pipeline/gpu/MetalCameraCanvas.h"
#include "chroma/gpu/MetalChromaKeyProcessor.h"
#include "output/preview/PreviewSurfaceMac.h"

MetalEngineGpu::MetalEngineGpu() {
  const MetalHardwareInfo info = MetalDetector::detect();
  PEXON_INFO("general", "  Hardware: {}", info.description);
  bool usable = false;
  // The device is initialised only when the probe finds Metal; otherwise usable stays false.
  if (info.hasMetal) usable = device_.initialize();
  // Reported before the throw below, so an unusable GPU is reported too.
  ReportGPUContext("Metal", device_.gpuName(), "", usable);
  if (!usable) throw pexon::gpu::GpuUnavailable("no Metal device (" + info.description + ")");
}

std::unique_ptr<IPreviewSurface> MetalEngineGpu::MakePreviewSurface() {
  return std::make_unique<PreviewSurfaceMac>(device_);
}

std::unique_ptr<pexon::frame::ICameraCanvas> MetalEngineGpu::MakeCameraCanvas() {
  std::string reason;
  std::unique_ptr<MetalCameraCanvas> canvas = MetalCameraCanvas::Create(device_, reason);
  if (!canvas) throw pexon::gpu::GpuUnavailable("the Metal camera canvas did not open: " + reason);
  return canvas;
}

std::unique_ptr<IChromaKeyBackend> MetalEngineGpu::StartChromaKeyer() {
  auto keyer = std::make_unique<MetalChromaKeyProcessor>();
  if (!keyer->initialize(&device_)) {
    throw pexon::gpu::GpuUnavailable("the Metal chroma keyer did not start (see the log above)");
  }
  return keyer;
}
