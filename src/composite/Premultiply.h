#pragma once
#include <opencv2/core/mat.hpp>

namespace pexon::composite {

// Premultiplies an 8-bit BGRA picture with straight alpha in place: every colour channel becomes
// round(colour x alpha / 255). Blending takes premultiplied layers only. Throws
// std::invalid_argument for any other picture type.
void PremultiplyAlpha(cv::Mat& bgra);

}  // namespace pexon::composite
