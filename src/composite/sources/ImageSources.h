#pragma once
// Still pictures as layer sources: a picture uploaded once to the GPU compositor and reused, a
// single-picture source, and the tiles of a text overlay.
#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "composite/sources/LayerSource.h"

// One picture and its lazily uploaded texture. Movable (the moved-from object keeps its picture
// but loses its texture); not copyable. A texture is released through the compositor that made it.
class ImageTexture {
 public:
  explicit ImageTexture(cv::Mat picture);
  ~ImageTexture();
  ImageTexture(ImageTexture&& other) noexcept;
  ImageTexture& operator=(ImageTexture&& other) noexcept;
  ImageTexture(const ImageTexture&) = delete;
  ImageTexture& operator=(const ImageTexture&) = delete;

  // The picture's texture on `compositor`, uploaded on first use; a failed upload is retried on
  // the next call. Null texture without a compositor or a picture.
  TextureRegion Acquire(IGPUCompositor* compositor);
  void ReleaseTexture();

  const cv::Mat& picture() const { return picture_; }

 private:
  cv::Mat picture_;  // 8-bit BGRA
  IGPUCompositor* owner_ = nullptr;
  GPUTextureHandle texture_;
};

// A still picture; the picture is shared, not copied.
class ImageSource : public ILayerSource {
 public:
  explicit ImageSource(cv::Mat picture);
  TextureRegion Acquire(const LayerFrameContext& context, FrameTextures& frameTextures) override;

 private:
  ImageTexture image_;
};

// How the tiles of a text overlay follow each other: 0 side by side, anything else stacked.
enum class ScrollAxis : int32_t { Horizontal = 0, Vertical = 1 };

// A text overlay made of tiles along a scroll axis.
class TextTileSource : public ILayerSource {
 public:
  // Tiles longer than this along the axis are logged and kept.
  static constexpr int32_t kTextTileMaxPx = 8192;

  TextTileSource(const std::vector<cv::Mat>& tiles, ScrollAxis axis);
  // The first tile.
  TextureRegion Acquire(const LayerFrameContext& context, FrameTextures& frameTextures) override;
  // One region per tile in order; a tile whose upload failed has a null texture in its place.
  std::vector<TextureRegion> AcquireStrip(const LayerFrameContext& context, FrameTextures& frameTextures) override;

  // Each tile's length along the scroll axis.
  const std::vector<int32_t>& tileExtents() const { return extents_; }

 private:
  std::vector<ImageTexture> tiles_;
  std::vector<int32_t> extents_;
};
