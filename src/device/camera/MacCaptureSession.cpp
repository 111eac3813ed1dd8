/*
 * Turns listed devices into camera records, and wraps a captured BGRA pixel buffer as a camera
 * frame without copying: the buffer is leased (locked and retained) and viewed in place.
 */
#include "device/camera/MacCaptureSession.h"

#include "platform/gpu/soft/SoftGpu.h"

namespace pexon::camera {

std::vector<CameraInfo> ToCameraInfoList(const std::vector<MacCameraDevice>& devices) {
  std::vector<CameraInfo> out;
  out.reserve(devices.size());
  for (const auto& d : devices) {
    out.push_back(CameraInfo{d.index, d.name, d.unique_id, d.transport, d.suspended});
  }
  return out;
}

std::shared_ptr<void> LeasePixelBufferReadOnly(CapturePixelBuffer* buffer) {
  // Each lease holds one lock and one retain, and the deleter undoes both when the last copy goes.
  if (buffer == nullptr || buffer->BaseAddress(0) == nullptr || !buffer->Lock()) return nullptr;
  buffer->Retain();
  return std::shared_ptr<void>(buffer, [](void* p) {
    auto* b = static_cast<CapturePixelBuffer*>(p);
    b->Unlock();
    b->Release();
  });
}

cv::Mat BgraViewOfLeasedBuffer(const std::shared_ptr<void>& lease) {
  if (!lease) return {};
  auto* b = static_cast<CapturePixelBuffer*>(lease.get());
  const int w = b->Width();
  const int h = b->Height();
  uint8_t* base = b->BaseAddress(0);
  const size_t step = b->BytesPerRow(0);
  // Each row must hold four bytes per pixel, so a width of 640 needs a row step of at least 2560.
  if (w <= 0 || h <= 0 || base == nullptr || step < static_cast<size_t>(w) * 4) return {};
  return cv::Mat(h, w, CV_8UC4, base, step);
}

bool WrapPixelBufferAsCameraFrame(CapturePixelBuffer* buffer, CameraFrame& frame) {
  frame.reset();
  if (buffer == nullptr || buffer->PixelFormat() != pexon::soft::kFourCC_BGRA) return false;
  auto lease = LeasePixelBufferReadOnly(buffer);
  cv::Mat view = BgraViewOfLeasedBuffer(lease);
  if (view.empty()) return false;
  frame.picture = view;
  // The lease stored in the frame keeps the viewed pixels locked for as long as the frame holds
  // it.
  frame.nativeBuffer = std::move(lease);
  return true;
}

}  // namespace pexon::camera
