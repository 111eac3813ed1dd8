/*
 * Compares CameraPixelConverter::ToBgra with a scalar BT.601 and BT.709 formula across the YUV
 * layouts it accepts. It checks that packed BGRA and BGR24 input come out exactly and pins the
 * refusal reasons for incomplete or unsupported layouts. A seeded random YuvPicture is packed by
 * Pack into each layout with padded strides, converted, and compared only at pixels away from
 * chroma block edges, so subsampling and interpolation cannot cause mismatches there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "pixels/CameraPixelConverter.h"

using pexon::camera::PixelLayout;
using pexon::video::CameraPixelConverter;

namespace {

// A YUV picture generated at full chroma resolution: luma varies per pixel; chroma is constant
// in 8 x 8 blocks so any subsampling keeps it exact inside a block.
struct YuvPicture {
  // 64x32 divides into 8x4 chroma blocks of 8x8 pixels, and every shift used here (at most 2)
  // splits a block evenly.
  int width = 64;
  int height = 32;
  std::vector<std::uint8_t> y, u, v;  // per pixel

  explicit YuvPicture(unsigned seed) {
    // The fixed seed gives every run the same picture.
    std::mt19937 random(seed);
    // Samples stay inside video range, so the same picture is sensible input for both range
    // settings.
    std::uniform_int_distribution<int> luma(20, 235), chroma(40, 216);
    y.resize(width * height);
    u.resize(width * height);
    v.resize(width * height);
    std::vector<std::uint8_t> blockU((width / 8) * (height / 8)), blockV(blockU.size());
    for (auto& b : blockU) b = static_cast<std::uint8_t>(chroma(random));
    for (auto& b : blockV) b = static_cast<std::uint8_t>(chroma(random));
    for (int r = 0; r < height; ++r) {
      for (int c = 0; c < width; ++c) {
        const int i = r * width + c;
        y[i] = static_cast<std::uint8_t>(luma(random));
        // Chroma comes from the pixel's 8x8 block; for example, row 10, column 17 uses block (1,
        // 2), index 1 * 8 + 2 = 10.
        u[i] = blockU[(r / 8) * (width / 8) + c / 8];
        v[i] = blockV[(r / 8) * (width / 8) + c / 8];
      }
    }
  }
  // Pixels whose chroma neighbourhood lies inside one block.
  static bool Interior(int r, int c) { return r % 8 >= 2 && r % 8 <= 5 && c % 8 >= 2 && c % 8 <= 5; }
};

// The scalar reference: BT.601 or BT.709, video or full range, to 8-bit B, G, R.
cv::Vec4b Reference(int Y, int U, int V, bool bt709, bool fullRange) {
  // Chroma is centred on 128. For video range, luma and chroma are stretched to full scale; for
  // example, Y = 235 gives (235 - 16) * 255 / 219 = 255.
  double y = Y, cb = U - 128.0, cr = V - 128.0;
  if (!fullRange) {
    y = (Y - 16.0) * 255.0 / 219.0;
    cb *= 255.0 / 224.0;
    cr *= 255.0 / 224.0;
  }
  double r, g, b;
  if (bt709) {
    r = y + 1.5748 * cr;
    g = y - 0.187324 * cb - 0.468124 * cr;
    b = y + 1.8556 * cb;
  } else {
    r = y + 1.402 * cr;
    g = y - 0.344136 * cb - 0.714136 * cr;
    b = y + 1.772 * cb;
  }
  // Each value is rounded to nearest and clamped to 0..255 before narrowing, and the result is
  // ordered B, G, R, A to match CV_8UC4 BGRA.
  auto clamp = [](double x) { return static_cast<std::uint8_t>(std::clamp(std::lround(x), 0L, 255L)); };
  return {clamp(b), clamp(g), clamp(r), 255};
}

struct Planes {
  std::vector<std::uint8_t> p0, p1, p2;
  // The layout's plane pointers point into p0, p1 and p2 of this same Planes.
  PixelLayout layout;
};

// Extra bytes per row make every stride wider than the row, so a converter that assumed tight rows
// would read the wrong pixels.
constexpr int kPad = 16;

// Lays the picture out as `type` (with padded strides), subsampling chroma by its shifts.
Planes Pack(const YuvPicture& pic, std::uint32_t type, int shiftX, int shiftY) {
  Planes out;
  PixelLayout& l = out.layout;
  l.type = type;
  l.width = pic.width;
  l.height = pic.height;
  const int W = pic.width, H = pic.height;
  auto at = [&](const std::vector<std::uint8_t>& plane, int r, int c) { return plane[r * W + c]; };
  // YUY2 packs two pixels into four bytes as Y0 U Y1 V, taking chroma from the even pixel. It
  // ignores shiftY and stores no chroma shifts. For W = 64 the stride is 64 * 2 + 16 = 144.
  if (type == pexon::camera::kPixelYuy2) {
    const int stride = W * 2 + kPad;
    out.p0.assign(stride * H, 0);
    for (int r = 0; r < H; ++r) {
      for (int c = 0; c < W; c += 2) {
        std::uint8_t* p = &out.p0[r * stride + c * 2];
        p[0] = at(pic.y, r, c);
        p[1] = at(pic.u, r, c);
        p[2] = at(pic.y, r, c + 1);
        p[3] = at(pic.v, r, c);
      }
    }
    l.planes[0] = {out.p0.data(), stride};
    return out;
  }
  const int yStride = W + kPad;
  out.p0.assign(yStride * H, 0);
  for (int r = 0; r < H; ++r) {
    for (int c = 0; c < W; ++c) out.p0[r * yStride + c] = at(pic.y, r, c);
  }
  l.planes[0] = {out.p0.data(), yStride};
  // Chroma is sampled from the top-left pixel of each 2^shiftX by 2^shiftY group; with shifts 1
  // and 1, a 64x32 picture has a 32x16 chroma grid.
  const int cw = W >> shiftX, ch = H >> shiftY;
  // NV12 interleaves U and V in one plane and, like YUY2, stores no chroma shifts in the layout.
  if (type == pexon::camera::kPixelNv12) {
    const int stride = cw * 2 + kPad;
    out.p1.assign(stride * ch, 0);
    for (int r = 0; r < ch; ++r) {
      for (int c = 0; c < cw; ++c) {
        out.p1[r * stride + 2 * c] = at(pic.u, r << shiftY, c << shiftX);
        out.p1[r * stride + 2 * c + 1] = at(pic.v, r << shiftY, c << shiftX);
      }
    }
    l.planes[1] = {out.p1.data(), stride};
    return out;
  }
  // Only planar YUV records its shifts. For example, 4:1:1 (shifts 2 and 0) gives 16x32 chroma
  // planes with stride 16 + 16 = 32.
  l.chromaShiftX = static_cast<std::uint32_t>(shiftX);
  l.chromaShiftY = static_cast<std::uint32_t>(shiftY);
  const int stride = cw + kPad;
  out.p1.assign(stride * ch, 0);
  out.p2.assign(stride * ch, 0);
  for (int r = 0; r < ch; ++r) {
    for (int c = 0; c < cw; ++c) {
      out.p1[r * stride + c] = at(pic.u, r << shiftY, c << shiftX);
      out.p2[r * stride + c] = at(pic.v, r << shiftY, c << shiftX);
    }
  }
  l.planes[1] = {out.p1.data(), stride};
  l.planes[2] = {out.p2.data(), stride};
  return out;
}

}  // namespace

TEST(CameraPixelConverter, YuvLayoutsMatchTheScalarReference) {
  struct Case {
    const char* name;
    std::uint32_t type;
    int shiftX, shiftY;
  } layouts[] = {
      {"NV12", pexon::camera::kPixelNv12, 1, 1},
      {"YUY2", pexon::camera::kPixelYuy2, 1, 0},
      {"planar 4:2:0", pexon::camera::kPixelPlanarYuv, 1, 1},
      {"planar 4:2:2", pexon::camera::kPixelPlanarYuv, 1, 0},
      {"planar 4:4:4", pexon::camera::kPixelPlanarYuv, 0, 0},
      {"planar 4:4:0", pexon::camera::kPixelPlanarYuv, 0, 1},
      {"planar 4:1:1", pexon::camera::kPixelPlanarYuv, 2, 0},
  };
  const YuvPicture picture(7);
  CameraPixelConverter converter;  // one converter: the scaler is rebuilt whenever the key changes
  for (const auto& layoutCase : layouts) {
    // 7 layouts by 2 matrices by 2 ranges give 28 conversions.
    for (int bt709 = 0; bt709 <= 1; ++bt709) {
      for (int full = 0; full <= 1; ++full) {
        Planes planes = Pack(picture, layoutCase.type, layoutCase.shiftX, layoutCase.shiftY);
        planes.layout.bt709 = static_cast<std::uint32_t>(bt709);
        planes.layout.fullRange = static_cast<std::uint32_t>(full);
        cv::Mat out;
        std::string reason;
        ASSERT_TRUE(converter.ToBgra(planes.layout, out, reason)) << layoutCase.name << ": " << reason;
        ASSERT_EQ(out.type(), CV_8UC4);
        ASSERT_EQ(out.size(), cv::Size(picture.width, picture.height));
        int worst = 0;
        for (int r = 0; r < picture.height; ++r) {
          for (int c = 0; c < picture.width; ++c) {
            // Block border pixels are skipped because interpolated chroma there can mix
            // neighbouring blocks.
            if (!YuvPicture::Interior(r, c)) continue;
            const int i = r * picture.width + c;
            const cv::Vec4b expected = Reference(picture.y[i], picture.u[i], picture.v[i], bt709, full);
            const cv::Vec4b got = out.at<cv::Vec4b>(r, c);
            for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(got[k] - expected[k]));
            ASSERT_EQ(got[3], 255);
          }
        }
        // Up to 3 levels per channel are allowed for rounding differences from the reference.
        EXPECT_LE(worst, 3) << layoutCase.name << " bt709=" << bt709 << " full=" << full;
      }
    }
  }
}

TEST(CameraPixelConverter, PackedRgbLayoutsAreExact) {
  // An odd width and strides padded by 12 and 5 bytes check that rows are read by stride and that
  // no width alignment is assumed.
  const int W = 13, H = 5;
  std::vector<std::uint8_t> bgra((W * 4 + 12) * H), bgr((W * 3 + 5) * H);
  // The fills wrap modulo 256, so bytes vary across the buffer, alpha bytes of the BGRA rows
  // included.
  for (std::size_t i = 0; i < bgra.size(); ++i) bgra[i] = static_cast<std::uint8_t>(i * 3);
  for (std::size_t i = 0; i < bgr.size(); ++i) bgr[i] = static_cast<std::uint8_t>(i * 5);
  CameraPixelConverter converter;
  std::string reason;

  PixelLayout a;
  a.type = pexon::camera::kPixelBgra;
  a.width = W;
  a.height = H;
  a.planes[0] = {bgra.data(), W * 4 + 12};
  cv::Mat out;
  ASSERT_TRUE(converter.ToBgra(a, out, reason)) << reason;
  for (int r = 0; r < H; ++r) {
    // BGRA comes out byte for byte, source alpha included, for every row despite the wider source
    // stride.
    EXPECT_EQ(0, std::memcmp(out.ptr(r), bgra.data() + r * (W * 4 + 12), W * 4)) << r;
  }

  PixelLayout b = a;
  b.type = pexon::camera::kPixelBgr24;
  b.planes[0] = {bgr.data(), W * 3 + 5};
  ASSERT_TRUE(converter.ToBgra(b, out, reason)) << reason;
  for (int r = 0; r < H; ++r) {
    for (int c = 0; c < W; ++c) {
      const std::uint8_t* s = bgr.data() + r * (W * 3 + 5) + c * 3;
      // BGR24 keeps its three bytes and gains alpha 255.
      EXPECT_EQ(out.at<cv::Vec4b>(r, c), cv::Vec4b(s[0], s[1], s[2], 255)) << r << "," << c;
    }
  }
}

TEST(CameraPixelConverter, RefusesIncompleteAndUnsupportedLayouts) {
  std::uint8_t plane[64] = {};
  auto layout = [&](std::uint32_t type, int w, int h) {
    PixelLayout l;
    l.type = type;
    l.width = w;
    l.height = h;
    // Every plane starts out set, and each case then removes or alters one thing, so its reason
    // names only that.
    for (auto& p : l.planes) p = {plane, 8};
    return l;
  };
  PixelLayout nv12 = layout(pexon::camera::kPixelNv12, 1920, 1080);
  nv12.planes[1].data = nullptr;
  PixelLayout planar = layout(pexon::camera::kPixelPlanarYuv, 4, 4);
  planar.planes[2].data = nullptr;
  PixelLayout shifted = layout(pexon::camera::kPixelPlanarYuv, 4, 4);
  // Shifts 2 and 0 are accepted (the 4:1:1 case above), but 2 by 1 has no matching swscale format.
  shifted.chromaShiftX = 2;
  shifted.chromaShiftY = 1;

  struct Case {
    PixelLayout layout;
    std::string reason;
  } cases[] = {
      {nv12, "incomplete NV12 layout (1920x1080)"},
      {planar, "incomplete planar YUV layout (4x4)"},
      {layout(pexon::camera::kPixelBgra, 0, 4), "incomplete BGRA layout (0x4)"},
      {layout(pexon::camera::kPixelYuy2, 4, -1), "incomplete YUY2 layout (4x-1)"},
      {shifted, "no swscale format for planar YUV subsampled by 2^2 x 2^1"},
  };
  CameraPixelConverter converter;
  // Each refusal returns false with a reason naming the layout kind and its size, or the
  // unsupported shifts as powers of two.
  for (const auto& c : cases) {
    cv::Mat out;
    std::string reason;
    EXPECT_FALSE(converter.ToBgra(c.layout, out, reason));
    EXPECT_EQ(reason, c.reason);
  }
}
