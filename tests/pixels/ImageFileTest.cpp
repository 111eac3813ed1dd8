// The picture file helper decodes and encodes as OpenCV's codecs do: each layout a PNG or JPEG can
// hold comes out with the type and pixels cv::imdecode gives, other formats go through OpenCV, and
// damaged bytes give an empty picture.
#include <png.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "pixels/ImageFile.h"
#include "support/EngineProcess.h"

namespace {

using pexon::image::ReadAs;
using Bytes = std::vector<std::uint8_t>;

// A gradient with every channel distinct, so a swapped or dropped channel shows.
cv::Mat Pattern(int rows, int cols, int type) {
  // Each value is (x*37 + y*11 + c*71) scaled by top/255 and by 0.9, then wrapped at top. For 8
  // bits at x=1, y=0, c=2 that is 179*0.9 = 161.1, stored as 161. For 16 bits the scale is 257,
  // giving 41406. Only 8-bit and 16-bit unsigned types are used with it.
  cv::Mat out(rows, cols, type);
  const int channels = out.channels();
  const double top = out.depth() == CV_16U ? 65535.0 : 255.0;
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      for (int c = 0; c < channels; ++c) {
        const double v = std::fmod((x * 37 + y * 11 + c * 71) * (top / 255.0) * 0.9, top);
        if (out.depth() == CV_16U) {
          out.ptr<std::uint16_t>(y)[x * channels + c] = static_cast<std::uint16_t>(v);
        } else {
          out.ptr<std::uint8_t>(y)[x * channels + c] = static_cast<std::uint8_t>(v);
        }
      }
    }
  }
  return out;
}

// Equal only when type, size and every element match exactly. Two empty pictures of the same type
// and size count as equal without calling cv::norm, which is how an expected empty result gets
// compared.
bool Same(const cv::Mat& a, const cv::Mat& b) {
  return a.type() == b.type() && a.size() == b.size() && (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0);
}

// What OpenCV's decoder makes of the bytes, for both ways of reading.
void ExpectAsOpenCv(const Bytes& bytes, const std::string& what) {
  // Each of our read modes is paired with the OpenCV flag it must match: Bgr with IMREAD_COLOR,
  // AsStored with IMREAD_UNCHANGED.
  for (const auto& [as, flag] : {std::pair{ReadAs::Bgr, cv::IMREAD_COLOR}, std::pair{ReadAs::AsStored, cv::IMREAD_UNCHANGED}}) {
    const cv::Mat ours = pexon::image::DecodeImage(bytes.data(), bytes.size(), as);
    const cv::Mat theirs = cv::imdecode(bytes, flag);
    EXPECT_TRUE(Same(ours, theirs)) << what << " read as " << (as == ReadAs::Bgr ? "BGR" : "stored") << ": type "
                                    << ours.type() << " vs " << theirs.type() << ", size " << ours.size() << " vs "
                                    << theirs.size();
  }
}

// libpng write callback: the I/O pointer is the Bytes vector given to png_set_write_fn, and each
// block libpng emits is appended in order.
void PngAppend(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

// A PNG in a layout OpenCV's writer never makes: palette, tRNS, interlacing, 1-bit gray.
struct RawPng {
  // A libpng PNG_COLOR_TYPE_* value and bits per sample, passed straight to png_set_IHDR.
  int colorType;
  int bitDepth;
  bool interlaced = false;
  bool transparency = false;
};

Bytes WriteRawPng(const RawPng& spec, int width, int height) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by longjmp back to this point. The partial bytes are then dropped and an
  // empty vector is returned, which callers assert against.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, PngAppend, nullptr);
  png_set_IHDR(png, info, width, height, spec.bitDepth, spec.colorType,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
               PNG_FILTER_TYPE_BASE);
  std::vector<png_color> palette;
  if (spec.colorType == PNG_COLOR_TYPE_PALETTE) {
    // Sixteen palette entries, so every index the rows below hold, 0 to 15, names one of them.
    for (int i = 0; i < 16; ++i) palette.push_back({png_byte(i * 16), png_byte(255 - i * 9), png_byte(i * 5)});
    png_set_PLTE(png, info, palette.data(), int(palette.size()));
  }
  png_byte alphas[16];
  png_color_16 key{};
  if (spec.transparency) {
    // Alphas run 0, 17, ... 255. libpng takes all 16 for a palette and only the key colour for
    // gray or RGB.
    for (int i = 0; i < 16; ++i) alphas[i] = png_byte(i * 17);
    key.red = 3, key.green = 40, key.blue = 7, key.gray = 1;
    png_set_tRNS(png, info, alphas, spec.colorType == PNG_COLOR_TYPE_PALETTE ? 16 : 0, &key);
  }
  png_write_info(png, info);
  // Samples per pixel, used only for the row size; palette and gray count as one.
  const int channels = spec.colorType == PNG_COLOR_TYPE_RGB          ? 3
                       : spec.colorType == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                       : spec.colorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                     : 1;
  // Bits per row rounded up to whole bytes. A 19-pixel 4-bit palette row is (76+7)/8 = 10 bytes,
  // and a 19-pixel 1-bit gray row is (19+7)/8 = 3 bytes with 5 padding bits.
  const std::size_t rowBytes = (std::size_t(width) * channels * spec.bitDepth + 7) / 8;
  std::vector<std::vector<png_byte>> rows(height, std::vector<png_byte>(rowBytes));
  std::vector<png_bytep> pointers;
  for (int y = 0; y < height; ++y) {
    for (std::size_t i = 0; i < rowBytes; ++i) {
      // An 8-bit palette row cycles indices 0 to 15 to stay inside the palette. Every other layout
      // takes i*29 + y*3 wrapped to a byte; in a 4-bit palette that packs two nibbles, each below
      // 16.
      rows[y][i] = png_byte(spec.colorType == PNG_COLOR_TYPE_PALETTE && spec.bitDepth == 8 ? (i + y) % 16 : i * 29 + y * 3);
    }
    pointers.push_back(rows[y].data());
  }
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// EXPECT rather than ASSERT, so a failed encode records a failure and hands back an empty vector
// that the caller goes on with.
Bytes OpenCvEncode(const char* ext, const cv::Mat& picture, std::vector<int> params = {}) {
  Bytes out;
  EXPECT_TRUE(cv::imencode(ext, picture, out, params)) << ext;
  return out;
}

// A JPEG whose EXIF block turns the picture a quarter (orientation 6).
Bytes WithExifOrientation(const Bytes& jpeg) {
  const std::uint8_t exif[] = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 0x2A, 0, 8, 0, 0, 0,
                               1,    0,    0x12, 0x01, 3,   0,   1,   0,   0, 0, 6,   0,   0,    0, 0, 0, 0, 0};
  // The block goes right after the JPEG's two-byte start marker, ahead of every segment OpenCV
  // wrote.
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), std::begin(exif), std::end(exif));
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

TEST(ImageFile, PngOfEveryLayoutDecodesAsOpenCvDecodesIt) {
  // All six 8- and 16-bit layouts of one, three and four channels, each checked three ways:
  // against OpenCV's reading, as an exact round trip, and as OpenCV reading our bytes back.
  for (int type : {CV_8UC1, CV_8UC3, CV_8UC4, CV_16UC1, CV_16UC3, CV_16UC4}) {
    const cv::Mat picture = Pattern(13, 21, type);
    Bytes ours;
    ASSERT_TRUE(pexon::image::EncodePng(picture, ours)) << type;
    ExpectAsOpenCv(ours, "our PNG of type " + std::to_string(type));
    EXPECT_TRUE(Same(pexon::image::DecodeImage(ours.data(), ours.size(), ReadAs::AsStored), picture))
        << "round trip of type " << type;
    EXPECT_TRUE(Same(cv::imdecode(ours, cv::IMREAD_UNCHANGED), picture)) << "OpenCV reads our PNG of type " << type;
  }
  const struct {
    const char* name;
    RawPng spec;
  } raws[] = {
      {"palette", {PNG_COLOR_TYPE_PALETTE, 8}},
      {"palette with alpha", {PNG_COLOR_TYPE_PALETTE, 8, false, true}},
      {"4-bit palette", {PNG_COLOR_TYPE_PALETTE, 4}},
      {"1-bit gray", {PNG_COLOR_TYPE_GRAY, 1}},
      {"gray with a transparent key", {PNG_COLOR_TYPE_GRAY, 8, false, true}},
      {"RGB with a transparent key", {PNG_COLOR_TYPE_RGB, 8, false, true}},
      {"interlaced RGB", {PNG_COLOR_TYPE_RGB, 8, true}},
      {"interlaced 16-bit gray", {PNG_COLOR_TYPE_GRAY, 16, true}},
  };
  for (const auto& raw : raws) {
    // A width of 19 makes the bit-packed rows end partway through a byte.
    const Bytes bytes = WriteRawPng(raw.spec, 19, 7);
    ASSERT_FALSE(bytes.empty()) << raw.name;
    ExpectAsOpenCv(bytes, raw.name);
  }
  // Gray with alpha: OpenCV's own writer cannot make it, so from a hand-made file.
  const Bytes grayAlpha = WriteRawPng({PNG_COLOR_TYPE_GRAY_ALPHA, 8}, 5, 3);
  ASSERT_FALSE(grayAlpha.empty());
  ExpectAsOpenCv(grayAlpha, "gray with alpha");
}

TEST(ImageFile, JpegDecodesAndEncodesAsOpenCvDoes) {
  const cv::Mat bgr = Pattern(40, 56, CV_8UC3);
  const cv::Mat gray = Pattern(40, 56, CV_8UC1);
  // Byte-for-byte equality with OpenCV's encoder at each quality, from the lowest to the highest.
  for (int quality : {1, 80, 95, 100}) {
    Bytes ours;
    ASSERT_TRUE(pexon::image::EncodeJpeg(bgr, quality, ours));
    EXPECT_EQ(ours, OpenCvEncode(".jpg", bgr, {cv::IMWRITE_JPEG_QUALITY, quality})) << "quality " << quality;
  }
  Bytes fromBgra;
  cv::Mat bgra;
  cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
  ASSERT_TRUE(pexon::image::EncodeJpeg(bgra, 80, fromBgra));
  // The BGRA picture must give the same bytes as the BGR one, so the fourth channel is dropped
  // before encoding.
  EXPECT_EQ(fromBgra, OpenCvEncode(".jpg", bgr, {cv::IMWRITE_JPEG_QUALITY, 80})) << "alpha is ignored";
  Bytes grayJpeg;
  ASSERT_TRUE(pexon::image::EncodeJpeg(gray, 90, grayJpeg));
  EXPECT_EQ(grayJpeg, OpenCvEncode(".jpg", gray, {cv::IMWRITE_JPEG_QUALITY, 90}));

  ExpectAsOpenCv(OpenCvEncode(".jpg", bgr), "colour JPEG");
  ExpectAsOpenCv(grayJpeg, "gray JPEG");
  ExpectAsOpenCv(OpenCvEncode(".jpg", bgr, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}), "progressive JPEG");
  const Bytes turned = WithExifOrientation(OpenCvEncode(".jpg", bgr));
  ExpectAsOpenCv(turned, "JPEG with an EXIF orientation");
  // Pattern is 40 rows by 56 columns, and cv::Size is width then height. Size(40, 56) therefore
  // means the colour read came out turned a quarter.
  EXPECT_EQ(pexon::image::DecodeImage(turned.data(), turned.size(), ReadAs::Bgr).size(), cv::Size(40, 56))
      << "a colour read turns the picture";
}

TEST(ImageFile, OtherFormatsComeThroughOpenCv) {
  pexon::test::TempDir dir;
  const cv::Mat bgr = Pattern(9, 12, CV_8UC3);
  for (const char* name : {"p.bmp", "p.tiff", "p.webp", "p.ppm"}) {
    const auto path = dir.path() / name;
    ASSERT_TRUE(cv::imwrite(path.string(), bgr)) << name;
    for (const auto& [as, flag] : {std::pair{ReadAs::Bgr, cv::IMREAD_COLOR}, std::pair{ReadAs::AsStored, cv::IMREAD_UNCHANGED}}) {
      // Each format is compared with cv::imread in both read modes.
      EXPECT_TRUE(Same(pexon::image::ReadImageFile(path, as), cv::imread(path.string(), flag))) << name;
    }
  }
  const auto floats = dir.path() / "float.tiff";
  ASSERT_TRUE(cv::imwrite(floats.string(), cv::Mat(2, 2, CV_32FC3, cv::Scalar(0.5, 0.25, 1.0))));
  // A float TIFF read as stored keeps its 32-bit float depth.
  EXPECT_EQ(pexon::image::ReadImageFile(floats, ReadAs::AsStored).type(), CV_32FC3) << "depth kept as stored";
}

TEST(ImageFile, DamagedOrMissingFilesGiveAnEmptyPicture) {
  pexon::test::TempDir dir;
  Bytes png;
  ASSERT_TRUE(pexon::image::EncodePng(Pattern(30, 30, CV_8UC3), png));
  const Bytes jpeg = OpenCvEncode(".jpg", Pattern(30, 30, CV_8UC3));
  Bytes hugePng = png;  // width field 0x7fffffff
  // Bytes 16 to 19 are the PNG header's big-endian width, after the 8-byte signature and the
  // chunk's length and type.
  hugePng[16] = 0x7F, hugePng[17] = hugePng[18] = hugePng[19] = 0xFF;
  Bytes badCrc = png;
  // Byte 20 begins the height. Flipping it without updating the header's stored checksum makes the
  // two disagree.
  badCrc[20] ^= 0xFF;
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"text", Bytes{'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c'}},
      {"PNG signature only", Bytes(png.begin(), png.begin() + 8)},
      {"PNG cut in its pixels", Bytes(png.begin(), png.begin() + png.size() / 2)},
      {"PNG wider than any picture", hugePng},
      {"PNG with a broken header checksum", badCrc},
      {"JPEG markers only", Bytes(jpeg.begin(), jpeg.begin() + 4)},
  };
  for (const auto& c : cases) {
    for (ReadAs as : {ReadAs::Bgr, ReadAs::AsStored}) {
      // Every case must come back empty from both read modes and from the file path too.
      EXPECT_TRUE(pexon::image::DecodeImage(c.bytes.data(), c.bytes.size(), as).empty()) << c.name;
    }
    const auto path = dir.path() / "damaged";
    // The temporary stream closes at the end of this statement, so the whole case is on disk
    // before ReadImageFile opens it; each case overwrites the last.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(c.bytes.data()), std::streamsize(c.bytes.size()));
    EXPECT_TRUE(pexon::image::ReadImageFile(path, ReadAs::AsStored).empty()) << c.name;
  }
  // A JPEG cut short still decodes, to the whole picture's size with its missing rows gray.
  const Bytes cut(jpeg.begin(), jpeg.begin() + jpeg.size() * 2 / 3);
  const cv::Mat whole = pexon::image::DecodeImage(jpeg.data(), jpeg.size(), ReadAs::Bgr);
  const cv::Mat part = pexon::image::DecodeImage(cut.data(), cut.size(), ReadAs::Bgr);
  ASSERT_EQ(part.size(), whole.size());
  // Row 29, column 29 is the bottom-right pixel of the 30 by 30 picture, past the cut, so it holds
  // the filler gray.
  EXPECT_EQ(part.at<cv::Vec3b>(29, 29), cv::Vec3b(128, 128, 128));
  EXPECT_TRUE(pexon::image::ReadImageFile(dir.path() / "absent.png", ReadAs::Bgr).empty());
}

TEST(ImageFile, AFileIsReadToItsEndEvenWhenItIsAPipe) {
  pexon::test::TempDir dir;
  const auto path = dir.path() / "page-01.png";
  // Opening a FIFO for reading blocks until a writer opens it, so the writer runs on its own
  // thread while ReadImageFile waits.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const cv::Mat picture = Pattern(64, 300, CV_8UC3);
  Bytes png;
  ASSERT_TRUE(pexon::image::EncodePng(picture, png));
  std::thread writer([&] {
    std::ofstream out(path, std::ios::binary);
    // The PNG arrives in flushed pieces of at most 1000 bytes, so a reader that stopped at its
    // first short read would decode only part of it.
    for (std::size_t at = 0; at < png.size(); at += 1000) {
      out.write(reinterpret_cast<const char*>(png.data() + at), std::streamsize(std::min<std::size_t>(1000, png.size() - at)));
      out.flush();
    }
  });
  const cv::Mat read = pexon::image::ReadImageFile(path, ReadAs::AsStored);
  writer.join();
  EXPECT_TRUE(Same(read, picture));
}

TEST(ImageFile, EncodersRefuseLayoutsTheFormatCannotHold) {
  // Starts non-empty so the next check shows that a refused encode clears the output.
  Bytes out{1, 2, 3};
  EXPECT_FALSE(pexon::image::EncodePng(cv::Mat(), out));
  EXPECT_TRUE(out.empty());
  // Two-channel, float and signed 8-bit pictures are refused by the PNG encoder.
  for (int type : {CV_8UC2, CV_32FC3, CV_8SC1}) EXPECT_FALSE(pexon::image::EncodePng(cv::Mat(2, 2, type, cv::Scalar::all(1)), out)) << type;
  // Sixteen-bit, two-channel and float pictures are refused by the JPEG encoder.
  for (int type : {CV_16UC3, CV_8UC2, CV_32FC1}) EXPECT_FALSE(pexon::image::EncodeJpeg(cv::Mat(2, 2, type, cv::Scalar::all(1)), 90, out)) << type;
  pexon::test::TempDir dir;
  // The parent folder does not exist and is not created, so the write fails.
  EXPECT_FALSE(pexon::image::WritePngFile(dir.path() / "missing" / "p.png", Pattern(2, 2, CV_8UC3)));
  const auto written = dir.path() / "p.png";
  ASSERT_TRUE(pexon::image::WritePngFile(written, Pattern(4, 5, CV_8UC4)));
  EXPECT_TRUE(Same(cv::imread(written.string(), cv::IMREAD_UNCHANGED), Pattern(4, 5, CV_8UC4)));
}

}  // namespace
