#pragma once
// The CPU stage of the camera JPEG chain: one MJPG sample decoded by libavcodec into planar YUV
// planes that the camera frame references (no copy). One packet and one frame are reused.
#include <cstdint>
#include <string>

#include "pixels/CameraJpegDecoder.h"

struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace pexon::video {

class MjpegDecoder : public IJpegDecoder {
 public:
  MjpegDecoder();
  ~MjpegDecoder() override;
  MjpegDecoder(const MjpegDecoder&) = delete;
  MjpegDecoder& operator=(const MjpegDecoder&) = delete;

  const std::string& Name() const override;
  std::string Details() const override;
  JpegDecodeResult Decode(const std::uint8_t* bytes, std::size_t size, CameraFrame& frame,
                          std::string& reason) override;

  bool IsOpen() const { return context != nullptr && packet != nullptr && picture != nullptr; }
  std::uint64_t Decoded() const { return decoded; }
  std::uint64_t Failed() const { return failed; }

 private:
  JpegDecodeResult Fail(std::string& reason, std::string text);

  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* picture = nullptr;
  std::uint64_t decoded = 0;
  std::uint64_t failed = 0;
  bool formatTold = false;
};

}  // namespace pexon::video
