#include "platform/video/HardwareDecode.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "logging/Log.h"
#include "platform/InstrumentedBuild.h"
#include "platform/gpu/soft/SoftGpu.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
}

namespace pexon::video {
namespace {

// FFmpeg decodes in software here; this much of the decoder's work happens on frame threads.
// Under the thread sanitizer the decoder works on the calling thread alone: FFmpeg hands frames
// between its frame threads through atomics the sanitizer cannot see, so every byte read of a
// decoded picture would count as a race in FFmpeg's code (which the suppressions drop) and the
// sanitizer's search through those reports slows each picture to seconds.
constexpr int kDecoderThreads = platform::kThreadSanitizer ? 1 : 2;
constexpr std::uint32_t kDeviceMagic = 0x50584856;  // "PXHV"

// The decoder's device: the chosen picture format and the pool its frames are copied into.
struct DecoderDevice {
  std::uint32_t magic = kDeviceMagic;
  std::atomic<int> chosenFormat{AV_PIX_FMT_NONE};

  std::mutex poolMutex;
  soft::Ref<soft::PixelBufferPool> pool;
  int poolWidth = 0, poolHeight = 0;
  std::uint32_t poolFormat = 0;
};

bool NoDeviceHook() {
  const char* v = std::getenv("PEXON_SOFT_VIDEO_NO_DEVICE");
  if (v == nullptr) return false;
  std::string s(v);
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s == "1" || s == "true" || s == "yes" || s == "on";
}

bool IsHardwareDecodable(AVCodecID id) {
  return id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC || id == AV_CODEC_ID_MPEG2VIDEO ||
         id == AV_CODEC_ID_MPEG4;
}

bool IsPlanar420(int format) {
  return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_NV12;
}

DecoderDevice* DeviceOf(const void* opaque) {
  auto* device = static_cast<DecoderDevice*>(const_cast<void*>(opaque));
  return device != nullptr && device->magic == kDeviceMagic ? device : nullptr;
}

// Marks every picture buffer of the chosen format as this device's, so the frames that come out
// of the decoder (on whichever frame thread) are known as hardware frames. Safe to call from the
// decoder's frame threads at once: it reads only the device's atomic format and the default
// allocator's own thread-safe pools.
int MarkingGetBuffer(AVCodecContext* codec, AVFrame* frame, int flags) {
  DecoderDevice* device = DeviceOf(codec->opaque);
  const int rc = avcodec_default_get_buffer2(codec, frame, flags);
  if (rc >= 0 && device != nullptr && frame->format == device->chosenFormat.load()) frame->opaque = device;
  return rc;
}

std::string ErrorText(int code) {
  char buf[64] = {0};
  av_strerror(code, buf, sizeof(buf));
  return buf;
}

// Copies a 4:2:0 picture into an NV12 buffer: the luma rows, then U and V interleaved.
void CopyToNv12(const AVFrame* frame, soft::PixelBuffer& out) {
  const int w = frame->width, h = frame->height;
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  uint8_t* yDst = out.BaseAddress(0);
  const size_t yStride = out.BytesPerRow(0);
  for (int y = 0; y < h; ++y) std::memcpy(yDst + y * yStride, frame->data[0] + y * frame->linesize[0], size_t(w));
  uint8_t* uvDst = out.BaseAddress(1);
  const size_t uvStride = out.BytesPerRow(1);
  if (frame->format == AV_PIX_FMT_NV12) {
    for (int y = 0; y < ch; ++y)
      std::memcpy(uvDst + y * uvStride, frame->data[1] + y * frame->linesize[1], size_t(cw) * 2);
    return;
  }
  for (int y = 0; y < ch; ++y) {
    const uint8_t* __restrict u = frame->data[1] + y * frame->linesize[1];
    const uint8_t* __restrict v = frame->data[2] + y * frame->linesize[2];
    uint8_t* __restrict row = uvDst + y * uvStride;
    for (int x = 0; x < cw; ++x) {
      row[2 * x] = u[x];
      row[2 * x + 1] = v[x];
    }
  }
}

}  // namespace

bool AttachHardwareDecoder(AVCodecContext* codec, void* /*sharedGpuDevice*/, const std::string& logId) {
  if (codec == nullptr) return false;
  if (NoDeviceHook()) {
    PEXON_WARN("video", "[{}] Failed to create {} device: {}", logId, "VideoToolbox", ErrorText(AVERROR(ENODEV)));
    return false;
  }
  auto* device = new DecoderDevice();
  codec->opaque = device;
  codec->get_format = PickHardwareFormat;
  codec->get_buffer2 = MarkingGetBuffer;
  codec->thread_count = kDecoderThreads;
  codec->thread_type = FF_THREAD_FRAME;
#if LIBAVCODEC_VERSION_MAJOR < 60
  // The allocator above is thread-safe; without saying so, libavcodec before 60 hands every
  // allocation of its frame threads to the calling thread and decodes about one frame at a time.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  codec->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
  PEXON_INFO("video", "[{}] HW accel enabled ({})", logId, "VideoToolbox");
  return true;
}

void FreeHardwareDecoder(AVCodecContext** codec) {
  if (codec == nullptr || *codec == nullptr) return;
  DecoderDevice* device = DeviceOf((*codec)->opaque);
  avcodec_free_context(codec);
  if (device != nullptr) {
    device->magic = 0;
    delete device;
  }
}

AVPixelFormat PickHardwareFormat(AVCodecContext* codec, const AVPixelFormat* offered) {
  DecoderDevice* device = codec != nullptr ? DeviceOf(codec->opaque) : nullptr;
  if (offered == nullptr) return AV_PIX_FMT_NONE;
  if (device != nullptr && IsHardwareDecodable(codec->codec_id)) {
    for (const AVPixelFormat* p = offered; *p != AV_PIX_FMT_NONE; ++p) {
      if (IsPlanar420(*p)) {
        device->chosenFormat.store(*p);
        return *p;
      }
    }
  }
  std::string list;
  for (const AVPixelFormat* p = offered; *p != AV_PIX_FMT_NONE; ++p) {
    if (!list.empty()) list += ", ";
    list += std::to_string(int(*p));
  }
  PEXON_WARN("video", "getHwFormat: HW pixel format not offered by decoder. Available: [{}]", list);
  if (device != nullptr) device->chosenFormat.store(AV_PIX_FMT_NONE);
  return offered[0];
}

bool IsHardwareFrame(const AVFrame* frame) {
  if (frame == nullptr) return false;
  const DecoderDevice* device = DeviceOf(frame->opaque);
  return device != nullptr && IsPlanar420(frame->format) && frame->format == device->chosenFormat.load();
}

std::optional<HWFrameHandle> WrapHardwareFrame(const AVFrame* frame, const std::string& logId) {
  DecoderDevice* device = frame != nullptr ? DeviceOf(frame->opaque) : nullptr;
  soft::Ref<soft::PixelBuffer> buffer;
  if (device != nullptr && frame->width > 0 && frame->height > 0 && IsPlanar420(frame->format)) {
    const bool fullRange = frame->format == AV_PIX_FMT_YUVJ420P || frame->color_range == AVCOL_RANGE_JPEG;
    const std::uint32_t fourcc = fullRange ? soft::kFourCC_420f : soft::kFourCC_420v;
    std::lock_guard lock(device->poolMutex);
    if (!device->pool || device->poolWidth != frame->width || device->poolHeight != frame->height ||
        device->poolFormat != fourcc) {
      // Frames still held by the cache or the GPU keep their buffers; the pool has no maximum so
      // the decoder never waits for them.
      device->pool = soft::PixelBufferPool::Create(frame->width, frame->height, fourcc, 0, false);
      device->poolWidth = frame->width, device->poolHeight = frame->height, device->poolFormat = fourcc;
    }
    if (device->pool) buffer = device->pool->CreatePixelBuffer();
  }
  if (!buffer) {
    PEXON_WARN("video", "[{}] Null CVPixelBuffer in HW frame, dropping", logId);
    return std::nullopt;
  }
  CopyToNv12(frame, *buffer);
  HWFrameHandle handle;
  handle.kind = HWFrameHandle::kPixelBuffer;
  handle.width = frame->width;
  handle.height = frame->height;
  // The shared pointer releases the buffer itself when it cannot be built, and rethrows.
  handle.pixelBuffer = std::shared_ptr<void>(buffer.detach(), [](void* p) { soft::Release(p); });
  return handle;
}

}  // namespace pexon::video
