/*
 * Builds the Metal-backed engine GPU. The constructor probes for Metal, initializes the device
 * only when one was found, and reports the outcome. It throws GpuUnavailable when no usable device
 * results. Compositors are made on that device.
 */
#include "platform/gpu/macos/MetalEngineGpu.h"

#include "error/SentryInit.h"
#include "logging/Log.h"
#include "platform/gpu/macos/MetalCompositor.h"

std::unique_ptr<IGPUCompositor> MakeGpuCompositor(IGPUDevice& device) {
  return std::make_unique<MetalCompositor>(device);
}

std::unique_ptr<IGPUCompositor> MetalEngineGpu::MakeCompositor() { return MakeGpuCompositor(device_); }

MetalEngineGpu::MetalEngineGpu() {
  const MetalHardwareInfo info = MetalDetector::detect();
  PEXON_INFO("general", "  Hardware: {}", info.description);
  bool usable = false;
  if (info.hasMetal) usable = device_.initialize();
  ReportGPUContext("Metal", device_.gpuName(), "", usable);
  if (!usable) throw pexon::gpu::GpuUnavailable("no Metal device (" + info.description + ")");
}
