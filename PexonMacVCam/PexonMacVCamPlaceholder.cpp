/*
 * Builds the not-running card once and hands it out as timed samples. makeFrame draws into a BGRA
 * buffer, first a black fill and then the bundle's logo as loaded by loadLogo and placed by
 * renderLogo. It converts that buffer to a surface-backed '420v' buffer and caches the result in
 * frame_. sampleBuffer then pairs that same buffer with each new presentation time.
 */
#include "PexonMacVCamPlaceholder.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "PexonMacVCamDevice.h"
#include "linux_layer/UnifiedLog.h"
#include "output/vcam/CameraPixels.h"

using pexon::soft::PixelBuffer;
using pexon::soft::Ref;
using pexon::vcam_ext::LogLevel;
namespace host = pexon::vcam_host;

namespace {
constexpr const char* kCategory = "Placeholder";
constexpr const char* kLogoName = "pexon-app-not-running.png";
}  // namespace

PexonMacVCamPlaceholder::PexonMacVCamPlaceholder(int width, int height, std::string bundle)
    : width_(width), height_(height), bundle_(std::move(bundle)) {}

std::optional<host::SampleBuffer> PexonMacVCamPlaceholder::sampleBuffer(const host::Time& time) {
  // A failed build leaves frame_ empty, so the next call tries again.
  if (!frame_) frame_ = makeFrame();
  if (!frame_) return std::nullopt;
  // The same pixels every time: only the timing is new.
  return host::SampleBuffer{frame_->image, time, host::Time{1, 30}, frame_->format};
}

std::optional<PexonMacVCamPlaceholder::Frame> PexonMacVCamPlaceholder::makeFrame() {
  Ref<PixelBuffer> bgra = PixelBuffer::Create(width_, height_, pexon::soft::kFourCC_BGRA);
  if (!bgra) {
    pexon::vcam_ext::Log(kCategory, LogLevel::Error, fmt::format("Cannot create the placeholder card (status {})", -1));
    return std::nullopt;
  }
  bgra->Lock();
  renderLogo(*bgra);
  bgra->Unlock();
  Ref<PixelBuffer> image = convertTo420v(*bgra);
  if (!image) return std::nullopt;
  return Frame{image, pexonCameraFormatDescription(image->Width(), image->Height())};
}

void PexonMacVCamPlaceholder::renderLogo(PixelBuffer& buffer) {
  std::uint8_t* base = buffer.BaseAddress(0);
  if (base == nullptr) return;
  const std::size_t stride = buffer.BytesPerRow(0);
  // Opaque black: blue, green, red 0 and alpha 255 in memory order.
  for (int y = 0; y < height_; ++y) {
    std::uint32_t* row = reinterpret_cast<std::uint32_t*>(base + std::size_t(y) * stride);
    std::fill(row, row + width_, 0xFF000000u);
  }
  auto logo = loadLogo();
  if (!logo || logo->cols == 0 || logo->rows == 0) return;
  // Shrinks to fit and never enlarges: a 960x540 logo on 1920x1080 gives factors 2, 2 and 1, so
  // factor 1, drawn as is at (480, 270); a 3840x1000 logo gives 0.5, so 1920x500 at (0, 290).
  const double factor = std::min({double(width_) / logo->cols, double(height_) / logo->rows, 1.0});
  const int drawnWidth = int(logo->cols * factor);
  const int drawnHeight = int(logo->rows * factor);
  // A very thin logo can round to zero pixels on one side; then only the black remains.
  if (drawnWidth <= 0 || drawnHeight <= 0) return;
  cv::Mat drawn;
  if (drawnWidth == logo->cols && drawnHeight == logo->rows) {
    drawn = *logo;
  } else {
    // INTER_AREA averages source pixels, which suits shrinking.
    cv::resize(*logo, drawn, cv::Size(drawnWidth, drawnHeight), 0, 0, cv::INTER_AREA);
  }
  const int x0 = (width_ - drawnWidth) / 2;
  const int y0 = (height_ - drawnHeight) / 2;
  // The logo's own transparency blends onto the black: premultiplied colour over black.
  for (int y = 0; y < drawnHeight; ++y) {
    const std::uint8_t* s = drawn.ptr<std::uint8_t>(y);
    std::uint8_t* d = base + std::size_t(y0 + y) * stride + std::size_t(x0) * 4;
    for (int x = 0; x < drawnWidth * 4; x += 4) {
      const unsigned a = s[x + 3];
      // Adding 127 before dividing by 255 rounds to nearest: colour 200 at alpha 128 gives (25600
      // + 127) / 255 = 100.
      d[x] = std::uint8_t((s[x] * a + 127) / 255);
      d[x + 1] = std::uint8_t((s[x + 1] * a + 127) / 255);
      d[x + 2] = std::uint8_t((s[x + 2] * a + 127) / 255);
      d[x + 3] = 255;
    }
  }
}

std::optional<cv::Mat> PexonMacVCamPlaceholder::loadLogo() {
  const std::filesystem::path path = std::filesystem::path(bundle_) / kLogoName;
  cv::Mat image;
  std::error_code ec;
  // A missing file and a decode error both leave image empty and lead to the black-card path
  // below.
  if (std::filesystem::is_regular_file(path, ec)) {
    try {
      image = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception&) {
      image.release();
    }
  }
  if (image.empty() || (image.depth() != CV_8U && image.depth() != CV_16U)) {
    pexon::vcam_ext::Log(kCategory, LogLevel::Error, "Cannot load pexon-app-not-running.png; showing black");
    return std::nullopt;
  }
  // Dividing by 257 maps the 16-bit range onto 8 bits: 65535 becomes 255.
  if (image.depth() == CV_16U) image.convertTo(image, CV_8U, 1.0 / 257.0);
  cv::Mat bgra;
  switch (image.channels()) {
    case 1: cv::cvtColor(image, bgra, cv::COLOR_GRAY2BGRA); break;
    case 3: cv::cvtColor(image, bgra, cv::COLOR_BGR2BGRA); break;
    // Four-channel images are taken as BGRA in OpenCV's order, sharing the decoded data without a
    // copy.
    case 4: bgra = image; break;
    default:
      pexon::vcam_ext::Log(kCategory, LogLevel::Error, "Cannot load pexon-app-not-running.png; showing black");
      return std::nullopt;
  }
  return bgra;
}

Ref<PixelBuffer> PexonMacVCamPlaceholder::convertTo420v(PixelBuffer& bgra) {
  // Surface-backed, so that the one buffer reaches every client without a copy.
  Ref<PixelBuffer> image = PixelBuffer::Create(width_, height_, pexon::soft::kFourCC_420v, true);
  if (!image) {
    pexon::vcam_ext::Log(kCategory, LogLevel::Error,
                         fmt::format("Cannot create the placeholder's 420v buffer (status {})", -1));
    return nullptr;
  }
  // The conversion reads the BGRA rows with their own stride, which can exceed width * 4.
  if (!pexon::mac_vcam::FillCameraPixelBuffer(image.get(), bgra.BaseAddress(0), pexon::PixelOrder::Bgra,
                                              bgra.BytesPerRow(0))) {
    pexon::vcam_ext::Log(kCategory, LogLevel::Error, fmt::format("Cannot convert the placeholder to 420v (status {})", -1));
    return nullptr;
  }
  return image;
}
