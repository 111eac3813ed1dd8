#pragma once
// Layer sources whose picture is made anew every frame: hardware-decoded video and the camera.
#include <memory>

#include "composite/sources/LayerSource.h"
#include "platform/video/MediaFrameTypes.h"

// Hardware video frames: the video layer machinery puts the frame to show into the slot on every
// tick; the texture is made from it every frame and released at the frame's end.
class HWVideoSource : public ILayerSource {
 public:
  HWVideoSource();
  TextureRegion Acquire(const LayerFrameContext& context, FrameTextures& frameTextures) override;

  const std::shared_ptr<pexon::video::HWFrameHandle>& slot() const { return slot_; }

 private:
  std::shared_ptr<pexon::video::HWFrameHandle> slot_;
};

// The live camera picture of the frame.
class WebcamSource : public ILayerSource {
 public:
  TextureRegion Acquire(const LayerFrameContext& context, FrameTextures& frameTextures) override;
};
