#pragma once
// What the engine's virtual-camera writer and the camera extension share: the camera's fixed
// device UID and the conversion of 8-bit four-channel pictures into the camera's pixel buffers.
#include <cstddef>
#include <cstdint>

#include "platform/gpu/GpuTypes.h"
#include "platform/gpu/soft/SoftGpu.h"

namespace pexon::mac_vcam {

// The device UID of the camera extension's one device, on both sides of the camera host.
inline constexpr const char* kDeviceUid = "3D52AB0C-5234-4863-A6D9-693F0938BC05";

// Whether a sink of this pixel format can take frames of this size.
bool CanFillCameraPixelBuffer(std::uint32_t pixelFormat, std::uint32_t width, std::uint32_t height);
// Converts one frame of the buffer's size, 4 bytes per pixel and `stride` bytes per row (0: packed),
// into a 'BGRA' buffer or a video-range BT.709 '420v' buffer (with its BT.709 attachments).
bool FillCameraPixelBuffer(pexon::soft::PixelBuffer* buffer, const std::uint8_t* pixels, pexon::PixelOrder order,
                           std::size_t stride = 0);

}  // namespace pexon::mac_vcam
