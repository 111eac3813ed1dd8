#pragma once
// The card applications see while the engine is not feeding the camera: the logo
// "pexon-app-not-running.png" from the bundle folder, centred (shrunk to fit, never enlarged) on
// opaque black, converted once to '420v' BT.709; every tick wraps that one buffer in a new sample.
#include <cstdint>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "platform/vcam_host/VCamHost.h"

class PexonMacVCamPlaceholder {
 public:
  PexonMacVCamPlaceholder(int width, int height, std::string bundle);

  // A sample of the card presented at `time`, lasting 1/30 s; none when the card cannot be made.
  std::optional<pexon::vcam_host::SampleBuffer> sampleBuffer(const pexon::vcam_host::Time& time);

  int width() const { return width_; }
  int height() const { return height_; }

 private:
  struct Frame {
    pexon::soft::Ref<pexon::soft::PixelBuffer> image;
    pexon::vcam_host::FormatDescription format;
  };
  std::optional<Frame> makeFrame();
  void renderLogo(pexon::soft::PixelBuffer& buffer);
  std::optional<cv::Mat> loadLogo();
  pexon::soft::Ref<pexon::soft::PixelBuffer> convertTo420v(pexon::soft::PixelBuffer& bgra);

  const int width_;
  const int height_;
  const std::string bundle_;
  std::optional<Frame> frame_;
};
