// Conversion of composed pictures into the camera's pixel buffers.
#include "output/vcam/CameraPixels.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <mutex>

#include "platform/vcam_host/VCamHost.h"

namespace host = pexon::vcam_host;
using pexon::soft::PixelBuffer;

namespace pexon::mac_vcam {

namespace {
constexpr std::uint32_t kBGRA = pexon::soft::kFourCC_BGRA;
constexpr std::uint32_t k420v = pexon::soft::kFourCC_420v;

// The process's BGRA/RGBA to video-range BT.709 NV12 conversion: made on first use; when that
// fails every later conversion fails too.
struct Conversion {
  std::mutex mutex;
  bool tried = false;
  bool usable = false;
  SwsContext* context = nullptr;
  int width = 0, height = 0;
  AVPixelFormat source = AV_PIX_FMT_NONE;
};
Conversion& TheConversion() {
  static Conversion conversion;
  return conversion;
}

bool SetUpContext(Conversion& c, int width, int height, AVPixelFormat source) {
  if (c.context && c.width == width && c.height == height && c.source == source) return true;
  SwsContext* next = sws_getCachedContext(c.context, width, height, source, width, height, AV_PIX_FMT_NV12,
                                          SWS_POINT, nullptr, nullptr, nullptr);
  if (next == nullptr) return false;
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  // Source full range (computer RGB), destination video range: luma 16..235, chroma 16..240.
  if (sws_setColorspaceDetails(next, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16) < 0) {
    sws_freeContext(next);
    c.context = nullptr;
    return false;
  }
  c.context = next;
  c.width = width, c.height = height, c.source = source;
  return true;
}

bool Fill420v(PixelBuffer* buffer, const std::uint8_t* pixels, pexon::PixelOrder order, std::size_t stride) {
  const int width = buffer->Width(), height = buffer->Height();
  if (width % 2 != 0 || height % 2 != 0) return false;
  if (!buffer->Lock()) return false;
  Conversion& c = TheConversion();
  bool ok = false;
  {
    std::lock_guard guard(c.mutex);
    const AVPixelFormat source = order == pexon::PixelOrder::Rgba ? AV_PIX_FMT_RGBA : AV_PIX_FMT_BGRA;
    if (!c.tried) {
      c.tried = true;
      c.usable = SetUpContext(c, width, height, source);
    }
    if (c.usable && SetUpContext(c, width, height, source)) {
      const std::uint8_t* src[4] = {pixels, nullptr, nullptr, nullptr};
      const int srcStride[4] = {int(stride), 0, 0, 0};
      std::uint8_t* dst[4] = {buffer->BaseAddress(0), buffer->BaseAddress(1), nullptr, nullptr};
      const int dstStride[4] = {int(buffer->BytesPerRow(0)), int(buffer->BytesPerRow(1)), 0, 0};
      ok = sws_scale(c.context, src, srcStride, 0, height, dst, dstStride) == height;
    }
  }
  buffer->Unlock();
  if (ok) {
    buffer->SetAttachment(host::kAttachmentYCbCrMatrix, host::kItuR709);
    buffer->SetAttachment(host::kAttachmentColorPrimaries, host::kItuR709);
    buffer->SetAttachment(host::kAttachmentTransferFunction, host::kItuR709);
  }
  return ok;
}

bool FillBgra(PixelBuffer* buffer, const std::uint8_t* pixels, pexon::PixelOrder order, std::size_t sourceStride) {
  if (!buffer->Lock()) return false;
  const std::size_t width = std::size_t(buffer->Width()), height = std::size_t(buffer->Height());
  const std::size_t row = width * 4, stride = buffer->BytesPerRow(0);
  std::uint8_t* base = buffer->BaseAddress(0);
  if (order == pexon::PixelOrder::Bgra) {
    if (stride == row && sourceStride == row) {
      std::memcpy(base, pixels, row * height);
    } else {
      for (std::size_t y = 0; y < height; ++y) std::memcpy(base + y * stride, pixels + y * sourceStride, row);
    }
  } else {
    for (std::size_t y = 0; y < height; ++y) {
      const std::uint8_t* s = pixels + y * sourceStride;
      std::uint8_t* d = base + y * stride;
      for (std::size_t x = 0; x < row; x += 4) {
        d[x] = s[x + 2];
        d[x + 1] = s[x + 1];
        d[x + 2] = s[x];
        d[x + 3] = s[x + 3];
      }
    }
  }
  buffer->Unlock();
  return true;
}
}  // namespace

bool CanFillCameraPixelBuffer(std::uint32_t pixelFormat, std::uint32_t width, std::uint32_t height) {
  if (pixelFormat == kBGRA) return true;
  if (pixelFormat == k420v) return width % 2 == 0 && height % 2 == 0;
  return false;
}

bool FillCameraPixelBuffer(PixelBuffer* buffer, const std::uint8_t* pixels, pexon::PixelOrder order, std::size_t stride) {
  if (buffer == nullptr || pixels == nullptr) return false;
  if (stride == 0) stride = std::size_t(buffer->Width()) * 4;
  if (buffer->PixelFormat() == kBGRA) return FillBgra(buffer, pixels, order, stride);
  if (buffer->PixelFormat() == k420v) return Fill420v(buffer, pixels, order, stride);
  return false;
}

}  // namespace pexon::mac_vcam
