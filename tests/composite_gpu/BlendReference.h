#pragma once
// A scalar CPU reference of the compositor's per-pixel blend rules, written plainly for tests:
// float arithmetic, 8-bit RGBA canvas stored after every pass as the GPU canvases are.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace pexon::test {

struct RefLayer {
  cv::Mat bgra;  // CV_8UC4 premultiplied, B G R A
  int x = 0, y = 0, width = 0, height = 0;
  float opacity = 1.f;
  float srcLeft = 0.f, srcTop = 0.f, srcRight = 1.f, srcBottom = 1.f;
  float cornerRadius = 0.f;
  bool opaque = false;
};

inline uint8_t RefByte(float v) {
  v = std::min(std::max(v, 0.f), 1.f);
  return uint8_t(std::floor(v * 255.f + 0.5f));
}

// Texel (x, y) of a BGRA picture as RGBA floats; coordinates clamped to the edges.
inline void RefTexel(const cv::Mat& bgra, int x, int y, float out[4]) {
  x = std::min(std::max(x, 0), bgra.cols - 1);
  y = std::min(std::max(y, 0), bgra.rows - 1);
  const cv::Vec4b p = bgra.at<cv::Vec4b>(y, x);
  out[0] = p[2] / 255.f, out[1] = p[1] / 255.f, out[2] = p[0] / 255.f, out[3] = p[3] / 255.f;
}

// Bilinear sample at normalised (u, v), pixel centres at half texels, edges clamped.
inline void RefSample(const cv::Mat& bgra, double u, double v, float out[4]) {
  const double fx = u * bgra.cols - 0.5, fy = v * bgra.rows - 0.5;
  const double x0 = std::floor(fx), y0 = std::floor(fy);
  const float ax = float(fx - x0), ay = float(fy - y0);
  float a[4], b[4], c[4], d[4];
  RefTexel(bgra, int(x0), int(y0), a);
  RefTexel(bgra, int(x0) + 1, int(y0), b);
  RefTexel(bgra, int(x0), int(y0) + 1, c);
  RefTexel(bgra, int(x0) + 1, int(y0) + 1, d);
  for (int i = 0; i < 4; ++i) {
    const float top = a[i] * (1 - ax) + b[i] * ax;
    const float bottom = c[i] * (1 - ax) + d[i] * ax;
    out[i] = top * (1 - ay) + bottom * ay;
  }
}

// Draws one layer over an RGBA8 canvas (first: over transparent black).
inline void RefBlend(cv::Mat& canvasRgba, const RefLayer& l, bool first) {
  cv::Mat out(canvasRgba.rows, canvasRgba.cols, CV_8UC4);
  const float r = std::min({std::max(l.cornerRadius, 0.f), l.width * 0.5f, l.height * 0.5f});
  const float opacity = std::min(std::max(l.opacity, 0.f), 1.f);
  for (int y = 0; y < canvasRgba.rows; ++y) {
    for (int x = 0; x < canvasRgba.cols; ++x) {
      float k[4] = {0, 0, 0, 0};
      if (!first) {
        const cv::Vec4b c = canvasRgba.at<cv::Vec4b>(y, x);
        for (int i = 0; i < 4; ++i) k[i] = c[i] / 255.f;
      }
      float res[4] = {k[0], k[1], k[2], k[3]};
      const bool inside = x >= l.x && x < l.x + l.width && y >= l.y && y < l.y + l.height;
      bool draw = inside;
      if (inside && r > 0.f) {
        const float px = x + 0.5f, py = y + 0.5f;
        const float cx = std::min(std::max(px, l.x + r), l.x + l.width - r);
        const float cy = std::min(std::max(py, l.y + r), l.y + l.height - r);
        const float dx = px - cx, dy = py - cy;
        if (std::sqrt(dx * dx + dy * dy) - r > 0.5f) draw = false;
      }
      if (draw) {
        const double t = (x + 0.5 - l.x) / l.width, s = (y + 0.5 - l.y) / l.height;
        float p[4];
        RefSample(l.bgra, l.srcLeft + t * (l.srcRight - l.srcLeft), l.srcTop + s * (l.srcBottom - l.srcTop), p);
        const float w = l.opaque ? opacity : opacity * p[3];
        if (w >= 1.f) {
          res[0] = p[0], res[1] = p[1], res[2] = p[2], res[3] = 1.f;
        } else {
          for (int i = 0; i < 3; ++i) res[i] = p[i] * opacity + k[i] * (1 - w);
          res[3] = w + k[3] * (1 - w);
        }
      }
      out.at<cv::Vec4b>(y, x) = cv::Vec4b(RefByte(res[0]), RefByte(res[1]), RefByte(res[2]), RefByte(res[3]));
    }
  }
  canvasRgba = out;
}

// The composition of a stack (first drawn first) on an RGBA8 canvas of the given size.
inline cv::Mat RefCompose(int width, int height, const std::vector<RefLayer>& layers) {
  cv::Mat canvas(height, width, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  bool first = true;
  for (const RefLayer& l : layers) {
    RefBlend(canvas, l, first);
    first = false;
  }
  return canvas;
}

// Largest per-channel difference of two pictures of the same size and type.
inline int MaxDiff(const cv::Mat& a, const cv::Mat& b) {
  int worst = 0;
  for (int y = 0; y < a.rows; ++y) {
    const uint8_t* pa = a.ptr<uint8_t>(y);
    const uint8_t* pb = b.ptr<uint8_t>(y);
    for (int i = 0; i < a.cols * a.channels(); ++i) worst = std::max(worst, std::abs(int(pa[i]) - int(pb[i])));
  }
  return worst;
}

// A random premultiplied BGRA picture (colour never above alpha).
inline cv::Mat RandomPremultiplied(int w, int h, uint32_t seed, bool opaque = false) {
  cv::Mat m(h, w, CV_8UC4);
  uint32_t s = seed * 2654435761u + 1;
  auto next = [&] {
    s ^= s << 13, s ^= s >> 17, s ^= s << 5;
    return s;
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint8_t a = opaque ? 255 : uint8_t(next() % 256);
      cv::Vec4b& p = m.at<cv::Vec4b>(y, x);
      for (int c = 0; c < 3; ++c) p[c] = uint8_t(a == 0 ? 0 : next() % (a + 1));
      p[3] = a;
    }
  }
  return m;
}

}  // namespace pexon::test
