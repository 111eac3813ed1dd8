#pragma once
// One streaming V4L2 node: a "camera-capture" thread dequeues each buffer, converts it into a
// pooled BGRA pixel buffer of ours, requeues it at once and hands the copy to the sink.
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "device/camera/MacCaptureSession.h"
#include "platform/gpu/soft/SoftGpu.h"
#include "platform/v4l2/V4L2.h"

namespace pexon::camera {

class V4L2Session : public MacCaptureSession {
 public:
  // `node` is streaming already; the thread reports `periodUs` to the sink before any sample,
  // and the constructor returns once it has.
  V4L2Session(std::unique_ptr<pexon::v4l2::Node> node, pexon::v4l2::ActiveFormat format,
              std::int64_t periodUs, MacCaptureSink& sink);
  ~V4L2Session() override;

 private:
  void run();

  std::unique_ptr<pexon::v4l2::Node> node;
  pexon::v4l2::ActiveFormat format;
  MacCaptureSink& sink;
  std::atomic<bool> stopping{false};
  std::thread thread;
};

// Converts one sample of the format into `out` (a BGRA pixel buffer from `pool`, remade when
// the size changes). False with the loss when the sample gives no picture.
class SampleConverter {
 public:
  SampleConverter();
  ~SampleConverter();
  SampleConverter(const SampleConverter&) = delete;
  SampleConverter& operator=(const SampleConverter&) = delete;

  bool Convert(const pexon::v4l2::ActiveFormat& format, const std::uint8_t* data, std::size_t size,
               pexon::soft::Ref<pexon::soft::PixelBuffer>& out, PictureLoss& loss);

 private:
  struct State;
  std::unique_ptr<State> state;
};

}  // namespace pexon::camera
