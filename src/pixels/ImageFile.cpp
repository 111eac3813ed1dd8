/*
 * Reads and writes picture bytes. DecodeImage sniffs the signature, decodes PNG with libpng and
 * JPEG with libjpeg, and passes other formats, plus JPEGs the libjpeg path declines, to
 * cv::imdecode loaded through dlopen on first need. Library errors leave by longjmp to a setjmp in
 * the helper that made the library call, so each helper keeps its state in a job struct owned by
 * its caller, and no exception crosses the libraries. ReadImageFile loads a whole file and then
 * decodes it; the encoders check the matrix layout first and fill a byte vector.
 */
#include "pixels/ImageFile.h"

#include <dlfcn.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "logging/Log.h"

namespace pexon::image {

namespace {

// The bounds OpenCV's codecs apply, so that a file they refuse is refused here too.
constexpr std::uint64_t kMaxSide = 1u << 20;
constexpr std::uint64_t kMaxPixels = 1u << 30;

bool SizeAllowed(std::uint64_t width, std::uint64_t height) {
  // The product is taken in 64 bits, so two sides at kMaxSide multiply without overflow. For
  // example, 40000 x 40000 passes both side checks, but its 1.6e9 pixels exceed kMaxPixels (about
  // 1.07e9).
  return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide && width * height <= kMaxPixels;
}

// Allocates the picture; false instead of an exception, which must not cross libpng or libjpeg.
bool Allocate(cv::Mat& picture, int rows, int cols, int type) {
  try {
    picture.create(rows, cols, type);
    return true;
  } catch (...) {
    return false;
  }
}

bool IsPng(const std::uint8_t* bytes, std::size_t size) { return size >= 8 && png_sig_cmp(bytes, 0, 8) == 0; }
// A JPEG starts with the start-of-image marker followed by the 0xFF of the next marker, so three
// bytes are needed for the check.
bool IsJpeg(const std::uint8_t* bytes, std::size_t size) {
  return size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

// ---- PNG -------------------------------------------------------------------------------------

struct PngInput {
  const std::uint8_t* bytes;
  std::size_t size;
  std::size_t at = 0;
};

// Errors jump back to the setjmp in DecodePngInto or EncodePngInto, and PngQuiet discards
// warnings.
[[noreturn]] void PngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngQuiet(png_structp, png_const_charp) {}

void PngRead(png_structp png, png_bytep into, png_size_t count) {
  auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
  // `at` never passes `size`, so the subtraction cannot wrap; a request past the end raises a
  // libpng error that longjmps out.
  if (count > in->size - in->at) png_error(png, "truncated");
  std::memcpy(into, in->bytes + in->at, count);
  in->at += count;
}

struct PngDecode {
  PngInput input;
  ReadAs as;
  cv::Mat picture;
  std::vector<png_bytep> rows;
};

// The layout cv::imread gives a PNG: tRNS turns RGB and palette pictures into four channels,
// gray with alpha becomes BGRA, plain gray stays one channel.
int PngChannels(int colorType, bool transparency) {
  switch (colorType) {
    case PNG_COLOR_TYPE_RGB:
    case PNG_COLOR_TYPE_PALETTE:
      return transparency ? 4 : 3;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return 4;
    default:
      return 1;
  }
}

// Everything that libpng may leave by longjmp lives in `job`, owned by the caller.
bool DecodePngInto(PngDecode* job) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngFail, PngQuiet);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    job->picture.release();
    return false;
  }
  png_set_read_fn(png, &job->input, PngRead);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int bitDepth = png_get_bit_depth(png, info);
  const int colorType = png_get_color_type(png, info);
  if (!SizeAllowed(width, height)) png_error(png, "size");
  const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  const bool bgr = job->as == ReadAs::Bgr;
  // A Bgr read always yields three 8-bit channels; otherwise PngChannels picks 1, 3 or 4, and only
  // then are 16-bit samples kept.
  const int channels = bgr ? 3 : PngChannels(colorType, transparency);
  const bool deep = bitDepth == 16 && !bgr;
  const bool sourceGray = (colorType & PNG_COLOR_MASK_COLOR) == 0;

  // The transforms below bring every colour type to the chosen layout. For example, a palette PNG
  // with tRNS read AsStored expands to RGB, gains alpha from tRNS and is ordered as BGRA; read as
  // Bgr, the same file expands and then has its alpha stripped.
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (channels == 4 && transparency && !sourceGray) png_set_tRNS_to_alpha(png);
  if (bitDepth == 16) {
    if (deep) {
      png_set_swap(png);  // host order
    } else {
      png_set_strip_16(png);
    }
  }
  // Gray sources are widened to RGB only when three or four channels are wanted, so a plain gray
  // PNG read AsStored stays one channel.
  if (channels >= 3 && sourceGray) png_set_gray_to_rgb(png);
  // Expanding a palette also turns its tRNS into alpha.
  const bool alphaAhead = (colorType & PNG_COLOR_MASK_ALPHA) != 0 || (transparency && colorType == PNG_COLOR_TYPE_PALETTE);
  if (channels == 3 && alphaAhead) png_set_strip_alpha(png);
  if (channels == 1 && (colorType & PNG_COLOR_MASK_ALPHA) != 0) png_set_strip_alpha(png);
  if (channels >= 3) png_set_bgr(png);
  // Interlace handling makes png_read_image run every Adam7 pass, so interlaced files fill the
  // same rows as plain ones.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);

  const std::size_t rowBytes = std::size_t(width) * channels * (deep ? 2 : 1);
  // After the transforms, libpng's row size must match the Mat row exactly, or rows would be
  // written past the buffer. For example, a 100-wide 16-bit RGB read AsStored needs 100*3*2 = 600
  // bytes.
  if (png_get_rowbytes(png, info) != rowBytes) png_error(png, "layout");
  if (!Allocate(job->picture, int(height), int(width), CV_MAKETYPE(deep ? CV_16U : CV_8U, channels))) {
    png_error(png, "memory");
  }
  // The row pointers point straight into the Mat, so libpng decodes in place without a second
  // copy.
  job->rows.assign(height, nullptr);
  for (png_uint_32 y = 0; y < height; ++y) job->rows[y] = job->picture.ptr<png_byte>(int(y));
  png_read_image(png, job->rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

struct PngEncode {
  const cv::Mat* picture;
  std::vector<png_bytep> rows;
  std::vector<std::uint8_t>* out;
};

void PngWrite(png_structp png, png_bytep data, png_size_t count) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + count);
}
void PngFlush(png_structp) {}

bool EncodePngInto(PngEncode* job) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngFail, PngQuiet);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  const cv::Mat& picture = *job->picture;
  const int channels = picture.channels();
  // EncodableLayout has already limited channels to 1, 3 or 4, so anything other than 1 or 3 is
  // written as RGBA.
  const int colorType = channels == 1 ? PNG_COLOR_TYPE_GRAY : channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA;
  png_set_write_fn(png, job->out, PngWrite, PngFlush);
  // Quick rather than small, as OpenCV's PNG writer does by default.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_level(png, 1);
  png_set_compression_strategy(png, 3);  // Z_RLE
  png_set_IHDR(png, info, png_uint_32(picture.cols), png_uint_32(picture.rows), picture.depth() == CV_16U ? 16 : 8,
               colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  // Set after png_write_info, these make libpng read rows in the Mat's BGR channel order and swap
  // the two bytes of each 16-bit sample while writing.
  if (channels >= 3) png_set_bgr(png);
  if (picture.depth() == CV_16U) png_set_swap(png);
  png_write_image(png, job->rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// ---- JPEG ------------------------------------------------------------------------------------

struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// The error manager is the first member of JpegError and info.err points at it, so the pointer can
// be cast back to reach the jump buffer.
[[noreturn]] void JpegFail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
void JpegQuiet(j_common_ptr) {}

// Errors leave by longjmp to `error.jump`; warnings are dropped.
jpeg_error_mgr* QuietErrors(JpegError& error) {
  jpeg_std_error(&error.manager);
  error.manager.error_exit = JpegFail;
  error.manager.output_message = JpegQuiet;
  return &error.manager;
}

enum class JpegOutcome { Picture, Failed, OtherDecoder };

struct JpegDecode {
  const std::uint8_t* bytes;
  std::size_t size;
  ReadAs as;
  cv::Mat picture;
  jpeg_decompress_struct info;
  JpegError error;
};

bool HasExif(const jpeg_decompress_struct& info) {
  for (jpeg_saved_marker_ptr m = info.marker_list; m != nullptr; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) return true;
  }
  return false;
}

// The decompress struct and the picture live in *job rather than in locals, so they keep defined
// values after the longjmp back to the setjmp below.
JpegOutcome DecodeJpegInto(JpegDecode* job) {
  job->info.err = QuietErrors(job->error);
  jpeg_create_decompress(&job->info);
  if (setjmp(job->error.jump)) {
    jpeg_destroy_decompress(&job->info);
    job->picture.release();
    return JpegOutcome::Failed;
  }
  jpeg_mem_src(&job->info, job->bytes, static_cast<unsigned long>(job->size));
  const bool bgr = job->as == ReadAs::Bgr;
  // A colour read turns the picture by its EXIF orientation; OpenCV's decoder does that.
  if (bgr) jpeg_save_markers(&job->info, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&job->info, TRUE);
  const J_COLOR_SPACE space = job->info.jpeg_color_space;
  // OtherDecoder sends the file on to OpenCV: CMYK and YCCK pictures, any colour space other than
  // gray, YCbCr or RGB, and a Bgr read of a file carrying an Exif APP1 segment.
  if (space == JCS_CMYK || space == JCS_YCCK || (bgr && HasExif(job->info)) ||
      (space != JCS_GRAYSCALE && space != JCS_YCbCr && space != JCS_RGB)) {
    jpeg_destroy_decompress(&job->info);
    return JpegOutcome::OtherDecoder;
  }
  // A gray JPEG stays one channel only for AsStored; a Bgr read asks libjpeg to expand it to BGR.
  const bool gray = space == JCS_GRAYSCALE && !bgr;
  job->info.out_color_space = gray ? JCS_GRAYSCALE : JCS_EXT_BGR;
  jpeg_start_decompress(&job->info);
  const JDIMENSION width = job->info.output_width;
  const JDIMENSION height = job->info.output_height;
  if (!SizeAllowed(width, height) || job->info.output_components != (gray ? 1 : 3)) {
    jpeg_destroy_decompress(&job->info);
    return JpegOutcome::Failed;
  }
  if (!Allocate(job->picture, int(height), int(width), gray ? CV_8UC1 : CV_8UC3)) {
    jpeg_destroy_decompress(&job->info);
    return JpegOutcome::Failed;
  }
  while (job->info.output_scanline < height) {
    JSAMPROW row = job->picture.ptr<JSAMPLE>(int(job->info.output_scanline));
    jpeg_read_scanlines(&job->info, &row, 1);
  }
  jpeg_finish_decompress(&job->info);
  jpeg_destroy_decompress(&job->info);
  return JpegOutcome::Picture;
}

struct JpegEncode {
  const cv::Mat* picture;
  int quality;
  jpeg_compress_struct info;
  JpegError error;
  // jpeg_mem_dest allocates and grows this buffer and sets size; EncodeJpeg frees it whether or
  // not encoding succeeded.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
};

bool EncodeJpegInto(JpegEncode* job) {
  job->info.err = QuietErrors(job->error);
  jpeg_create_compress(&job->info);
  if (setjmp(job->error.jump)) {
    jpeg_destroy_compress(&job->info);
    return false;
  }
  const cv::Mat& picture = *job->picture;
  jpeg_mem_dest(&job->info, &job->buffer, &job->size);
  job->info.image_width = JDIMENSION(picture.cols);
  job->info.image_height = JDIMENSION(picture.rows);
  const int channels = picture.channels();
  job->info.input_components = channels;
  // A four-channel Mat is read as BGRX, so its fourth byte is skipped and alpha never reaches the
  // file.
  job->info.in_color_space = channels == 1 ? JCS_GRAYSCALE : channels == 3 ? JCS_EXT_BGR : JCS_EXT_BGRX;
  jpeg_set_defaults(&job->info);
  jpeg_set_quality(&job->info, job->quality, TRUE);
  jpeg_start_compress(&job->info, TRUE);
  while (job->info.next_scanline < job->info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(picture.ptr<JSAMPLE>(int(job->info.next_scanline)));
    jpeg_write_scanlines(&job->info, &row, 1);
  }
  jpeg_finish_compress(&job->info);
  jpeg_destroy_compress(&job->info);
  return true;
}

// ---- Other formats ----------------------------------------------------------------------------

using ImdecodeFn = cv::Mat (*)(const cv::_InputArray&, int);

// cv::imdecode(InputArray, int) from OpenCV's image codecs, opened on first use.
ImdecodeFn OpenCvDecoder() {
  // The lambda runs once per process under static initialization, and a null result is cached too,
  // so a missing library warns once and is never retried. The library handle stays open because
  // the returned pointer points into it.
  static const ImdecodeFn decoder = []() -> ImdecodeFn {
    void* library = dlopen(PEXON_OPENCV_IMGCODECS_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      PEXON_WARN("general", "Pictures other than PNG and JPEG cannot be read: {}", dlerror());
      return nullptr;
    }
    void* symbol = dlsym(library, "_ZN2cv8imdecodeERKNS_11_InputArrayEi");
    if (symbol == nullptr) {
      PEXON_WARN("general", "Pictures other than PNG and JPEG cannot be read: {} has no cv::imdecode",
                 PEXON_OPENCV_IMGCODECS_SONAME);
      return nullptr;
    }
    PEXON_INFO("general", "OpenCV image codecs loaded for a picture other than PNG or JPEG");
    return reinterpret_cast<ImdecodeFn>(symbol);
  }();
  return decoder;
}

cv::Mat DecodeWithOpenCv(const std::uint8_t* bytes, std::size_t size, ReadAs as) {
  const ImdecodeFn decode = OpenCvDecoder();
  // A Mat's column count is an int, so a buffer longer than INT32_MAX is not wrapped.
  if (decode == nullptr || size > std::size_t(INT32_MAX)) return {};
  try {
    // The bytes are wrapped as one row without copying; the const_cast only meets the Mat
    // constructor's signature, and imdecode reads the data.
    const cv::Mat buffer(1, int(size), CV_8UC1, const_cast<std::uint8_t*>(bytes));
    return decode(buffer, as == ReadAs::Bgr ? 1 : -1);  // IMREAD_COLOR, IMREAD_UNCHANGED
  } catch (const std::exception&) {
    return {};
  }
}

bool EncodableLayout(const cv::Mat& picture, bool allowDeep) {
  // Only two-dimensional 8-bit matrices, or 16-bit ones when allowDeep is set, with 1, 3 or 4
  // channels pass; a CV_8UC2 matrix, for example, is refused.
  if (picture.empty() || picture.dims != 2) return false;
  const int depth = picture.depth();
  const int channels = picture.channels();
  return (depth == CV_8U || (allowDeep && depth == CV_16U)) && (channels == 1 || channels == 3 || channels == 4);
}

}  // namespace

cv::Mat DecodeImage(const std::uint8_t* bytes, std::size_t size, ReadAs as) {
  if (bytes == nullptr || size == 0) return {};
  try {
    if (IsPng(bytes, size)) {
      // The libpng result is final: a PNG that fails returns an empty matrix and is not retried
      // with OpenCV.
      PngDecode job{PngInput{bytes, size}, as, {}, {}};
      return DecodePngInto(&job) ? job.picture : cv::Mat();
    }
    if (IsJpeg(bytes, size)) {
      auto job = std::make_unique<JpegDecode>();
      job->bytes = bytes;
      job->size = size;
      job->as = as;
      const JpegOutcome outcome = DecodeJpegInto(job.get());
      if (outcome == JpegOutcome::Picture) return job->picture;
      // Only OtherDecoder falls through to OpenCV below; a libjpeg failure ends the read.
      if (outcome == JpegOutcome::Failed) return {};
    }
  } catch (const std::exception&) {
    return {};
  }
  return DecodeWithOpenCv(bytes, size, as);
}

cv::Mat ReadImageFile(const std::filesystem::path& path, ReadAs as) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::vector<std::uint8_t> bytes;
  try {
    in.seekg(0, std::ios::end);
    const std::streamoff length = in.tellg();
    // tellg gives -1 on failure, so both an empty file and a stream that cannot seek return empty
    // here.
    if (length <= 0) return {};
    bytes.resize(static_cast<std::size_t>(length));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), length)) return {};
  } catch (const std::exception&) {
    return {};
  }
  return DecodeImage(bytes.data(), bytes.size(), as);
}

bool EncodePng(const cv::Mat& picture, std::vector<std::uint8_t>& out) {
  out.clear();
  if (!EncodableLayout(picture, true)) return false;
  PngEncode job{&picture, std::vector<png_bytep>(std::size_t(picture.rows)), &out};
  // The const_cast only satisfies libpng's row pointer type; the write path reads these rows.
  for (int y = 0; y < picture.rows; ++y) job.rows[std::size_t(y)] = const_cast<png_bytep>(picture.ptr<png_byte>(y));
  if (EncodePngInto(&job)) return true;
  out.clear();
  return false;
}

bool EncodeJpeg(const cv::Mat& picture, int quality, std::vector<std::uint8_t>& out) {
  out.clear();
  // Pictures wider or taller than 65500 pixels are refused before libjpeg is set up.
  if (!EncodableLayout(picture, false) || picture.cols > 65500 || picture.rows > 65500) return false;
  auto job = std::make_unique<JpegEncode>();
  job->picture = &picture;
  job->quality = std::clamp(quality, 1, 100);
  const bool encoded = EncodeJpegInto(job.get());
  if (encoded && job->buffer != nullptr) out.assign(job->buffer, job->buffer + job->size);
  std::free(job->buffer);
  // Success also needs non-empty output, so a null buffer from libjpeg counts as failure.
  return encoded && !out.empty();
}

bool WritePngFile(const std::filesystem::path& path, const cv::Mat& picture) {
  std::vector<std::uint8_t> png;
  // Encoding happens before the file is opened, so an unencodable picture leaves an existing file
  // untouched.
  if (!EncodePng(picture, png)) return false;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  file.close();
  // close flushes the stream, so fail() covers both the write and the flush.
  return !file.fail();
}

}  // namespace pexon::image
