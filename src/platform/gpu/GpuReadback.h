#pragma once
// One finished readback of a composed frame, or one loss report.
#include <opencv2/core/mat.hpp>

#include "platform/gpu/GpuTypes.h"

struct GPUCompletedReadback {
  cv::Mat pixels;  // CV_8UC4, output size, continuous rows, order as meta.pixelOrder; empty in a loss report
  cv::Mat nv12;    // CV_8UC1, width x (3/2 height): luma rows then interleaved chroma rows; empty unless read back as NV12
  GPUReadbackMeta meta;
  pexon::gpu::ReadbackLoss loss = pexon::gpu::kReadbackDelivered;
};
