#pragma once
// The parameter blocks the engine hands to the camera canvas, keying and beauty kernels, byte
// for byte (little-endian, set with setBytes at buffer index 0). Plain and dependency-free: the
// shader libraries include it too.
#include <cstddef>
#include <cstdint>

namespace pexon::gpu {

struct CameraCanvasShaderParams {
  int32_t placement[4];     // x, y, width, height of the whole source on the canvas
  int32_t crop[4];          // x, y, width, height of the canvas part scaled to the output
  int32_t outputSize[2];    // width, height
  int32_t sourceSize[2];    // width, height of the source picture
  float rowRed[4];          // Ys, 0, Rcr, Roff
  float rowGreen[4];        // Ys, Gcb, Gcr, Goff
  float rowBlue[4];         // Ys, Bcb, 0, Boff
  int32_t sourceKind;       // 0 BGRA, 1 NV12, 2 YUY2, 3 planar YUV
  int32_t mirror;           // 1: mirror the output left to right
  int32_t chromaShiftX;
  int32_t chromaShiftY;
};
static_assert(sizeof(CameraCanvasShaderParams) == 112);
static_assert(offsetof(CameraCanvasShaderParams, rowRed) == 48);
static_assert(offsetof(CameraCanvasShaderParams, sourceKind) == 96);
static_assert(offsetof(CameraCanvasShaderParams, chromaShiftY) == 108);

struct ChromaKeyShaderParams {
  float color[4];           // colour factors red, green, blue and opacity
  float keyRgb[3];          // key colour, 0..1
  float pad28;
  float keyCbCr[2];         // key colour's Cb, Cr
  float pad40[2];
  float similarity;
  float smoothness;
  float spill;              // the third key value
  float contrast;
  float brightness;
  float gamma;
  int32_t spillOn;          // 1 when the settings' flag word is 0
  float clip;               // the fourth key value
  int32_t mirror;           // 1 when the settings' flag byte (mirror off) is false
  int32_t keyOff;           // 1: no colour key
  int32_t personAlpha;      // 1: the person alpha at buffer 1 gives the alpha
  int32_t pad92;
  int32_t autoFill;         // 1: the Auto-fill area takes part
  float autoFillEdge;
  float autoFillWinding;    // +1 or -1
  int32_t pad108;
  float autoFillQuad[8];    // x0, y0, x1, y1, x2, y2, x3, y3 in 0..1 of the picture
};
static_assert(sizeof(ChromaKeyShaderParams) == 144);
static_assert(offsetof(ChromaKeyShaderParams, keyCbCr) == 32);
static_assert(offsetof(ChromaKeyShaderParams, similarity) == 48);
static_assert(offsetof(ChromaKeyShaderParams, spillOn) == 72);
static_assert(offsetof(ChromaKeyShaderParams, mirror) == 80);
static_assert(offsetof(ChromaKeyShaderParams, autoFill) == 96);
static_assert(offsetof(ChromaKeyShaderParams, autoFillQuad) == 112);

// Width and height of the person alpha at buffer index 2; 1 x 1 when none is bound.
struct PersonAlphaSize {
  int32_t width;
  int32_t height;
};
static_assert(sizeof(PersonAlphaSize) == 8);

struct BeautyShaderParams {
  float strength;           // 0.5 natural, 0.75 refined, 1 polished
  int32_t flag;             // 1 when the settings' flag word is 0
  uint32_t frame;           // the beauty frame counter before this run
  int32_t pad12;
};
static_assert(sizeof(BeautyShaderParams) == 16);

}  // namespace pexon::gpu
