/*
 * Draws the newest camera frame into an RGBA output texture on Metal with a compute kernel. Upload
 * turns the frame into the input texture by one of three routes: a camera pixel buffer wrapped
 * through the texture cache, a BGRA picture in memory viewed in place through a no-copy buffer, or
 * a copy into one of two managed textures picked by the draw ring's slot. Draw then checks the
 * geometry against the uploaded size, sizes the output, and commits one dispatch that keeps the
 * wrapped buffer alive and records its use under the same slot. Upload must come before each Draw,
 * and a failed Upload clears the input so Draw refuses.
 */
#include "pipeline/gpu/MetalCameraCanvas.h"

#include <cstring>

#include "spans/Spans.h"
#include "platform/gpu/MetalCompletion.h"
#include "platform/gpu/MetalDevice.h"

namespace {

// Formats a size as width "x" height, so 1920 and 1080 give "1920x1080".
std::string SizeText(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

// Releases the texture wrapper first, then the camera buffer's lease.
struct WrappedBuffer {
  std::shared_ptr<void> lease;
  mtl::Ref<mtl::Texture> wrapper;
  ~WrappedBuffer() { wrapper.reset(); }
};

}  // namespace

struct MetalCameraCanvas::Impl {
  MetalDevice* device = nullptr;
  mtl::Ref<mtl::Device> metal;
  mtl::Ref<mtl::CommandQueue> queue;
  mtl::Ref<mtl::ComputePipelineState> pipeline;
  mtl::Ref<mtl::TextureCache> textureCache;
  MetalCompletionRing<2> drawRing;
  MetalCommandErrors commandErrors;
  // Two copy targets indexed by uploadSlot; copyWidth and copyHeight give their size and are zero
  // while none exist.
  mtl::Ref<mtl::Texture> copies[2];
  int copyWidth = 0, copyHeight = 0;
  mtl::Ref<mtl::Texture> input;
  int uploadedWidth = 0, uploadedHeight = 0;
  // Holds the wrapped pixel buffer and its texture for the current upload; Draw hands it to the
  // command buffer so both outlive the GPU's read.
  std::shared_ptr<WrappedBuffer> keepAlive;
  int uploadSlot = 0;
  mtl::Ref<mtl::Texture> output;
  int outputWidth = 0, outputHeight = 0;

  // Drops the current input and its size, so Draw reports that nothing is uploaded until the next
  // successful Upload.
  void forgetInput() {
    input.reset();
    uploadedWidth = 0, uploadedHeight = 0;
    keepAlive.reset();
  }

  // Turns a failure of any command buffer watched by commandErrors into `error`; Upload and Draw
  // check it before queueing more work.
  bool gpuFailed(std::string& error) const {
    std::string text;
    if (!commandErrors.failed(text)) return false;
    error = "a Metal command buffer of the camera canvas failed: " + text;
    return true;
  }

  // Views the camera's pixel buffer as a texture without a copy; it must be 32BGRA and exactly the
  // picture's size, because Upload records the picture's columns and rows as the uploaded size
  // that Draw checks.
  bool wrap(const CameraFrame& frame, std::string& error) {
    const int width = frame.picture.cols, height = frame.picture.rows;
    auto* buffer = static_cast<mtl::PixelBuffer*>(frame.nativeBuffer.get());
    if (buffer->PixelFormat() != mtl::kFourCC_BGRA || buffer->Width() != width || buffer->Height() != height) {
      error = "the camera's buffer is not the frame's " + SizeText(width, height) + " 32BGRA picture";
      return false;
    }
    textureCache->Flush();
    auto held = std::make_shared<WrappedBuffer>();
    held->lease = frame.nativeBuffer;
    mtl::Ref<mtl::Error> status;
    held->wrapper = textureCache->CreateTextureFromImage(buffer, mtl::PixelFormat::BGRA8Unorm, width, height, 0, &status);
    // When creation fails without an error object, the code reported is -1.
    if (!held->wrapper) {
      error = "cannot read the camera's " + SizeText(width, height) +
              " buffer as a Metal texture: CVReturn=" + std::to_string(status ? status->Code() : -1);
      return false;
    }
    input = held->wrapper;
    keepAlive = std::move(held);
    return true;
  }

  // Keeps both copy textures while the size is unchanged; on a new size they are made again, with
  // the size zeroed first so a failure leaves no stale match for the next call.
  bool ensureCopies(int width, int height, std::string& error) {
    if (copies[0] && copyWidth == width && copyHeight == height) return true;
    copyWidth = 0, copyHeight = 0;
    auto desc = mtl::TextureDescriptor::Texture2D(mtl::PixelFormat::BGRA8Unorm, width, height,
                                                  mtl::kUsageShaderRead, mtl::StorageMode::Managed);
    copies[0] = metal->NewTexture(desc);
    // The second is only attempted when the first exists, and on any failure both are released so
    // copies[0] alone never passes the check at the top.
    copies[1] = copies[0] ? metal->NewTexture(desc) : nullptr;
    if (!copies[0] || !copies[1]) {
      copies[0].reset(), copies[1].reset();
      error = "cannot create the " + SizeText(width, height) + " camera frame texture";
      return false;
    }
    copyWidth = width, copyHeight = height;
    return true;
  }

  // Lets go of a picture whose owner fills it again once nobody else holds it. The count falls
  // inside OpenCV's library, where the thread sanitizer does not see it; the release operation
  // on the same count first is what orders the draws' reads before that refill for it.
  static void LetGo(cv::Mat& picture) {
    // Adding zero leaves the count unchanged; only the release ordering is wanted.
    if (picture.u != nullptr) __atomic_fetch_add(&picture.u->refcount, 0, __ATOMIC_RELEASE);
    picture.release();
  }

  // A picture in memory is read in place: the texture lies over its pixels and keeps a
  // reference to them until the last draw that reads it has run, so a camera that fills its
  // pictures again only once nobody else holds them never writes under a draw.
  bool readInPlace(const cv::Mat& picture) {
    // Both the pixel address and the row stride must be multiples of 16 bytes for the
    // buffer-backed texture; otherwise the caller falls back to a copy.
    const size_t step = picture.step[0];
    if (reinterpret_cast<uintptr_t>(picture.data) % 16 != 0 || step % 16 != 0) return false;
    // The buffer covers every full row but the last, plus only the pixels of the last row, so no
    // padding past the picture is claimed: 1920x1080 with a 7680-byte step gives 7680 * 1079 +
    // 7680 = 8294400 bytes.
    const uint64_t bytes = uint64_t(step) * uint64_t(picture.rows - 1) + uint64_t(picture.cols) * 4;
    mtl::Ref<mtl::Buffer> memory = metal->NewBufferWithBytesNoCopy(
        picture.data, bytes, mtl::StorageMode::Shared, [kept = picture]() mutable { LetGo(kept); });
    if (!memory) return false;
    mtl::Ref<mtl::Texture> texture = memory->NewTexture(
        mtl::TextureDescriptor::Texture2D(mtl::PixelFormat::BGRA8Unorm, picture.cols, picture.rows), 0, step);
    if (!texture) return false;
    input = std::move(texture);
    return true;
  }

  bool copy(const cv::Mat& picture, std::string& error) {
    // Only 8-bit, 4-channel pictures pass; the in-place view is tried first and the copy into the
    // slot's texture is the fallback.
    if (picture.depth() != CV_8U || picture.channels() != 4) {
      error = "the camera's BGRA picture is not 4 bytes a pixel";
      return false;
    }
    if (readInPlace(picture)) return true;
    if (!ensureCopies(picture.cols, picture.rows, error)) return false;
    mtl::Texture* target = copies[uploadSlot].get();
    // The rows are copied from CPU memory with the picture's own stride, so padded rows are
    // handled.
    target->ReplaceRegion(mtl::Region::Make2D(0, 0, picture.cols, picture.rows), 0, picture.data, picture.step[0]);
    input = copies[uploadSlot];
    return true;
  }

  // The output is GPU-private RGBA8 that the kernel writes and later stages read; it is recreated
  // only when the output size changes, with the size zeroed so a failed creation is not mistaken
  // for a match.
  bool ensureOutput(int width, int height, std::string& error) {
    if (output && outputWidth == width && outputHeight == height) return true;
    output.reset();
    outputWidth = 0, outputHeight = 0;
    output = metal->NewTexture(mtl::TextureDescriptor::Texture2D(
        mtl::PixelFormat::RGBA8Unorm, width, height, mtl::kUsageShaderRead | mtl::kUsageShaderWrite,
        mtl::StorageMode::Private));
    if (!output) {
      error = "cannot create the " + SizeText(width, height) + " camera canvas";
      return false;
    }
    outputWidth = width, outputHeight = height;
    return true;
  }
};

MetalCameraCanvas::MetalCameraCanvas(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MetalCameraCanvas::~MetalCameraCanvas() = default;

// Shares the device's Metal device and command queue, then loads CSMain from the CameraCanvas
// library, builds its compute pipeline and makes the texture cache; any failure returns null with
// `error` naming the step.
std::unique_ptr<MetalCameraCanvas> MetalCameraCanvas::Create(MetalDevice& device, std::string& error) {
  if (!device.isAvailable()) {
    error = "no Metal device";
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->device = &device;
  impl->metal = mtl::Ref<mtl::Device>::Share(static_cast<mtl::Device*>(device.nativeDevice()));
  impl->queue = mtl::Ref<mtl::CommandQueue>::Share(static_cast<mtl::CommandQueue*>(device.nativeContext()));

  mtl::Ref<mtl::Error> loadError;
  mtl::Ref<mtl::Library> library = LoadMetalLibrary(impl->metal.get(), "CameraCanvas", loadError);
  mtl::Ref<mtl::Function> function = library ? library->NewFunction("CSMain") : nullptr;
  if (!library || !function) {
    error = "cannot load the camera canvas shader CameraCanvas.metallib: " + Describe(loadError.get());
    return nullptr;
  }
  mtl::Ref<mtl::Error> pipelineError;
  impl->pipeline = impl->metal->NewComputePipelineState(function.get(), &pipelineError);
  if (!impl->pipeline) {
    error = "cannot build the camera canvas pipeline: " + Describe(pipelineError.get());
    return nullptr;
  }
  mtl::Ref<mtl::Error> cacheError;
  impl->textureCache = mtl::TextureCache::Create(impl->metal.get(), &cacheError);
  if (!impl->textureCache) {
    error = "cannot create the camera texture cache: CVReturn=" + std::to_string(cacheError ? cacheError->Code() : -1);
    return nullptr;
  }
  return std::unique_ptr<MetalCameraCanvas>(new MetalCameraCanvas(std::move(impl)));
}

bool MetalCameraCanvas::Upload(const CameraFrame& frame, std::string& error) {
  Impl& m = *impl_;
  // Clears the previous input first, so any failure below leaves nothing for Draw to use.
  m.forgetInput();
  const auto& layout = frame.layout;
  // The picture test depends on the frame's kind, so an empty frame of any kind is reported as
  // such before the check that only BGRA in memory is accepted.
  bool hasPicture;
  if (frame.gpuTexture) {
    hasPicture = layout.width > 0 && layout.height > 0;
  } else if (layout.type == pexon::camera::kPixelBgra) {
    hasPicture = !frame.picture.empty();
  } else {
    hasPicture = layout.width > 0 && layout.height > 0;
    const int planes = pexon::camera::PlaneCount(layout.type);
    for (int i = 0; i < planes && i < 3; ++i) hasPicture = hasPicture && layout.planes[size_t(i)].data != nullptr;
  }
  if (!hasPicture) {
    error = "the camera frame has no picture";
    return false;
  }
  if (m.gpuFailed(error)) return false;
  if (frame.gpuTexture || layout.type != pexon::camera::kPixelBgra) {
    error = "the Metal canvas draws BGRA pictures in memory, not a " +
            std::string(pexon::camera::PixelLayoutName(layout.type)) +
            (frame.gpuTexture ? " picture on the GPU" : " picture");
    return false;
  }
  // The ring's slot picks which copy texture this upload may fill, and Draw records its command
  // buffer under the same slot.
  m.uploadSlot = m.drawRing.acquire("the camera canvas's draws of the frame before last");
  // A frame with a native buffer is wrapped; any other goes through copy.
  const bool ok = frame.nativeBuffer ? m.wrap(frame, error) : m.copy(frame.picture, error);
  if (!ok) {
    m.forgetInput();
    return false;
  }
  // These are the sizes Draw requires geometry.source to match.
  m.uploadedWidth = frame.picture.cols;
  m.uploadedHeight = frame.picture.rows;
  return true;
}

bool MetalCameraCanvas::Draw(const pexon::frame::CameraCanvasGeometry& geometry, std::string& error) {
  Impl& m = *impl_;
  // Draw needs a successful Upload, a geometry whose source size matches it, and non-empty output,
  // fit and crop rectangles.
  if (!m.input) {
    error = "no camera frame uploaded";
    return false;
  }
  if (m.gpuFailed(error)) return false;
  if (geometry.source.width != m.uploadedWidth || geometry.source.height != m.uploadedHeight) {
    error = "the geometry is for a " + SizeText(geometry.source.width, geometry.source.height) +
            " frame, the uploaded one is " + SizeText(m.uploadedWidth, m.uploadedHeight);
    return false;
  }
  if (geometry.output.width <= 0 || geometry.output.height <= 0 || geometry.fit.width <= 0 ||
      geometry.fit.height <= 0 || geometry.crop.width <= 0 || geometry.crop.height <= 0) {
    error = "empty camera canvas geometry";
    return false;
  }
  if (!m.ensureOutput(geometry.output.width, geometry.output.height, error)) return false;

  pexon::camera::PixelLayout layout;
  layout.type = pexon::camera::kPixelBgra;
  layout.width = m.uploadedWidth;
  layout.height = m.uploadedHeight;
  // The parameters are made for a BGRA layout of the uploaded size, which leaves the colour rows
  // zero and sourceKind 0.
  const pexon::gpu::CameraCanvasShaderParams params = pexon::gpu::MakeCameraCanvasShaderParams(layout, geometry);

  // The command queue is the device's shared context, so the command buffer is made, encoded and
  // committed under its mutex.
  std::lock_guard lock(m.device->contextMutex());
  mtl::Ref<mtl::CommandBuffer> commands = m.queue->NewCommandBuffer();
  if (!commands) {
    error = "cannot make a Metal command buffer for the camera canvas";
    return false;
  }
  RecordGpuTimeWhenCompleted(commands.get(), pexon::perf::SpanId::GpuCameraPrep);
  {
    mtl::Ref<mtl::ComputeCommandEncoder> encoder = commands->ComputeEncoder();
    encoder->SetComputePipelineState(m.pipeline.get());
    encoder->SetTexture(m.input.get(), 0);
    encoder->SetTexture(m.output.get(), 1);
    encoder->SetBytes(&params, sizeof params, 0);
    // One thread per output pixel, in 16x16 groups.
    encoder->DispatchThreads(mtl::ThreadCount{uint32_t(geometry.output.width), uint32_t(geometry.output.height), 1},
                             mtl::ThreadCount{16, 16, 1});
    encoder->EndEncoding();
  }
  // Only a wrapped pixel buffer needs keeping here; an in-place picture is held by its buffer's
  // deallocator and a copy by the copies array.
  if (m.keepAlive) RetainUntilCompleted(commands.get(), m.keepAlive);
  m.commandErrors.watch(commands.get());
  // Ties this command buffer to the upload's slot in the ring before it is committed.
  m.drawRing.recordUse(m.uploadSlot, commands.get());
  commands->Commit();
  return true;
}

// Returns a default handle until a Draw has created the output; the handle borrows the texture,
// which the canvas owns and replaces when the output size changes.
GPUTextureHandle MetalCameraCanvas::Output() const {
  GPUTextureHandle handle;
  if (!impl_->output) return handle;
  handle.native = impl_->output.get();
  handle.width = impl_->outputWidth;
  handle.height = impl_->outputHeight;
  handle.borrowed = 1;
  return handle;
}

namespace pexon::gpu {

CameraCanvasShaderParams MakeCameraCanvasShaderParams(const pexon::camera::PixelLayout& layout,
                                                      const pexon::frame::CameraCanvasGeometry& geometry) {
  CameraCanvasShaderParams p;
  // Zeroing the block first leaves sourceKind 0 and every colour row zero for the layouts the
  // default case returns on.
  std::memset(&p, 0, sizeof p);
  p.placement[0] = geometry.fit.x, p.placement[1] = geometry.fit.y;
  p.placement[2] = geometry.fit.width, p.placement[3] = geometry.fit.height;
  p.crop[0] = geometry.crop.x, p.crop[1] = geometry.crop.y;
  p.crop[2] = geometry.crop.width, p.crop[3] = geometry.crop.height;
  p.outputSize[0] = geometry.output.width, p.outputSize[1] = geometry.output.height;
  p.sourceSize[0] = layout.width, p.sourceSize[1] = layout.height;
  p.mirror = geometry.mirror ? 1 : 0;
  switch (layout.type) {
    case pexon::camera::kPixelNv12:
      p.sourceKind = 1, p.chromaShiftX = 1, p.chromaShiftY = 1;
      break;
    case pexon::camera::kPixelYuy2:
      p.sourceKind = 2, p.chromaShiftX = 1, p.chromaShiftY = 0;
      break;
    case pexon::camera::kPixelPlanarYuv:
      p.sourceKind = 3, p.chromaShiftX = int32_t(layout.chromaShiftX), p.chromaShiftY = int32_t(layout.chromaShiftY);
      break;
    default:
      return p;  // BGRA and BGR24: sizes, rectangles and the mirror only
  }
  // Luma weights are BT.709 (kb 0.0722, kr 0.2126) when the layout says so, otherwise BT.601
  // (0.114, 0.299).
  const bool bt709 = layout.bt709 == 1;
  const float kb = bt709 ? 0.0722f : 0.114f;
  const float kr = bt709 ? 0.2126f : 0.299f;
  const float kg = 1.0f - kb - kr;
  const bool full = layout.fullRange != 0;
  // Limited range expands luma by 255/219 and chroma by 255/224 and moves black from 16/255 to
  // zero; full range leaves the scales at 1 and the offset at 0.
  const float ys = full ? 1.0f : 1.1643835f;
  const float s = full ? 1.0f : 1.1383928f;
  const float t = full ? 0.0f : -0.0627451f * 1.1643835f;
  // Each row maps (Y, Cb, Cr, 1) to one output channel, with chroma centred at 128/255: full-range
  // BT.601 gives rcr = 2 * (1 - 0.299) = 1.402, so red = Y + 1.402 * Cr - 0.5019608 * 1.402.
  const float rcr = 2.0f * (1.0f - kr) * s;
  const float bcb = 2.0f * (1.0f - kb) * s;
  const float gcb = -2.0f * kb * (1.0f - kb) / kg * s;
  const float gcr = -2.0f * kr * (1.0f - kr) / kg * s;
  const float mid = 0.5019608f;
  const float red[4] = {ys, 0.0f, rcr, t - mid * rcr};
  const float green[4] = {ys, gcb, gcr, t - mid * (gcb + gcr)};
  const float blue[4] = {ys, bcb, 0.0f, t - mid * bcb};
  std::memcpy(p.rowRed, red, sizeof red);
  std::memcpy(p.rowGreen, green, sizeof green);
  std::memcpy(p.rowBlue, blue, sizeof blue);
  return p;
}

}  // namespace pexon::gpu
