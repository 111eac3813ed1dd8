// The keying kernel: colour key (or person alpha), spill removal, Auto-fill area, colour
// correction, mirror, premultiplied RGBA8 output.
//   texture 0: the input picture (BGRA8 or RGBA8); texture 1: the keyed texture (RGBA8)
//   buffer 0:  ChromaKeyShaderParams; buffer 1: person alpha (half floats) or a placeholder;
//   buffer 2:  PersonAlphaSize
//
// Per pixel, with r, g, b the input colour in 0..1 read from the mirrored column when mirroring:
//   cb, cr   = the BT.709 video-range chroma of (r, g, b), as the key colour's is made
//   base     = distance((cb, cr), key) - similarity
//   key      = c^1.5 with c = clamp(base / smoothness, 0, 1)
//   spill    = (with the spill switch) the colour is pulled towards its luma by 1 - s^1.5, with
//              s = clamp(base / spill, 0, 1)
//   alpha    = clamp((key - clip) / (1 - clip), 0, 1); 1 with the colour key off; the person
//              alpha (bilinear) when one is bound; times the Auto-fill coverage
//   coverage = clamp(0.5 + d / edge, 0, 1), d the smallest signed distance (times the winding)
//              of the pixel centre (picture units) to the four edges of the area
//   colour   = the colour rounded to 8 bits, then per channel: v * factor, contrast about 0.5,
//              plus brightness, clamped, raised to 1 / gamma
//   output   = round(255 * colour * alpha), round(255 * alpha * opacity) with the opacity factor
//              folded into alpha
// Rows are processed in two passes: a branch-free float pass over the row (vectorisable) and
// a table pass for the colour correction and the premultiplied store.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/gpu/ShaderBlocks.h"
#include "platform/gpu/soft/KernelMath.h"

using pexon::gpu::ChromaKeyShaderParams;
using pexon::gpu::PersonAlphaSize;
using pexon::soft::kernel::HalfToFloat;
using pexon::soft::kernel::Row;

PEXON_SOFT_SHADER_LIBRARY();

namespace {

inline float Clamp01(float v) { return v < 0.f ? 0.f : (v > 1.f ? 1.f : v); }

struct Edge {
  float c0;  // signed distance = c0 + c1 * u for the current row
  float c1;
  bool used;
};

}  // namespace

PEXON_SOFT_COMPUTE_KERNEL(CSMain) {
  const PxTextureView& in = args->textures[0];
  const PxTextureView& out = args->textures[1];
  if (in.data == nullptr || out.data == nullptr || args->buffers[0].data == nullptr ||
      args->buffers[0].length < sizeof(ChromaKeyShaderParams)) {
    return;
  }
  if (out.format != kPxFormatRGBA8Unorm ||
      (in.format != kPxFormatBGRA8Unorm && in.format != kPxFormatRGBA8Unorm)) {
    return;
  }
  ChromaKeyShaderParams p;
  std::memcpy(&p, args->buffers[0].data, sizeof p);
  const int W = std::min(in.width, out.width);
  const int H = std::min(in.height, out.height);
  const uint32_t yEnd = std::min<uint32_t>(rowEnd, uint32_t(std::max(H, 0)));
  if (W <= 0 || rowBegin >= yEnd) return;

  // Colour correction tables, 8-bit in, 0..255 float out.
  float lut[3][256];
  {
    const float invGamma = p.gamma > 1e-6f ? 1.f / p.gamma : 1.f;
    for (int c = 0; c < 3; ++c) {
      for (int v = 0; v < 256; ++v) {
        float f = float(v) / 255.f * p.color[c];
        f = (f - 0.5f) * p.contrast + 0.5f + p.brightness;
        f = Clamp01(f);
        if (invGamma != 1.f) f = std::pow(f, invGamma);
        lut[c][v] = f * 255.f;
      }
    }
  }
  const float opacity = Clamp01(p.color[3]);
  const bool keyOff = p.keyOff != 0;
  const bool spillOn = p.spillOn != 0 && !keyOff;
  const float invSmooth = 1.f / std::max(p.smoothness, 1e-6f);
  const float invSpill = 1.f / std::max(p.spill, 1e-6f);
  const float clip = std::clamp(p.clip, 0.f, 0.999f);
  const float invClip = 1.f / (1.f - clip);
  const float kcb = p.keyCbCr[0], kcr = p.keyCbCr[1];
  const float similarity = p.similarity;

  // Person alpha, when bound and as large as its size says.
  const uint16_t* person = nullptr;
  int aw = 1, ah = 1;
  if (p.personAlpha != 0 && args->buffers[1].data != nullptr && args->buffers[2].data != nullptr &&
      args->buffers[2].length >= sizeof(PersonAlphaSize)) {
    PersonAlphaSize size;
    std::memcpy(&size, args->buffers[2].data, sizeof size);
    if (size.width > 0 && size.height > 0 &&
        uint64_t(size.width) * uint64_t(size.height) * 2 <= args->buffers[1].length) {
      person = reinterpret_cast<const uint16_t*>(args->buffers[1].data);
      aw = size.width, ah = size.height;
    }
  }
  const bool usePerson = p.personAlpha != 0;

  const bool autoFill = p.autoFill != 0;
  const float invEdge = 1.f / std::max(p.autoFillEdge, 1e-6f);
  const float winding = p.autoFillWinding < 0.f ? -1.f : 1.f;

  const int ri = in.format == kPxFormatBGRA8Unorm ? 2 : 0;
  const int bi = 2 - ri;
  const bool mirror = p.mirror == 1;

  std::vector<float> buf(size_t(W) * 5);
  float* R = buf.data();
  float* G = R + W;
  float* B = G + W;
  float* A = B + W;
  float* U = A + W;  // picture column of each output pixel, 0..1
  for (int x = 0; x < W; ++x) U[x] = (float(mirror ? W - 1 - x : x) + 0.5f) / float(W);

  for (uint32_t y = rowBegin; y < yEnd; ++y) {
    const uint8_t* src = Row(in, int(y));
    uint8_t* dst = Row(out, int(y));
    const float v = (float(y) + 0.5f) / float(H);

    // Pass 1: read the (mirrored) row as floats.
    constexpr float k255 = 1.f / 255.f;
    if (mirror) {
      for (int x = 0; x < W; ++x) {
        const uint8_t* s = src + 4 * (W - 1 - x);
        R[x] = s[ri] * k255, G[x] = s[1] * k255, B[x] = s[bi] * k255;
      }
    } else {
      for (int x = 0; x < W; ++x) {
        const uint8_t* s = src + 4 * x;
        R[x] = s[ri] * k255, G[x] = s[1] * k255, B[x] = s[bi] * k255;
      }
    }

    // Pass 2: key and spill, branch-free.
    if (keyOff) {
      for (int x = 0; x < W; ++x) A[x] = 1.f;
    } else {
      for (int x = 0; x < W; ++x) {
        const float r = R[x], g = G[x], b = B[x];
        const float cb = -0.100644f * r - 0.338572f * g + 0.439216f * b + 0.501961f - kcb;
        const float cr = 0.439216f * r - 0.398942f * g - 0.040274f * b + 0.501961f - kcr;
        const float base = std::sqrt(cb * cb + cr * cr) - similarity;
        const float c = Clamp01(base * invSmooth);
        const float key = c * std::sqrt(c);
        A[x] = Clamp01((key - clip) * invClip);
        if (spillOn) {
          const float s0 = Clamp01(base * invSpill);
          const float s = s0 * std::sqrt(s0);
          const float luma = 0.2126f * r + 0.7152f * g + 0.0722f * b;
          R[x] = luma + (r - luma) * s;
          G[x] = luma + (g - luma) * s;
          B[x] = luma + (b - luma) * s;
        }
      }
    }

    // Person alpha replaces the key.
    if (usePerson) {
      if (person == nullptr) {
        for (int x = 0; x < W; ++x) A[x] = 0.f;
      } else {
        const float fy = std::clamp(v * float(ah) - 0.5f, 0.f, float(ah - 1));
        const int y0 = int(fy);
        const int y1 = std::min(y0 + 1, ah - 1);
        const float wy = fy - float(y0);
        const uint16_t* r0 = person + size_t(y0) * size_t(aw);
        const uint16_t* r1 = person + size_t(y1) * size_t(aw);
        for (int x = 0; x < W; ++x) {
          const float fx = std::clamp(U[x] * float(aw) - 0.5f, 0.f, float(aw - 1));
          const int x0 = int(fx);
          const int x1 = std::min(x0 + 1, aw - 1);
          const float wx = fx - float(x0);
          const float top = HalfToFloat(r0[x0]) * (1.f - wx) + HalfToFloat(r0[x1]) * wx;
          const float bottom = HalfToFloat(r1[x0]) * (1.f - wx) + HalfToFloat(r1[x1]) * wx;
          A[x] = Clamp01(top * (1.f - wy) + bottom * wy);
        }
      }
    }

    // Auto-fill area: outside it the picture is background.
    if (autoFill) {
      Edge edges[4];
      for (int i = 0; i < 4; ++i) {
        const int j = (i + 1) % 4;
        const float x0 = p.autoFillQuad[2 * i], y0 = p.autoFillQuad[2 * i + 1];
        const float ex = p.autoFillQuad[2 * j] - x0, ey = p.autoFillQuad[2 * j + 1] - y0;
        const float len = std::sqrt(ex * ex + ey * ey);
        edges[i].used = len > 1e-9f;
        const float k = edges[i].used ? winding / len : 0.f;
        // winding * (ex * (v - y0) - ey * (u - x0)) / len
        edges[i].c0 = k * (ex * (v - y0) + ey * x0);
        edges[i].c1 = -k * ey;
      }
      for (int x = 0; x < W; ++x) {
        float d = 1e9f;
        for (int i = 0; i < 4; ++i) {
          const float di = edges[i].used ? edges[i].c0 + edges[i].c1 * U[x] : 1e9f;
          d = std::min(d, di);
        }
        A[x] *= Clamp01(0.5f + d * invEdge);
      }
    }

    // Pass 3: colour correction and the premultiplied store.
    for (int x = 0; x < W; ++x) {
      const int r8 = int(R[x] * 255.f + 0.5f);
      const int g8 = int(G[x] * 255.f + 0.5f);
      const int b8 = int(B[x] * 255.f + 0.5f);
      const float a = A[x] * opacity;
      uint8_t* d = dst + 4 * x;
      d[0] = uint8_t(lut[0][std::clamp(r8, 0, 255)] * a + 0.5f);
      d[1] = uint8_t(lut[1][std::clamp(g8, 0, 255)] * a + 0.5f);
      d[2] = uint8_t(lut[2][std::clamp(b8, 0, 255)] * a + 0.5f);
      d[3] = uint8_t(a * 255.f + 0.5f);
    }
  }
}
