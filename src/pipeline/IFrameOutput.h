#pragma once
// An output of the frame loop (the preview, the recorder, the virtual camera). Every composed
// frame reaches every output by one path: the tick's own frame right after its composite, and the
// asynchronous readback of an earlier composite when it arrives (or its loss report), each as one
// OutputFrame handed to Take. Before an asynchronous composite each output marks in the readback
// record what it will take of the readback.
#include <cstdint>

#include <opencv2/core/mat.hpp>

#include "platform/gpu/GpuReadback.h"
#include "platform/gpu/GpuTypes.h"

namespace pexon::frame {

// What this tick's frame is for, decided before it is composed.
struct OutputPlan {
  std::uint64_t epoch = 0;  // the recording that takes frames; 0 when none does
  bool vcamTakes = false;   // the virtual camera takes frames
  bool nv12 = false;        // it takes them as the compositor's NV12 readback
};

// One composed frame on its way out.
struct OutputFrame {
  std::int64_t presentUs = 0;
  pexon::PixelOrder order = pexon::PixelOrder::Bgra;
  // The CPU picture. This tick's frame: the composite's picture, current only when `pixelsNow`.
  // A readback: its pixels, empty in a loss report.
  const cv::Mat* picture = nullptr;
  bool pixelsNow = false;

  // A readback: its record, NV12 pixels and loss; null for this tick's frame.
  const GPUCompletedReadback* readback = nullptr;

  // This tick's frame: what it was composed for, whether it was composed (not a camera copy), and
  // the GPU picture that shows it (null when none).
  OutputPlan plan;
  bool composed = false;
  void* texture = nullptr;
  int textureWidth = 0;
  int textureHeight = 0;
};

class IFrameOutput {
 public:
  virtual ~IFrameOutput() = default;

  // Before an asynchronous composite: marks in `meta` what this output takes of its readback.
  virtual void Reserve(const OutputPlan& plan, GPUReadbackMeta& meta) {
    (void)plan;
    (void)meta;
  }
  // The readback record `meta` went out with no readback to come back: what was reserved for it
  // is given back.
  virtual void Release(const GPUReadbackMeta& meta) { (void)meta; }
  // Takes what is for this output of one frame.
  virtual void Take(const OutputFrame& frame) = 0;
  // A tick that composed nothing.
  virtual void Idle() {}
};

}  // namespace pexon::frame
