/*
 * Decodes one MJPEG sample at a time through libavcodec and hands the decoded YUV planes to a
 * CameraFrame without copying pixel data. The constructor opens the decoder and allocates one
 * packet and one frame, and Decode reuses both for every sample. Decode checks the output format,
 * then clones the decoded frame so that the CameraFrame's shared pointer holds a reference that
 * outlives the next decode. Each failure path goes through Fail, which fills the caller's reason
 * and counts the failure; successes are counted at the end of Decode.
 */
#include "pixels/MjpegDecoder.h"

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "logging/Log.h"

namespace pexon::video {

namespace {

const std::string kName = "FFmpeg (CPU)";

// Formats a negative libavcodec return code for a failure reason, using a buffer of the library's
// maximum message size.
std::string AvErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof(text));
  return text;
}

// 8-bit planar YUV with Y, U and V in planes 0, 1 and 2.
bool IsPlanarYuv8(const AVFrame& frame) {
  // The format is judged by its descriptor rather than by a list of names, so any 8-bit
  // three-plane YUV layout passes whatever its chroma subsampling; RGB, packed and semi-planar
  // layouts fail.
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  if (desc == nullptr || desc->nb_components != 3) return false;
  if ((desc->flags & AV_PIX_FMT_FLAG_RGB) != 0 || (desc->flags & AV_PIX_FMT_FLAG_PLANAR) == 0) return false;
  for (int i = 0; i < 3; ++i) {
    // Step 1 means each sample has its own byte with nothing interleaved, so a plane row is read
    // as consecutive bytes; semi-planar formats fail the plane check because U and V share a
    // plane.
    if (desc->comp[i].depth != 8 || desc->comp[i].plane != i || desc->comp[i].step != 1) return false;
    // Plane pointers are checked here because Decode publishes data[0..2] directly.
    if (frame.data[i] == nullptr) return false;
  }
  return frame.width > 0 && frame.height > 0;
}

// The YUVJ formats mean full range by their format alone, which is why Decode ORs this check with
// the frame's color_range.
bool IsFullRangeFormat(int format) {
  switch (format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
      return true;
    default:
      return false;
  }
}

}  // namespace

MjpegDecoder::MjpegDecoder() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
  if (codec == nullptr) {
    PEXON_ERROR("camera", "MjpegDecoder: libavcodec has no mjpeg decoder");
    return;
  }
  context = avcodec_alloc_context3(codec);
  if (context == nullptr) {
    PEXON_ERROR("camera", "MjpegDecoder: failed to allocate codec context");
    return;
  }
  // A damaged sample fails outright instead of decoding into a concealed, half-grey picture.
  context->err_recognition |= AV_EF_EXPLODE;
  // On failure the context is freed and nulled, so IsOpen reports false and every Decode fails
  // early.
  if (avcodec_open2(context, codec, nullptr) < 0) {
    PEXON_ERROR("camera", "MjpegDecoder: avcodec_open2 failed");
    avcodec_free_context(&context);
    return;
  }
  packet = av_packet_alloc();
  picture = av_frame_alloc();
  // If either allocation fails, all three objects are freed and nulled, which leaves the decoder
  // closed.
  if (packet == nullptr || picture == nullptr) {
    PEXON_ERROR("camera", "MjpegDecoder: failed to allocate packet/frame");
    av_packet_free(&packet);
    av_frame_free(&picture);
    avcodec_free_context(&context);
  }
}

// Frees only the decoder's own packet, frame and context; frames already handed out through
// CameraFrame keep their clones.
MjpegDecoder::~MjpegDecoder() {
  av_packet_free(&packet);
  av_frame_free(&picture);
  avcodec_free_context(&context);
}

const std::string& MjpegDecoder::Name() const { return kName; }

std::string MjpegDecoder::Details() const { return "libavcodec mjpeg, planar YUV in memory"; }

// Every failing Decode path returns through here, so Failed() counts each rejected sample once.
JpegDecodeResult MjpegDecoder::Fail(std::string& reason, std::string text) {
  reason = std::move(text);
  failed += 1;
  return JpegDecodeResult::NoPicture;
}

JpegDecodeResult MjpegDecoder::Decode(const std::uint8_t* bytes, std::size_t size,
                                      CameraFrame& frame, std::string& reason) {
  if (bytes == nullptr || size == 0) return Fail(reason, "an empty sample");
  // A decoder whose constructor failed stays closed, and each call stops here instead of touching
  // a null context.
  if (context == nullptr) return Fail(reason, "libavcodec's mjpeg decoder is not open");
  if (packet == nullptr || picture == nullptr) return Fail(reason, "out of memory for the packet");

  // The packet only borrows the caller's bytes for the send; data and size are cleared right after
  // so that the packet does not point at the caller's buffer once Decode returns.
  av_packet_unref(packet);
  packet->data = const_cast<std::uint8_t*>(bytes);
  packet->size = static_cast<int>(size);
  int rc = avcodec_send_packet(context, packet);
  packet->data = nullptr;
  packet->size = 0;
  // One sample in, one picture out: receive is called straight after a successful send, and any
  // negative code from either call becomes a failure.
  if (rc >= 0) {
    av_frame_unref(picture);
    rc = avcodec_receive_frame(context, picture);
  }
  if (rc < 0) return Fail(reason, "libavcodec: " + AvErrorText(rc));

  if (!IsPlanarYuv8(*picture)) {
    // formatTold limits the log to once per decoder, while each such sample is still counted as
    // failed.
    if (!formatTold) {
      formatTold = true;
      const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(picture->format));
      PEXON_ERROR("camera",
                  "MjpegDecoder: the camera's JPEG decodes to {} ({}x{}), not 8-bit planar YUV; its "
                  "frames are dropped",
                  name != nullptr ? name : "an unknown format", picture->width, picture->height);
    }
    av_frame_unref(picture);
    return Fail(reason, "not 8-bit planar YUV");
  }

  // The clone references the decoded buffers instead of copying the pixels, and unreffing picture
  // frees it for the next Decode; kept then holds the reference handed to the frame.
  AVFrame* kept = av_frame_clone(picture);
  av_frame_unref(picture);
  if (kept == nullptr) return Fail(reason, "out of memory for the frame");

  // desc is not null here, because IsPlanarYuv8 already looked up the same format.
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(kept->format));
  frame.reset();
  // The deleter frees the cloned AVFrame when the last holder of nativeBuffer lets go, so the
  // plane pointers set below stay valid while nativeBuffer is held.
  frame.nativeBuffer = std::shared_ptr<void>(kept, [](void* p) {
    auto* f = static_cast<AVFrame*>(p);
    av_frame_free(&f);
  });
  auto& layout = frame.layout;
  layout.type = pexon::camera::kPixelPlanarYuv;
  layout.width = kept->width;
  layout.height = kept->height;
  // Any colorspace other than BT.709, an unspecified one included, gives 0.
  layout.bt709 = kept->colorspace == AVCOL_SPC_BT709 ? 1 : 0;
  layout.fullRange = IsFullRangeFormat(kept->format) || kept->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
  // For 4:2:0 both shifts are 1, so a 640x480 picture has 320x240 chroma planes; for 4:4:4 both
  // are 0.
  layout.chromaShiftX = desc->log2_chroma_w;
  layout.chromaShiftY = desc->log2_chroma_h;
  for (int i = 0; i < 3; ++i) {
    layout.planes[static_cast<std::size_t>(i)].data = kept->data[i];
    // Strides are taken as libavcodec reports them and can exceed the width because of row
    // padding.
    layout.planes[static_cast<std::size_t>(i)].stride = kept->linesize[i];
  }
  decoded += 1;
  return JpegDecodeResult::Picture;
}

}  // namespace pexon::video
