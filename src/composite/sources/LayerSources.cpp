/*
 * Implements the layer sources declared in the headers: still pictures, text tiles, screen and
 * window captures, hardware-decoded video frames and the camera picture. ImageTexture is the
 * shared building block: ImageSource, TextTileSource and the CPU-picture path of
 * CaptureLayerSource keep one or more and ask it for a texture every frame, so an upload happens
 * only on first use, after a failure, or when the compositor changes. Textures that exist for a
 * single frame (GPU captures and hardware frames) are appended to the frame's FrameTextures deque,
 * and the returned region points into it; push_back on a deque leaves existing elements where they
 * are.
 */
#include <algorithm>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "composite/sources/CaptureLayerSource.h"
#include "composite/sources/ImageSources.h"
#include "composite/sources/LayerSource.h"
#include "composite/sources/LiveSources.h"
#include "device/CaptureSource.h"
#include "logging/Log.h"
#include "composite/gpu/IGPUCompositor.h"

// ---------------------------------------------------------------------------------------------
// Interface defaults

std::vector<TextureRegion> ILayerSource::AcquireStrip(const LayerFrameContext& context, FrameTextures& frameTextures) {
  // Single-texture sources give a one-element strip, so callers can treat every source as a strip.
  return {Acquire(context, frameTextures)};
}

std::shared_ptr<ILayerSource> ILayerSource::FrozenForCrossfade() const { return nullptr; }

// ---------------------------------------------------------------------------------------------
// ImageTexture

ImageTexture::ImageTexture(cv::Mat picture) : picture_(std::move(picture)) {}

// The texture goes back to the compositor that uploaded it, so a destroyed source does not leave
// its GPU texture behind.
ImageTexture::~ImageTexture() { ReleaseTexture(); }

// picture_ is copied, and a cv::Mat copy shares its pixels, so the moved-from object keeps its
// picture; owner_ and texture_ are taken, so only one object ever releases the texture.
ImageTexture::ImageTexture(ImageTexture&& other) noexcept
    : picture_(other.picture_), owner_(std::exchange(other.owner_, nullptr)),
      texture_(std::exchange(other.texture_, GPUTextureHandle{})) {}

ImageTexture& ImageTexture::operator=(ImageTexture&& other) noexcept {
  if (this != &other) {
    // The old texture is released first, since overwriting texture_ would drop the handle without
    // freeing it.
    ReleaseTexture();
    picture_ = other.picture_;
    owner_ = std::exchange(other.owner_, nullptr);
    texture_ = std::exchange(other.texture_, GPUTextureHandle{});
  }
  return *this;
}

void ImageTexture::ReleaseTexture() {
  // Clearing both fields afterwards makes a second call, such as the destructor after a move, do
  // nothing.
  if (owner_ && texture_.native) owner_->releaseTexture(texture_);
  owner_ = nullptr;
  texture_ = GPUTextureHandle{};
}

TextureRegion ImageTexture::Acquire(IGPUCompositor* compositor) {
  if (!compositor || picture_.empty()) return {};
  if (texture_.native) {
    if (owner_ == compositor) return TextureRegion{&texture_};
    // A texture made by a different compositor is released and uploaded again on the one asked
    // for.
    ReleaseTexture();
  }
  GPUTextureHandle uploaded = compositor->uploadTexture(picture_);
  // texture_ stays empty on failure, so the next call uploads again and warns again.
  if (!uploaded.native) {
    PEXON_WARN("composite", "Image texture upload failed ({}x{})", picture_.cols, picture_.rows);
    return {};
  }
  texture_ = uploaded;
  owner_ = compositor;
  return TextureRegion{&texture_};
}

// ---------------------------------------------------------------------------------------------
// ImageSource and TextTileSource

ImageSource::ImageSource(cv::Mat picture) : image_(std::move(picture)) {}

TextureRegion ImageSource::Acquire(const LayerFrameContext& context, FrameTextures&) {
  return image_.Acquire(context.compositor);
}

TextTileSource::TextTileSource(const std::vector<cv::Mat>& tiles, ScrollAxis axis) {
  tiles_.reserve(tiles.size());
  extents_.reserve(tiles.size());
  for (const cv::Mat& tile : tiles) {
    // Width for Horizontal, height for any other axis, matching the tiles being stacked.
    const int32_t extent = axis == ScrollAxis::Horizontal ? tile.cols : tile.rows;
    extents_.push_back(extent);
    if (extent > kTextTileMaxPx) {
      PEXON_WARN("composite", "TextTileSource: tile scroll-axis {} exceeds cap {}", extent, kTextTileMaxPx);
    }
    tiles_.emplace_back(tile);
  }
}

TextureRegion TextTileSource::Acquire(const LayerFrameContext& context, FrameTextures&) {
  if (!context.compositor || tiles_.empty()) return {};
  return tiles_.front().Acquire(context.compositor);
}

std::vector<TextureRegion> TextTileSource::AcquireStrip(const LayerFrameContext& context, FrameTextures&) {
  std::vector<TextureRegion> strip;
  if (!context.compositor) return strip;
  strip.reserve(tiles_.size());
  // A failed tile keeps its place as a null region, so strip indices still line up with
  // tileExtents().
  for (ImageTexture& tile : tiles_) strip.push_back(tile.Acquire(context.compositor));
  return strip;
}

// ---------------------------------------------------------------------------------------------
// CaptureLayerSource

namespace {

constexpr int kStateCapturing = static_cast<int>(CaptureState::kCapturing);
// A stopped capture counts as failed and shows the placeholder card.
constexpr int kStateFailed = static_cast<int>(CaptureState::kStopped);
constexpr int kCpuPictures = static_cast<int>(CapturePictureMemory::kCpuPictures);

float Clamp01(float v) { return std::min(std::max(v, 0.f), 1.f); }

}  // namespace

cv::Mat CaptureLayerSource::PlaceholderCard(int width, int height) {
  // A request for 0 x 0 still gives a 320 x 180 card.
  const int w = std::max(width, 320);
  const int h = std::max(height, 180);
  cv::Mat card(h, w, CV_8UC4, cv::Scalar(30, 30, 30, 255));
  const int font = cv::FONT_HERSHEY_SIMPLEX;

  const std::string title = "SOURCE UNAVAILABLE";
  // The title scale grows with width: 1.28 at 1920 wide, and the 0.7 floor below 1050 wide.
  const double titleScale = std::max(w / 1500.0, 0.7);
  int baseline = 0;
  const cv::Size titleSize = cv::getTextSize(title, font, titleScale, 2, &baseline);
  cv::putText(card, title, cv::Point((w - titleSize.width) / 2, h / 2), font, titleScale,
              cv::Scalar(235, 235, 235, 255), 2, cv::LINE_AA);

  const std::string hint = "Choose another screen or window";
  const double hintScale = std::max(w / 2400.0, 0.45);
  const cv::Size hintSize = cv::getTextSize(hint, font, hintScale, 1, &baseline);
  // The hint sits below the title's baseline: the title's height plus a 24-pixel gap.
  cv::putText(card, hint, cv::Point((w - hintSize.width) / 2, h / 2 + titleSize.height + 24), font, hintScale,
              cv::Scalar(170, 170, 170, 255), 1, cv::LINE_AA);
  return card;
}

CaptureLayerSource::CaptureLayerSource(const CaptureMap* captures, std::string key, int width, int height)
    : captures_(captures), key_(std::move(key)), placeholder_(PlaceholderCard(width, height)) {}

TextureRegion CaptureLayerSource::Acquire(const LayerFrameContext& context, FrameTextures& frameTextures) {
  if (!captures_ || !context.compositor) return {};
  const auto it = captures_->find(key_);
  std::shared_ptr<ICaptureSource> capture = it == captures_->end() ? nullptr : it->second.lock();
  if (!capture) return placeholder_.Acquire(context, frameTextures);
  const int state = capture->state();
  if (state == kStateFailed) return placeholder_.Acquire(context, frameTextures);
  const uint64_t seq = capture->frameSeq();
  // A capture that is not yet capturing, or has no frame yet, draws nothing instead of the card.
  if (state != kStateCapturing || seq == 0) return {};

  TextureRegion region;
  if (capture->pictureMemory() == kCpuPictures) {
    // A CPU frame is taken and uploaded again only when the sequence number changes; the move
    // assignment releases the previous frame's texture.
    if (seq != lastFrameSeq_) {
      lastFrame_ = ImageTexture(capture->getLatestFrame());
      lastFrameSeq_ = seq;
    }
    region = lastFrame_.Acquire(context.compositor);
  } else {
    // The wrapped texture lives only for this frame, in the frame's store.
    const GPUTextureHandle wrapped = context.compositor->wrapCaptureTexture(capture.get());
    if (wrapped.native) {
      frameTextures.push_back(wrapped);
      region.texture = &frameTextures.back();
    }
  }
  if (!region.texture) return {};

  const ContentViewport viewport = capture->contentViewport();
  const GPUTextureHandle& texture = *region.texture;
  // Without a usable viewport or texture size, the whole texture is shown.
  if (viewport.width <= 0.f || viewport.height <= 0.f || texture.width < 1 || texture.height < 1) {
    region.left = region.top = 0.f;
    region.right = region.bottom = 1.f;
    return region;
  }
  const float tw = static_cast<float>(texture.width);
  const float th = static_cast<float>(texture.height);
  // Example: with viewport x 100 and width 1720 on a 1920-wide texture, left is 0.052 and right is
  // 0.948; clamping trims a viewport that overhangs the texture.
  region.left = Clamp01(viewport.x / tw);
  region.top = Clamp01(viewport.y / th);
  region.right = Clamp01((viewport.x + viewport.width) / tw);
  region.bottom = Clamp01((viewport.y + viewport.height) / th);
  return region;
}

// The frozen copy is an ImageSource that owns the picture, so it no longer depends on the capture
// map.
std::shared_ptr<ILayerSource> CaptureLayerSource::FrozenForCrossfade() const {
  if (!captures_ || key_.empty()) return nullptr;
  const auto it = captures_->find(key_);
  if (it == captures_->end()) return nullptr;
  const std::shared_ptr<ICaptureSource> capture = it->second.lock();
  if (!capture || capture->state() != kStateCapturing) return nullptr;
  cv::Mat picture = capture->getLatestFrame();
  if (picture.empty()) return nullptr;
  return std::make_shared<ImageSource>(std::move(picture));
}

// ---------------------------------------------------------------------------------------------
// HWVideoSource and WebcamSource

HWVideoSource::HWVideoSource() : slot_(std::make_shared<pexon::video::HWFrameHandle>()) {}

TextureRegion HWVideoSource::Acquire(const LayerFrameContext& context, FrameTextures& frameTextures) {
  const pexon::video::HWFrameHandle& frame = *slot_;
  // Only a pixel-buffer frame with a size and a buffer can be turned into a texture.
  const bool holdsFrame = frame.kind == pexon::video::HWFrameHandle::kPixelBuffer && frame.width > 0 &&
                          frame.height > 0 && frame.pixelBuffer != nullptr;
  if (!context.compositor || !holdsFrame) return {};
  const GPUTextureHandle texture = context.compositor->createTextureFromHWFrame(frame);
  if (!texture.native) return {};
  frameTextures.push_back(texture);
  return TextureRegion{&frameTextures.back()};
}

TextureRegion WebcamSource::Acquire(const LayerFrameContext& context, FrameTextures&) {
  // The camera texture is borrowed from the context, not added to the frame's store.
  if (!context.cameraTexture || !context.cameraTexture->native) return {};
  return TextureRegion{context.cameraTexture};
}
