#pragma once
// The virtual-camera writer as the frame loop, start-up and the commands see it: it is created
// for an output size, takes one composed frame per tick and reports who watches the camera and
// its last error.
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/gpu/GpuTypes.h"  // pexon::PixelOrder

// The result of writing one frame.
enum class VCamWrite : std::int32_t {
  Delivered = 0,    // enqueued into the sink while at least one application watches
  Unwatched = 1,    // nobody watches; the frame's fate is not counted
  Inactive = 2,     // no connected camera, or no size configured
  CameraBusy = 3,   // the sink queue was full, or a newer frame replaced this one
  WrongSize = 4,    // an NV12 fill refused the frame because its size differs
  WriteFailed = 5,  // making, filling or enqueuing the frame failed while watched
  Queued = 6,       // accepted for writing on another thread; see TakeWritten
};

class IVirtualCamWriter {
 public:
  // The final result of one frame written on another thread.
  struct Written {
    VCamWrite result = VCamWrite::Inactive;
    std::int64_t timestamp_us = 0;   // the value passed to the write
    std::int64_t written_at_us = 0;  // host clock
  };
  // Fills an NV12 destination of the given size; false refuses the frame.
  using Nv12Fill = std::function<bool(std::uint8_t* destination, std::uint32_t width,
                                      std::uint32_t height)>;

  virtual ~IVirtualCamWriter();

  virtual bool Create(std::uint32_t width, std::uint32_t height, std::int32_t fps) = 0;
  virtual VCamWrite WriteFrame(const std::uint8_t* pixels, pexon::PixelOrder order,
                               std::int64_t timestampUs) = 0;
  virtual bool TakesFrames() const = 0;
  virtual bool AcceptsNv12() const = 0;
  // By default: Inactive, without calling the fill function.
  virtual VCamWrite WriteNv12Frame(const Nv12Fill& fill, std::int64_t timestampUs);
  virtual std::vector<Written> TakeWritten() = 0;
  virtual void StopSending() = 0;
  virtual bool Resize(std::uint32_t width, std::uint32_t height, std::int32_t fps) = 0;
  virtual void MaybeReconnect() = 0;
  virtual void RefreshConsumersThrottled() = 0;
  virtual void Close() = 0;
  // The writer's "active" flag, read without a lock for status replies.
  virtual std::atomic<bool>& active_flag() = 0;
  // The applications that watch the virtual camera; an empty array by default.
  virtual nlohmann::json Consumers() const;
  virtual bool VCamInUse() const = 0;
  // {"code", "detail"} of the last sink or host error, or null.
  virtual nlohmann::json VCamError() const = 0;
};
