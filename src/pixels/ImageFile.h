#pragma once
// Picture files and their bytes. PNG and JPEG are read and written here with libpng and
// libjpeg-turbo; a file in any other format (TIFF, WebP, BMP, ...) is read by OpenCV's image codecs,
// which are loaded on the first such file only, so that the engine starts without them.
#include <cstdint>
#include <filesystem>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace pexon::image {

enum class ReadAs {
  Bgr,       // 8-bit BGR, whatever the file holds (alpha dropped, gray widened, 16-bit narrowed)
  AsStored,  // the file's own layout: gray, BGR or BGRA, 8 or 16 bits a sample
};

// The picture in a file, or an empty matrix when it cannot be read or decoded. Behaves as
// cv::imread with IMREAD_COLOR (Bgr) or IMREAD_UNCHANGED (AsStored). Never throws.
cv::Mat ReadImageFile(const std::filesystem::path& path, ReadAs as);

// The same from bytes in memory.
cv::Mat DecodeImage(const std::uint8_t* bytes, std::size_t size, ReadAs as);

// PNG of an 8- or 16-bit gray, BGR or BGRA picture. False (and `out` empty) for any other layout
// or when libpng fails.
bool EncodePng(const cv::Mat& picture, std::vector<std::uint8_t>& out);

// Baseline JPEG (4:2:0, quality clamped to 1-100) of an 8-bit gray, BGR or BGRA picture (alpha ignored).
bool EncodeJpeg(const cv::Mat& picture, int quality, std::vector<std::uint8_t>& out);

// Writes the PNG of `picture` to `path`; false when it cannot be encoded or written.
bool WritePngFile(const std::filesystem::path& path, const cv::Mat& picture);

}  // namespace pexon::image
