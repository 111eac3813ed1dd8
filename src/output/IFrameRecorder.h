#pragma once
// The recorder as the frame loop sees it: composed frames are handed over either at once
// (a frame whose CPU pixels exist this tick) or later, through a place reserved before an
// asynchronous GPU readback and completed or cancelled when the readback arrives. Every frame
// carries the recording epoch it was made for; a frame of an older epoch is never written.
#include <cstdint>

#include <opencv2/core/mat.hpp>

#include "platform/gpu/GpuTypes.h"  // pexon::PixelOrder

class IFrameRecorder {
 public:
  // Why a recording stops; 0 is a stop the user asked for, reported as "requested"; 1 a part whose
  // file could not be written, reported as "write_failed".
  enum class StopReason : std::int32_t { Requested = 0, WriteFailed = 1 };

  virtual ~IFrameRecorder() = default;

  virtual bool isRecording() const = 0;
  // Returns at once; the file is finished on another thread.
  virtual void stopRecording(StopReason reason) = 0;
  // The epoch of the recording that takes frames now; 0 when none does.
  virtual std::uint64_t videoFrameEpoch() const = 0;
  // One frame whose pixels exist now, for the recording of `epoch`.
  virtual void processVideoFrame(const cv::Mat& frame, pexon::PixelOrder order, std::int64_t presentUs,
                                 std::uint64_t epoch) = 0;
  // Reserves a place for a frame that arrives later; returns its token, 0 when refused.
  virtual std::uint64_t reserveAsyncVideoFrame(std::uint64_t epoch) = 0;
  // Gives a reserved place back.
  virtual void cancelAsyncVideoFrame(std::uint64_t token) = 0;
  // Delivers the frame of a reserved place.
  virtual void completeAsyncVideoFrame(const cv::Mat& frame, pexon::PixelOrder order, std::int64_t presentUs,
                                       std::uint64_t token) = 0;
  // Gives up every reserved place whose frame has not arrived.
  virtual void abortPendingAsyncVideoFrames() = 0;
};
