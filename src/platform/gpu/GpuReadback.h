#pragma once
// One finished readback of a composed frame, or one loss report.
#include <deque>
#include <optional>

#include <opencv2/core/mat.hpp>

#include "platform/gpu/GpuTypes.h"

struct GPUCompletedReadback {
  cv::Mat pixels;  // CV_8UC4, output size, continuous rows, order as meta.pixelOrder; empty in a loss report
  cv::Mat nv12;    // CV_8UC1, width x (3/2 height): luma rows then interleaved chroma rows; empty unless read back as NV12
  GPUReadbackMeta meta;
  pexon::gpu::ReadbackLoss loss = pexon::gpu::kReadbackDelivered;
};

namespace pexon::gpu {

// Readbacks in flight at most: the ring of readback slots of the GPU compositor.
inline constexpr int kReadbackRingDepth = 3;

// Loss reports waiting for the frame loop, oldest first; no size limit.
class LostReadbacks {
 public:
  void Lose(const GPUReadbackMeta& meta, ReadbackLoss loss) {
    GPUCompletedReadback report;
    report.meta = meta;
    report.loss = loss;
    queue_.push_back(std::move(report));
  }
  std::optional<GPUCompletedReadback> Take() {
    if (queue_.empty()) return std::nullopt;
    GPUCompletedReadback report = std::move(queue_.front());
    queue_.pop_front();
    return report;
  }
  bool Empty() const { return queue_.empty(); }

 private:
  std::deque<GPUCompletedReadback> queue_;
};

}  // namespace pexon::gpu
