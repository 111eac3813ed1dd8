// The preview blit: a full-screen triangle that copies the source texture into a preview
// surface, mirrored left to right when asked and with red and blue swapped for BGRA sources.
// Parameter block (vertex and fragment bytes 0): float flip, float bgra.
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
