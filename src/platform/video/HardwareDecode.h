#pragma once
// Hardware decoding of video files. The decoder "device" is a pool of NV12 pixel buffers; a
// decoder that picks its hardware format hands out frames that WrapHardwareFrame turns into
// pixel-buffer handles for the GPU compositor.
#include <optional>
#include <string>

#include "platform/video/MediaFrameTypes.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace pexon::video {

// Gives the decoder its device and the format callback. False (with a warning) when the device
// cannot be made. `sharedGpuDevice` is not used.
bool AttachHardwareDecoder(AVCodecContext* codec, void* sharedGpuDevice, const std::string& logId);

// Frees the decoder, then what AttachHardwareDecoder gave it: the decoder's frame threads call
// into the device until freeing the context has joined them.
void FreeHardwareDecoder(AVCodecContext** codec);

// The decoder's pixel-format choice callback.
AVPixelFormat PickHardwareFormat(AVCodecContext* codec, const AVPixelFormat* offered);

// True for a frame decoded in the hardware format the decoder chose.
bool IsHardwareFrame(const AVFrame* frame);

// The frame's picture as a pixel-buffer handle (kind 1), or none with a warning when no buffer
// can be had.
std::optional<HWFrameHandle> WrapHardwareFrame(const AVFrame* frame, const std::string& logId);

}  // namespace pexon::video
