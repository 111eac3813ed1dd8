/*
 * Captures from a video device on its own thread and turns each sample into a BGRA pixel buffer
 * for the sink. The constructor starts the thread, which reports the frame period and then loops
 * on the device's next sample. Sequence gaps and failed samples become drops, and converted
 * pictures are delivered. SampleConverter checks each sample's size for its format, decodes JPEG
 * through a decoder chain built on first use, and converts into a pooled buffer sized to the
 * picture.
 */
#include "device/camera/v4l2/V4L2Session.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <string>

#include "logging/Log.h"
#include "pixels/CameraJpegDecoder.h"
#include "pixels/CameraPixelConverter.h"
#include "pixels/MjpegDecoder.h"
#include "platform/Threads.h"

namespace pexon::camera {
namespace {

constexpr const char* kLog = "camera";
constexpr int kPollMs = 100;
// More missing sequence numbers than this are counted as this many.
constexpr std::uint32_t kMaxGapDrops = 1000;

// The CPU stage returns null with a reason instead of a decoder when the FFmpeg MJPEG decoder
// cannot be opened.
std::vector<pexon::video::CameraJpegDecoder::Stage> JpegStages() {
  pexon::video::CameraJpegDecoder::Stage cpu;
  cpu.name = "FFmpeg (CPU)";
  cpu.factory = [](std::string& reason) -> std::unique_ptr<pexon::video::IJpegDecoder> {
    auto decoder = std::make_unique<pexon::video::MjpegDecoder>();
    if (!decoder->IsOpen()) {
      reason = "the FFmpeg MJPEG decoder could not be opened";
      return nullptr;
    }
    return decoder;
  };
  return pexon::video::CameraJpegDecoder::Chain(pexon::video::JpegDecoderChoiceFromEnvironment(),
                                                {}, std::move(cpu));
}

}  // namespace

struct SampleConverter::State {
  pexon::video::CameraPixelConverter pixels;
  std::unique_ptr<pexon::video::CameraJpegDecoder> jpeg;
  pexon::soft::Ref<pexon::soft::PixelBufferPool> pool;
  std::int32_t poolWidth = 0;
  std::int32_t poolHeight = 0;
  // Set by the first logged conversion failure, so each converter logs only one.
  bool reasonTold = false;
};

SampleConverter::SampleConverter() : state(std::make_unique<State>()) {}
SampleConverter::~SampleConverter() = default;

bool SampleConverter::Convert(const pexon::v4l2::ActiveFormat& format, const std::uint8_t* data,
                              std::size_t size, pexon::soft::Ref<pexon::soft::PixelBuffer>& out,
                              PictureLoss& loss) {
  out = nullptr;
  CameraFrame decoded;
  PixelLayout layout;
  layout.width = format.width;
  layout.height = format.height;
  const std::int64_t w = format.width;
  const std::int64_t h = format.height;
  if (w <= 0 || h <= 0) {
    loss = PictureLoss::WrongSize;
    return false;
  }
  // The row step the driver reports, at least the packed one; false when the sample is short.
  auto rows = [&](std::int64_t packed, std::int64_t rowCount, std::int64_t& stride) {
    stride = std::max<std::int64_t>(format.bytesPerLine, packed);
    // The last row needs only its packed bytes, not a full stride. YUYV at 640x480 with no
    // reported bytesPerLine gives stride 1280 and needs 1280 * 479 + 1280 = 614400 bytes.
    return static_cast<std::int64_t>(size) >= stride * (rowCount - 1) + packed;
  };
  std::int64_t stride = 0;
  switch (format.pixelFormat) {
    case V4L2_PIX_FMT_YUYV: {
      if (!rows(w * 2, h, stride)) {
        loss = PictureLoss::ShortSample;
        return false;
      }
      layout.type = kPixelYuy2;
      layout.planes[0] = {const_cast<std::uint8_t*>(data), stride};
      break;
    }
    case V4L2_PIX_FMT_BGR24: {
      if (!rows(w * 3, h, stride)) {
        loss = PictureLoss::ShortSample;
        return false;
      }
      layout.type = kPixelBgr24;
      layout.planes[0] = {const_cast<std::uint8_t*>(data), stride};
      break;
    }
    case V4L2_PIX_FMT_NV12: {
      // NV12 holds h luma rows plus (h + 1) / 2 chroma rows of the same width: 480 gives 720 rows
      // in all, and 481 gives 722.
      if (!rows(w, h + (h + 1) / 2, stride)) {
        loss = PictureLoss::ShortSample;
        return false;
      }
      layout.type = kPixelNv12;
      layout.planes[0] = {const_cast<std::uint8_t*>(data), stride};
      layout.planes[1] = {const_cast<std::uint8_t*>(data) + stride * h, stride};
      break;
    }
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG: {
      // Built on the first JPEG sample and kept for later ones.
      if (!state->jpeg) {
        state->jpeg = std::make_unique<pexon::video::CameraJpegDecoder>(
            JpegStages(),
            [](const std::string& name) { PEXON_INFO(kLog, "Camera JPEG decoder: {}", name); },
            nullptr);
      }
      pexon::video::JpegLoss jpegLoss;
      if (!state->jpeg->Decode(data, size, decoded, jpegLoss)) {
        loss = jpegLoss.reason;
        return false;
      }
      layout = decoded.layout;
      // A BGRA result takes its size and row step from the decoded picture.
      if (layout.type == kPixelBgra) {
        if (decoded.picture.empty()) {
          loss = PictureLoss::DecodeFailed;
          return false;
        }
        layout.width = decoded.picture.cols;
        layout.height = decoded.picture.rows;
        layout.planes[0] = {decoded.picture.data, static_cast<std::int64_t>(decoded.picture.step[0])};
      }
      break;
    }
    default:
      loss = PictureLoss::NoDecoder;
      return false;
  }
  // Built the first time and rebuilt only when the picture size changes.
  if (!state->pool || state->poolWidth != layout.width || state->poolHeight != layout.height) {
    state->pool = pexon::soft::PixelBufferPool::Create(layout.width, layout.height,
                                                       pexon::soft::kFourCC_BGRA, 3, true);
    state->poolWidth = layout.width;
    state->poolHeight = layout.height;
  }
  auto buffer = state->pool ? state->pool->CreatePixelBuffer() : nullptr;
  if (!buffer) {
    loss = PictureLoss::WrapFailed;
    return false;
  }
  cv::Mat target(buffer->Height(), buffer->Width(), CV_8UC4, buffer->BaseAddress(0),
                 buffer->BytesPerRow(0));
  std::string reason;
  // The conversion must write into the buffer's own memory; a target the converter reallocated
  // leaves the buffer unfilled, so that is a failure too.
  if (!state->pixels.ToBgra(layout, target, reason) || target.data != buffer->BaseAddress(0)) {
    if (!state->reasonTold) {
      state->reasonTold = true;
      PEXON_WARN(kLog, "Camera sample conversion failed: {}", reason);
    }
    loss = PictureLoss::DecodeFailed;
    return false;
  }
  out = std::move(buffer);
  return true;
}

V4L2Session::V4L2Session(std::unique_ptr<pexon::v4l2::Node> node, pexon::v4l2::ActiveFormat format,
                         std::int64_t periodUs, MacCaptureSink& sink)
    : node(std::move(node)), format(format), sink(sink) {
  std::promise<void> started;
  auto ready = started.get_future();
  // The constructor waits until the period has been reported, so the sink has its startFramePeriod
  // call before the session is returned.
  thread = std::thread([this, periodUs, started = std::move(started)]() mutable {
    pexon::platform::NameCurrentThread("camera-capture", true);
    this->sink.startFramePeriod(periodUs);
    started.set_value();
    run();
  });
  ready.wait();
}

V4L2Session::~V4L2Session() {
  // The loop checks this between polls of at most kPollMs, so the join waits about one poll plus
  // any sample in progress.
  stopping.store(true);
  if (thread.joinable()) thread.join();
  // Streaming stops only after the thread has ended, so no sample is read from a stopped device.
  node->StopStreaming();
}

void V4L2Session::run() {
  // The samples of the queue "pexon.camera.capture".
  SampleConverter converter;
  bool haveSequence = false;
  std::uint32_t lastSequence = 0;
  while (!stopping.load()) {
    const int error = node->NextSample(kPollMs, [&](const pexon::v4l2::Sample& sample) {
      std::optional<std::int64_t> time;
      if (sample.hasTime) time = sample.timeUs;
      // Each missing sequence number counts as an out-of-buffers drop without a time: last 10 and
      // next 14 give three drops. A lower number counts none.
      if (haveSequence && sample.sequence > lastSequence + 1) {
        const std::uint32_t missing = std::min(sample.sequence - lastSequence - 1, kMaxGapDrops);
        for (std::uint32_t i = 0; i < missing; ++i) sink.dropSample(PictureLoss::OsOutOfBuffers, std::nullopt);
      }
      // Recorded even for error samples, so a later gap counts only samples never seen.
      haveSequence = true;
      lastSequence = sample.sequence;
      if (sample.error) {
        sink.dropSample(PictureLoss::OsUnknown, time);
        return;
      }
      pexon::soft::Ref<pexon::soft::PixelBuffer> buffer;
      PictureLoss loss = PictureLoss::DecodeFailed;
      if (!converter.Convert(format, sample.data, sample.size, buffer, loss)) {
        sink.dropSample(loss, time);
        return;
      }
      // The sink borrows the buffer only for this call, and the local reference keeps it alive
      // until the call returns.
      sink.deliverPixelBuffer(buffer.get(), time);
    });
    // Time-outs and EAGAIN just poll again; any other error ends the thread, and no more samples
    // reach the sink.
    if (error != 0 && error != ETIMEDOUT && error != EAGAIN) {
      PEXON_WARN(kLog, "Camera capture stopped: {}", std::strerror(error));
      break;
    }
  }
}

}  // namespace pexon::camera
