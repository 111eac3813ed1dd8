#pragma once
// A CPU drawing of what the GPU compositor makes of an input list: the reference the GPU
// composition is checked against. Nothing in the engine calls it.
#include <functional>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "platform/gpu/GpuTypes.h"

namespace pexon::composite {

// The picture (8-bit B, G, R, A, premultiplied) of a texture of the input lists.
using TexturePicture = std::function<cv::Mat(const GPUTextureHandle&)>;

// Draws `current` in list order over transparent black and, when `outgoing` holds inputs, lays
// the outgoing scene over it as an opaque full-frame picture at opacity 1 - blend. Returns an
// 8-bit picture of `size` in R, G, B, A order, as the compositor's readbacks are.
cv::Mat DrawLayersOnCpu(const std::vector<GPULayerInput>& current, const std::vector<GPULayerInput>* outgoing,
                        float blend, cv::Size size, const TexturePicture& pictureOf);

}  // namespace pexon::composite
