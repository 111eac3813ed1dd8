// Frame composition: whether a frame needs composing at all, the per-layer GPU inputs with fit,
// crop, mirror and circle clip, lower-third bar motions, marquee strips, the crossfade from the
// outgoing scene, the GPU draw and its failures.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "composite/CompositeEngine.h"
#include "composite/CompositeInk.h"
#include "composite/CountdownText.h"
#include "composite/Marquee.h"
#include "composite/VideoReveal.h"
#include "composite/sources/LayerSource.h"
#include "composite/sources/LiveSources.h"
#include "logging/Log.h"
#include "spans/Spans.h"
#include "platform/gpu/GpuTypes.h"
#include "composite/gpu/IGPUCompositor.h"

namespace {

constexpr size_t kInputReserve = 16;

enum Fit : int32_t { kContain = 0, kCover = 1, kFill = 2 };

// Releases every texture of the frame through the compositor, whatever happens.
class FrameTextureRelease {
 public:
  FrameTextureRelease(IGPUCompositor& compositor, FrameTextures& current, FrameTextures& outgoing,
                      GPUTextureHandle& camera)
      : compositor_(compositor), current_(current), outgoing_(outgoing), camera_(camera) {}
  ~FrameTextureRelease() {
    for (GPUTextureHandle& texture : current_) compositor_.releaseTexture(texture);
    for (GPUTextureHandle& texture : outgoing_) compositor_.releaseTexture(texture);
    compositor_.releaseTexture(camera_);
  }
  FrameTextureRelease(const FrameTextureRelease&) = delete;
  FrameTextureRelease& operator=(const FrameTextureRelease&) = delete;

 private:
  IGPUCompositor& compositor_;
  FrameTextures& current_;
  FrameTextures& outgoing_;
  GPUTextureHandle& camera_;
};

// The input that draws `region` of a layer's texture into the layer's rectangle by its fit.
GPULayerInput FittedInput(const AssetLayer& layer, const TextureRegion& region) {
  // FittedInput works in normalized source coordinates: the region's left, top, right and bottom
  // are fractions of the texture, and cw and ch turn them into the content size in texture pixels.
  // Cover crops those fractions, and mirror swaps them.
  const GPUTextureHandle& texture = *region.texture;
  float left = region.left, top = region.top, right = region.right, bottom = region.bottom;
  const int cw = int(std::lroundf(texture.width * (right - left)));
  const int ch = int(std::lroundf(texture.height * (bottom - top)));
  const int x = layer.x, y = layer.y, w = layer.width, h = layer.height;

  GPULayerInput in;
  in.texture = region.texture;
  // With an empty layer rectangle or empty content, nothing can be fitted. The content is drawn at
  // its own pixel size, with the origin pulled back to zero or more.
  if (w < 1 || h < 1 || cw < 1 || ch < 1) {
    in.x = std::max(x, 0), in.y = std::max(y, 0), in.width = cw, in.height = ch;
  } else if (layer.fit == kCover) {
    // Cover scales the content until it fills the rectangle, then trims the source evenly on the
    // overflowing axis. Example: 1920x1080 content in a 400x400 rectangle gives coverW =
    // ceil(1.778 * 400) = 712. About 21.9% of the source width is trimmed from each side.
    const double aspect = double(cw) / ch;
    int coverW = w, coverH = h;
    if (aspect > double(w) / h) {
      coverW = int(std::ceil(aspect * h));
    } else {
      coverH = int(std::ceil(w / aspect));
    }
    coverW = std::max(coverW, 1), coverH = std::max(coverH, 1);
    const float insetX = (1.f - std::min(1.f, float(w) / coverW)) * 0.5f * (right - left);
    const float insetY = (1.f - std::min(1.f, float(h) / coverH)) * 0.5f * (bottom - top);
    left += insetX, right -= insetX, top += insetY, bottom -= insetY;
    in.x = x, in.y = y, in.width = w, in.height = h;
  } else if (layer.fit == kFill) {
    in.x = x, in.y = y, in.width = w, in.height = h;
  } else {
    // Contain, which is also the branch for any fit value other than cover or fill, shrinks the
    // rectangle on one axis and centres it. Example: 1000x500 content in 400x400 gives fittedH =
    // 200 and a y offset of (400 - 200) / 2 = 100.
    const double aspect = double(cw) / ch;
    int fittedW = w, fittedH = h;
    if (aspect > double(w) / h) {
      fittedH = int(std::trunc(w / aspect));
    } else {
      fittedW = int(std::trunc(aspect * h));
    }
    fittedW = std::max(fittedW, 1), fittedH = std::max(fittedH, 1);
    in.x = x + (w - fittedW) / 2, in.y = y + (h - fittedH) / 2, in.width = fittedW, in.height = fittedH;
  }
  in.srcLeft = left, in.srcTop = top, in.srcRight = right, in.srcBottom = bottom;
  // The radius is half the smaller side of the final drawn rectangle, so a square layer is clipped
  // to a full circle.
  if (layer.circleClip) in.cornerRadius = std::min(in.width, in.height) * 0.5f;
  // Mirroring swaps the source edges after the cover crop, so the crop stays symmetric and the
  // picture flips horizontally.
  if (layer.mirror) std::swap(in.srcLeft, in.srcRight);
  return in;
}

// The size of the shown part of a texture, in texture pixels.
cv::Size ContentSize(const TextureRegion& region) {
  // This uses the same rounding as cw and ch in FittedInput, so countdown scaling matches the
  // content size that the fit used.
  return cv::Size(int(std::lroundf(region.texture->width * (region.right - region.left))),
                  int(std::lroundf(region.texture->height * (region.bottom - region.top))));
}

// A layer counts as a countdown only with an atlas, positive cell sizes and a non-empty glyph
// list. Any other layer draws no text.
bool IsCountdown(const AssetLayer& layer) {
  return layer.glyphAtlas && layer.glyphCellWidth > 0 && layer.glyphCellHeight > 0 && !layer.glyphs.empty();
}

// The remaining time of a countdown layer, spelt with glyphs from the layer's atlas (one cell per
// glyph, side by side) centred in the layer's value box, over the layer's drawn picture.
void AppendCountdown(const AssetLayer& layer, const GPULayerInput& drawn, cv::Size content,
                     const LayerFrameContext& context, std::vector<GPULayerInput>& inputs,
                     FrameTextures& frameTextures, long long nowMs) {
  // The atlas is acquired into frameTextures, so it is released with the rest of the frame.
  const TextureRegion atlas = layer.glyphAtlas->Acquire(context, frameTextures);
  if (!atlas.texture || !atlas.texture->native) return;
  // The remaining time may be negative once the target has passed. FormatRemainingText decides
  // what is spelt in that case.
  const std::string text =
      pexon::countdown::FormatRemainingText(layer.countdownTargetMs - nowMs, layer.countdownDisplay);
  // The value box and cell sizes are in content pixels. sx and sy scale them to the drawn
  // rectangle, and empty content means a scale of 1.
  const bool scaled = content.width >= 1 && content.height >= 1;
  const float sx = scaled ? float(drawn.width) / content.width : 1.f;
  const float sy = scaled ? float(drawn.height) / content.height : 1.f;
  const float advance = layer.glyphCellWidth * sx;
  const float glyphHeight = layer.glyphCellHeight * sy;
  // This centres the whole text row in the value box. Example: at scale 1, a 200-wide box with 5
  // characters of advance 20 starts at (200 - 100) / 2 = 50 past the box's x, offset by the drawn
  // x.
  float x = (layer.valueBoxWidth * sx - float(text.size()) * advance) * 0.5f + (layer.valueBoxX * sx + drawn.x);
  const int y = int(std::lround((layer.valueBoxHeight * sy - glyphHeight) * 0.5f + (layer.valueBoxY * sy + drawn.y)));
  const int glyphWidthPx = std::max(1, int(std::lround(advance)));
  const int glyphHeightPx = std::max(1, int(std::lround(glyphHeight)));
  const float cells = float(layer.glyphs.size());
  for (const char c : text) {
    // Spaces, and characters missing from glyphs, draw nothing but still take one advance, so the
    // rest of the row keeps its place.
    const size_t j = c == ' ' ? std::string::npos : layer.glyphs.find(c);
    if (j != std::string::npos) {
      GPULayerInput glyph;
      glyph.texture = atlas.texture;
      glyph.x = int(std::lround(x)), glyph.y = y, glyph.width = glyphWidthPx, glyph.height = glyphHeightPx;
      // The atlas is split into equal columns, one per entry of glyphs and in that order. Glyph j
      // takes the span from j / cells to (j + 1) / cells of the atlas width.
      glyph.srcLeft = atlas.left + float(j) * (atlas.right - atlas.left) / cells;
      glyph.srcRight = atlas.left + float(j + 1) * (atlas.right - atlas.left) / cells;
      glyph.srcTop = atlas.top, glyph.srcBottom = atlas.bottom;
      inputs.push_back(glyph);
    }
    x += advance;
  }
}

// A bar's entrance or exit by slide or wipe: wipes uncover the bar from its left edge, slides move
// it in from the nearer side edge of the frame.
void ApplyBarMotion(GPULayerInput& in, const LowerThirdBarProvider::BarAnim& bar, int32_t outputWidth) {
  const float p = std::clamp(bar.progress, 0.f, 1.f);
  // Progress is clamped to 0..1, and a finished motion leaves the input untouched. Kinds other
  // than 2 and 3 have no motion here; only their opacity applies, set by the caller.
  if (p >= 1.f) return;
  if (bar.kind == 3) {
    // The wipe shrinks the drawn width and the source right edge by the same fraction, so the bar
    // is uncovered rather than squeezed.
    in.width = std::max(1, int(std::lroundf(float(in.width) * p)));
    in.srcRight = in.srcLeft + (in.srcRight - in.srcLeft) * p;
  } else if (bar.kind == 2) {
    // The slide starts off-frame on the side nearer the bar's centre and moves to its place.
    // Example: x 100, width 400 and output 1920 put the centre at 300 < 960, so the start is -400.
    // At p = 0.5, x becomes (100 + 400) * 0.5 - 400 = -150.
    const float start = in.x + in.width / 2 < outputWidth / 2 ? float(-in.width) : float(outputWidth);
    in.x = int(std::lroundf((float(in.x) - start) * p + start));
  }
}

// The visible pieces of a scrolling strip over the whole output width (or height), at the tiles'
// own thickness.
void AppendMarquee(const AssetLayer& layer, const LayerFrameContext& context, int32_t outputWidth,
                   int32_t outputHeight, std::vector<GPULayerInput>& inputs, FrameTextures& frameTextures) {
  const pexon::text_scroll::Marquee& marquee = *layer.marquee;
  const std::vector<TextureRegion> strip = layer.source->AcquireStrip(context, frameTextures);
  // The strip must give exactly one region per tile extent. Otherwise nothing of the marquee is
  // drawn this frame.
  if (strip.size() != marquee.tileExtents.size()) return;
  const bool horizontal = marquee.axis == 0;
  int thickness = 0;
  // The thickness comes from the first usable tile with a positive extent. It is that tile's pixel
  // height for a horizontal strip and its pixel width for a vertical one.
  for (size_t i = 0; i < strip.size(); ++i) {
    const TextureRegion& tile = strip[i];
    if (!tile.texture || !tile.texture->native || marquee.tileExtents[i] <= 0) continue;
    thickness = horizontal ? int(std::lroundf((tile.bottom - tile.top) * float(tile.texture->height)))
                           : int(std::lroundf((tile.right - tile.left) * float(tile.texture->width)));
    break;
  }
  // The period is never shorter than the viewport, so short content repeats at most once per
  // viewport. Longer content repeats after its length plus the gap.
  const double period = std::max(double(marquee.viewport), marquee.contentLength + double(marquee.gap));
  if (thickness < 1 || marquee.contentLength < 1 || period < 1) return;
  // fmod keeps the sign of the position, so negatives are wrapped into 0..period. Example:
  // position -30 with period 500 gives 470.
  double offset = std::fmod(marquee.position, period);
  if (offset < 0) offset += period;
  const double span = horizontal ? outputWidth : outputHeight;
  // Toward the end, the content enters with its trailing edge at offset. Otherwise its leading
  // edge sits at span - offset, moving toward the start.
  const double start = marquee.towardEnd ? offset - marquee.contentLength : span - offset;
  for (const auto& segment : pexon::text_scroll::ComputeMarqueeSegments(start, period, marquee.tileExtents, span)) {
    // Each segment names a tile, its on-screen start and length, and the fractions t0..t1 of that
    // tile that are visible. The source is cut to those fractions along the scroll axis.
    const TextureRegion& tile = strip[size_t(segment.tile)];
    if (!tile.texture || !tile.texture->native) continue;
    GPULayerInput in;
    in.texture = tile.texture;
    in.srcLeft = tile.left, in.srcTop = tile.top, in.srcRight = tile.right, in.srcBottom = tile.bottom;
    if (horizontal) {
      // A horizontal strip spans the output at the layer's y, and a vertical one at the layer's x.
      // The layer's own width and height are not used.
      in.x = int(std::lround(segment.start)), in.y = layer.y;
      in.width = int(std::lround(segment.length)), in.height = thickness;
      in.srcLeft = tile.left + (tile.right - tile.left) * float(segment.t0);
      in.srcRight = tile.left + (tile.right - tile.left) * float(segment.t1);
    } else {
      in.x = layer.x, in.y = int(std::lround(segment.start));
      in.width = thickness, in.height = int(std::lround(segment.length));
      in.srcTop = tile.top + (tile.bottom - tile.top) * float(segment.t0);
      in.srcBottom = tile.top + (tile.bottom - tile.top) * float(segment.t1);
    }
    inputs.push_back(in);
  }
}

// The inputs of one layer set: the keyed list while the camera is keyed, the unkeyed one otherwise.
// `liveBar` is the bar's state this frame; outgoing bars carry their own frozen one. With `pages`,
// the document pages drawn are collected for the ink.
void BuildInputs(const CompositeEngine::LayerSet& set, bool cameraKeyed, const LayerFrameContext& context,
                 const LowerThirdBarProvider::BarAnim& liveBar, int32_t outputWidth, int32_t outputHeight,
                 std::vector<GPULayerInput>& inputs, FrameTextures& frameTextures,
                 std::vector<pexon::ink::PageRect>* pages) {
  // Only the chosen list is walked. hiddenWithoutKey is still checked, so such layers are skipped
  // in either list while unkeyed.
  const std::vector<AssetLayer>& layers = cameraKeyed ? set.layers : set.noKeyLayers;
  // One reveal clock reading and one wall-clock reading serve every layer of the call, so all
  // layers agree on the time within a frame.
  const int64_t revealNowNs = VideoReveal::SteadyNowNs();
  const long long nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  for (const AssetLayer& layer : layers) {
    if (layer.hiddenWithoutKey && !cameraKeyed) continue;
    if (!layer.source) continue;
    // Layers that are not bars get a visible default with both progress and opacity at 1, so they
    // are drawn unmoved and unfaded.
    LowerThirdBarProvider::BarAnim bar{true, 1.f, 1.f, 0};
    if (layer.bar) {
      bar = layer.barAnimOverride ? *layer.barAnimOverride : liveBar;
      if (!bar.visible) continue;
    }
    // Marquee layers are drawn only by AppendMarquee. They get no fit, reveal, bar motion, ink
    // page or countdown.
    if (layer.marquee) {
      AppendMarquee(layer, context, outputWidth, outputHeight, inputs, frameTextures);
      continue;
    }
    const TextureRegion region = layer.source->Acquire(context, frameTextures);
    const bool hasTexture = region.texture && region.texture->native;
    // An inherited reveal is told about the frame too, unless it is this layer's own reveal, which
    // is told below; this keeps one arrival from being reported twice.
    if (hasTexture && layer.inheritedReveal && layer.inheritedReveal != layer.reveal) {
      layer.inheritedReveal->FrameArrived(revealNowNs);
    }
    float revealOpacity = 1.f;
    if (layer.reveal) {
      if (hasTexture) {
        // The latency arrives in nanoseconds and is logged in milliseconds, only when FrameArrived
        // returns one.
        if (const std::optional<int64_t> latency = layer.reveal->FrameArrived(revealNowNs)) {
          PEXON_INFO("composite", "Video layer {} showed its first frame {} ms after its scene asked for it",
                     layer.layerId, *latency / 1'000'000);
        }
      }
      const VideoReveal::Look look = layer.reveal->At(revealNowNs);
      // While the reveal shows a ghost, a placeholder is uploaded for the layer's rectangle and
      // drawn at the ghost opacity. Its texture joins frameTextures, so it is released with the
      // frame.
      if (look.ghost > 0.f && context.compositor) {
        const GPUTextureHandle ghost =
            context.compositor->uploadTexture(RenderVideoGhost(layer.width, layer.height, look.phase));
        if (ghost.native) {
          frameTextures.push_back(ghost);
          GPULayerInput in;
          in.texture = &frameTextures.back();
          in.x = layer.x, in.y = layer.y, in.width = layer.width, in.height = layer.height;
          in.opacity = look.ghost;
          if (layer.circleClip) in.cornerRadius = std::min(layer.width, layer.height) * 0.5f;
          inputs.push_back(in);
        }
      }
      // A reveal at zero hides the layer's picture, although a ghost pushed above may still be
      // drawn.
      if (look.reveal <= 0.f) continue;
      revealOpacity = look.reveal;
    }
    if (!hasTexture) continue;
    GPULayerInput drawn = FittedInput(layer, region);
    // Bar fade and reveal multiply. Example: a bar at 0.5 with a reveal at 0.5 draws at 0.25.
    drawn.opacity = bar.opacity * revealOpacity;
    if (layer.bar) ApplyBarMotion(drawn, bar, outputWidth);
    inputs.push_back(drawn);
    // Ink pages follow the drawn rectangle, after fit and bar motion. They are collected only when
    // pages is given, so the outgoing set adds none.
    if (pages && layer.inkPage && layer.width > 0 && layer.height > 0) {
      pages->push_back(pexon::composite::InkPageRect(layer, drawn));
    }
    // Countdown glyphs are pushed after their layer, so they draw over its picture.
    if (IsCountdown(layer)) AppendCountdown(layer, drawn, ContentSize(region), context, inputs, frameTextures, nowMs);
  }
  // When nothing at all was produced and a camera texture exists, the full-frame camera is drawn,
  // so a keyed frame is not left empty.
  if (inputs.empty() && context.cameraTexture && context.cameraTexture->native) {
    GPULayerInput camera;
    camera.texture = context.cameraTexture;
    camera.x = 0, camera.y = 0, camera.width = outputWidth, camera.height = outputHeight;
    inputs.push_back(camera);
  }
}

void FillOpaqueBlack(cv::Mat& picture, int32_t width, int32_t height) {
  // cv::Mat::create reallocates only when the size or type differs. Alpha is set to 255, so the
  // frame is opaque.
  picture.create(height, width, CV_8UC4);
  picture.setTo(cv::Scalar(0, 0, 0, 255));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Layer set installation

void CompositeEngine::installLayerSet(LayerSet set) {
  // Installing takes the lock exclusively, so no composite reads a half-replaced set.
  std::unique_lock lock(m_lock);
  replaceLayerSetLocked(std::move(set));
}

// The caller must hold m_lock exclusively. The three flags that decide whether composing is needed
// are rebuilt from the keyed list alone.
void CompositeEngine::replaceLayerSetLocked(LayerSet set) {
  m_layers = std::move(set);
  m_nonCameraShownWithoutKey = false;
  m_nonCameraHiddenWithoutKey = false;
  m_cameraNotFullFrame = false;
  const int32_t width = m_width.load(std::memory_order_relaxed);
  const int32_t height = m_height.load(std::memory_order_relaxed);
  for (const AssetLayer& layer : m_layers.layers) {
    // Camera layers are found by source type. They only matter when their rectangle differs from
    // the output size, since then a plain camera copy would be wrong.
    if (dynamic_cast<const WebcamSource*>(layer.source.get())) {
      if (layer.x != 0 || layer.y != 0 || layer.width != width || layer.height != height) {
        m_cameraNotFullFrame = true;
      }
    } else if (layer.hiddenWithoutKey) {
      m_nonCameraHiddenWithoutKey = true;
    } else {
      m_nonCameraShownWithoutKey = true;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Composition

CompositeEngine::CompositeResult CompositeEngine::composite(const cv::Mat& camera, GPUTextureHandle* cameraTexture,
                                                            bool cameraKeyed) {
  std::shared_lock lock(m_lock);
  const bool cameraOnGpu = cameraTexture && cameraTexture->native;
  const bool hasCameraPicture = !camera.empty() || cameraOnGpu;
  // Composing is skipped only when no condition here holds. The conditions are: unkeyed extras,
  // keyed extras while keyed, visible ink, a camera not full frame, a camera already on the GPU,
  // GPU-only output with a compositor, or a running transition.
  const bool needed = m_nonCameraShownWithoutKey || (cameraKeyed && m_nonCameraHiddenWithoutKey) ||
                      inkShowsAnything() || (hasCameraPicture && m_cameraNotFullFrame) || cameraOnGpu ||
                      (hasCameraPicture && m_gpuOnlyOutput.load(std::memory_order_relaxed) && m_gpuCompositor) ||
                      m_transition.running();

  if (!needed) {
    // The two buffers alternate, so last frame's returned picture is not overwritten by this one.
    // An empty camera leaves an empty target.
    m_currentFrameBuffer ^= 1;
    cv::Mat& target = m_frameBuffers[m_currentFrameBuffer];
    camera.copyTo(target);
    m_lastCompositeKind.store(CompositeResult::CameraCopy, std::memory_order_relaxed);
    return CompositeResult{target, CompositeResult::CameraCopy};
  }

  if (!m_gpuCompositor) {
    PEXON_ERROR("composite", "composite() called without GPU compositor");
    // Without a compositor, the other buffer is filled black but the current index is not flipped,
    // and the frame is still reported as composed.
    cv::Mat& target = m_frameBuffers[m_currentFrameBuffer ^ 1];
    FillOpaqueBlack(target, m_width, m_height);
    m_lastCompositeKind.store(CompositeResult::Composed, std::memory_order_relaxed);
    return CompositeResult{target, CompositeResult::Composed};
  }

  CompositeResult result;
  std::exception_ptr failure;
  // Failures are held, not thrown, so that animations still advance before the exception leaves.
  try {
    result = compositeGPU(lock, camera, cameraTexture, cameraKeyed);
    m_lastCompositeKind.store(result.kind, std::memory_order_relaxed);
  } catch (...) {
    failure = std::current_exception();
  }
  // A shared lock cannot be upgraded. It is released first because taking the exclusive lock while
  // holding it would deadlock.
  lock.unlock();
  {
    // Animations advance once per frame that went through the GPU path, failed or not.
    std::unique_lock exclusive(m_lock);
    advanceFrameAnimations();
  }
  if (failure) std::rethrow_exception(failure);
  return result;
}

// The unused lock parameter marks that the caller holds m_lock shared for the whole call.
CompositeEngine::CompositeResult CompositeEngine::compositeGPU(std::shared_lock<std::shared_timed_mutex>&,
                                                               const cv::Mat& camera,
                                                               GPUTextureHandle* cameraTexture, bool cameraKeyed) {
  // Any failure restores this index, so a failed frame leaves the buffer choice as it was on
  // entry.
  const int entryFrameBuffer = m_currentFrameBuffer;
  IGPUCompositor& compositor = *m_gpuCompositor;
  std::vector<GPULayerInput> inputs;
  std::vector<GPULayerInput> outgoingInputs;
  FrameTextures textures;
  FrameTextures outgoingTextures;
  GPUTextureHandle cameraHandle;
  inputs.reserve(kInputReserve);
  // The releaser is built before any texture exists and holds references. Textures added later are
  // freed on every return and throw.
  FrameTextureRelease release(compositor, textures, outgoingTextures, cameraHandle);

  try {
    // A camera already on the GPU is wrapped as a borrowed handle. A CPU picture is uploaded
    // instead.
    if (cameraTexture && cameraTexture->native) {
      cameraHandle.native = cameraTexture->native;
      cameraHandle.width = cameraTexture->width;
      cameraHandle.height = cameraTexture->height;
      cameraHandle.borrowed = 1;
    } else if (!camera.empty()) {
      pexon::perf::Span span(pexon::perf::SpanId::CameraUpload);
      cameraHandle = compositor.uploadTexture(camera);
    }
    const LayerFrameContext context{&compositor, cameraHandle.native ? &cameraHandle : nullptr};

    {
      pexon::perf::Span span(pexon::perf::SpanId::CompositeLayers);
      // The live bar state is read once and shared by the current and outgoing sets. Outgoing bars
      // only differ through their own override.
      const LowerThirdBarProvider::BarAnim liveBar = m_barProvider.CurrentBarAnim();
      std::vector<pexon::ink::PageRect> pages;
      BuildInputs(m_layers, cameraKeyed, context, liveBar, m_width, m_height, inputs, textures, &pages);
      // Ink is added only over a frame that has other inputs.
      if (!inputs.empty()) appendInkLayer(inputs, textures, std::move(pages));
      // The outgoing scene is built only during a transition, into its own texture list and
      // without ink pages.
      if (m_transition.running()) {
        outgoingInputs.reserve(kInputReserve);
        BuildInputs(m_outgoingLayers, cameraKeyed, context, liveBar, m_width, m_height, outgoingInputs,
                    outgoingTextures, nullptr);
      }
    }
    const float blend = m_transition.running() ? m_transition.currentBlendFactor() : 0.f;

    m_currentFrameBuffer ^= 1;
    cv::Mat& target = m_frameBuffers[m_currentFrameBuffer];
    // With no inputs, the frame is black and no draw is attempted.
    if (inputs.empty()) {
      FillOpaqueBlack(target, m_width, m_height);
      return CompositeResult{target, CompositeResult::Composed};
    }

    const bool readback = m_readbackRequested.load(std::memory_order_relaxed);
    bool drawn = false;
    {
      pexon::perf::Span span(pexon::perf::SpanId::CompositeDraw);
      try {
        drawn = compositor.composite(inputs, outgoingInputs.empty() ? nullptr : &outgoingInputs, blend, target,
                                     readback);
      } catch (const pexon::gpu::GpuStalled&) {
        throw;
      } catch (const std::exception& e) {
        throw pexon::gpu::CompositorFailed(std::string("the compositor threw: ") + e.what());
      }
    }
    if (!drawn) throw pexon::gpu::CompositorFailed("the compositor did not draw");

    // The target counts as proper only as an 8-bit four-channel picture of exactly the output
    // size.
    const bool proper = !target.empty() && target.type() == CV_8UC4 && target.cols == m_width &&
                        target.rows == m_height;
    int32_t kind = CompositeResult::Composed;
    // An asynchronous readback reports the frame as pending. A synchronous readback that produced
    // a wrong picture is a failure.
    if (readback && compositor.asyncCpuReadback()) {
      kind = CompositeResult::ReadbackPending;
    } else if (readback && !proper) {
      throw pexon::gpu::CompositorFailed(fmt::format("the compositor drew no {}x{} picture", m_width.load(), m_height.load()));
    }
    // Any improper target reaching this line is replaced with black, so callers always get an
    // output-sized picture.
    if (!proper && (kind == CompositeResult::ReadbackPending || !readback)) FillOpaqueBlack(target, m_width, m_height);
    return CompositeResult{target, kind};
  } catch (...) {
    m_currentFrameBuffer = entryFrameBuffer;
    throw;
  }
}

void* CompositeEngine::lastGpuResultNativeTexture(int& width, int& height) const {
  std::shared_lock lock(m_lock);
  // Failed frames never store a kind, so this reflects the last frame that composed or copied.
  // After a camera copy, or without a compositor, both sizes are zeroed and null is returned.
  if (m_lastCompositeKind.load(std::memory_order_relaxed) != CompositeResult::CameraCopy && m_gpuCompositor) {
    return m_gpuCompositor->lastResultNativeTexture(width, height);
  }
  width = 0;
  height = 0;
  return nullptr;
}
