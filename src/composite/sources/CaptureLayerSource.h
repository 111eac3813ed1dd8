#pragma once
// A screen or window capture as a layer source. The source never owns its capture: it looks the
// capture up on every frame in the compositor's map of capture sources by layer, so a capture that
// is replaced, evicted or dies shows the placeholder card from the next frame on.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "composite/sources/ImageSources.h"

class ICaptureSource;

class CaptureLayerSource : public ILayerSource {
 public:
  using CaptureMap = std::map<std::string, std::weak_ptr<ICaptureSource>>;

  // `captures` must outlive the source; it is read under the compositor's lock that the caller
  // holds. The placeholder card is at least 320 x 180.
  CaptureLayerSource(const CaptureMap* captures, std::string key, int width, int height);

  TextureRegion Acquire(const LayerFrameContext& context, FrameTextures& frameTextures) override;
  // A still picture of the live capture's newest frame; empty when it is not capturing.
  std::shared_ptr<ILayerSource> FrozenForCrossfade() const override;

  // The card shown while the capture is failed or missing.
  static cv::Mat PlaceholderCard(int width, int height);

 private:
  const CaptureMap* captures_;
  std::string key_;
  ImageSource placeholder_;
  ImageTexture lastFrame_{cv::Mat()};
  uint64_t lastFrameSeq_ = 0;
};
