// The preview blit: a full-screen triangle that copies the source texture into a preview
// surface, mirrored left to right when asked and with red and blue swapped for BGRA sources.
// Parameter block (vertex and fragment bytes 0): float flip, float bgra.
//
// cs_copy does the same for an 8-bit source of the surface's own size, byte for byte with no
// clear: textures 0 the source and 1 the BGRA surface, buffer 0 the same parameter block.
#include "platform/gpu/soft/KernelMath.h"

PEXON_SOFT_SHADER_LIBRARY();

namespace {
struct BlitParams {
  float flip;
  float bgra;
};

BlitParams ReadParams(const PxBufferView& view) {
  BlitParams p{0.f, 0.f};
  if (view.data != nullptr && view.length >= sizeof(BlitParams)) std::memcpy(&p, view.data, sizeof(p));
  return p;
}
}  // namespace

// Vertices (-1,-1), (3,-1), (-1,3) cover the target; varyings 0 and 1 are u and v (v down).
PEXON_SOFT_VERTEX_FUNCTION(vs_blit) {
  const float x = vertexId == 1 ? 3.f : -1.f;
  const float y = vertexId == 2 ? 3.f : -1.f;
  out->position[0] = x, out->position[1] = y, out->position[2] = 0.f, out->position[3] = 1.f;
  out->varyings[0] = (x + 1.f) * 0.5f;
  out->varyings[1] = (1.f - y) * 0.5f;
}

PEXON_SOFT_FRAGMENT_FUNCTION(fs_blit) {
  const BlitParams p = ReadParams(args->fragmentBuffers[0]);
  const PxTextureView& src = args->fragmentTextures[0];
  float* out = span->out;
  const int count = span->x1 - span->x0;
  if (src.data == nullptr || src.width <= 0 || src.height <= 0) {
    for (int i = 0; i < 4 * count; ++i) out[i] = (i & 3) == 3 ? 1.f : 0.f;
    return;
  }
  const bool flip = p.flip > 0.5f;
  const bool swap = p.bgra > 0.5f;
  const bool eightBit = src.format == kPxFormatRGBA8Unorm || src.format == kPxFormatBGRA8Unorm;
  // Equal sizes: every sample falls on a texel centre, so the copy reads texels directly.
  if (eightBit && src.width == args->targetWidth && src.height == args->targetHeight) {
    const uint8_t* row = pexon::soft::kernel::Row(src, span->y < src.height ? span->y : src.height - 1);
    // Channel order of the result: the texture's own order, then the requested swap.
    const bool redFirst = (src.format == kPxFormatRGBA8Unorm) != swap;
    const int r = redFirst ? 0 : 2, b = redFirst ? 2 : 0;
    const int last = src.width - 1;
    constexpr float kScale = 1.f / 255.f;
    for (int i = 0; i < count; ++i) {
      const int x = span->x0 + i;
      const uint8_t* texel = row + 4 * (flip ? last - x : x);
      out[4 * i + 0] = float(texel[r]) * kScale;
      out[4 * i + 1] = float(texel[1]) * kScale;
      out[4 * i + 2] = float(texel[b]) * kScale;
      out[4 * i + 3] = float(texel[3]) * kScale;
    }
    return;
  }
  const PxSamplerView& sampler = args->fragmentSamplers[0];
  for (int i = 0; i < count; ++i) {
    float u = span->v0[0] + float(i) * span->dvdx[0];
    const float v = span->v0[1] + float(i) * span->dvdx[1];
    if (flip) u = 1.f - u;
    float rgba[4];
    pexon::soft::kernel::Sample(src, sampler, u, v, rgba);
    if (swap) {
      const float t = rgba[0];
      rgba[0] = rgba[2];
      rgba[2] = t;
    }
    for (int c = 0; c < 4; ++c) out[4 * i + c] = rgba[c];
  }
}

namespace {
// One row into a BGRA row: swapping bytes 0 and 2 of each pixel when the source's first byte is
// red, reversed when mirrored. Whole 32-bit pixels, no branches inside, so the loops vectorise.
void CopyRow(const uint32_t* __restrict source, uint32_t* __restrict target, int width, bool flip, bool redFirst) {
  if (!flip && !redFirst) {
    std::memcpy(target, source, size_t(width) * 4);
    return;
  }
  const auto swapped = [](uint32_t p) { return (p & 0xFF00FF00u) | ((p >> 16) & 0xFFu) | ((p & 0xFFu) << 16); };
  if (!flip) {
    for (int x = 0; x < width; ++x) target[x] = swapped(source[x]);
  } else if (redFirst) {
    for (int x = 0; x < width; ++x) target[x] = swapped(source[width - 1 - x]);
  } else {
    for (int x = 0; x < width; ++x) target[x] = source[width - 1 - x];
  }
}
}  // namespace

PEXON_SOFT_COMPUTE_KERNEL(cs_copy) {
  const BlitParams p = ReadParams(args->buffers[0]);
  const PxTextureView& src = args->textures[0];
  const PxTextureView& dst = args->textures[1];
  const bool eightBit = src.format == kPxFormatRGBA8Unorm || src.format == kPxFormatBGRA8Unorm;
  if (src.data == nullptr || dst.data == nullptr || !eightBit || dst.format != kPxFormatBGRA8Unorm ||
      src.width != dst.width || src.height != dst.height) {
    return;
  }
  const bool redFirst = (src.format == kPxFormatRGBA8Unorm) != (p.bgra > 0.5f);
  const uint32_t end = rowEnd < uint32_t(dst.height) ? rowEnd : uint32_t(dst.height);
  for (uint32_t y = rowBegin; y < end; ++y) {
    CopyRow(reinterpret_cast<const uint32_t*>(pexon::soft::kernel::Row(src, int(y))),
            reinterpret_cast<uint32_t*>(pexon::soft::kernel::Row(dst, int(y))), dst.width, p.flip > 0.5f, redFirst);
  }
}
