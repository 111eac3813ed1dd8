/*
 * Keys camera pictures on a Metal GPU. Each of the three entry points turns its input into a Metal
 * texture: a CPU copy into an upload ring, a zero-copy wrap of a camera pixel buffer through a
 * texture cache, or a texture the caller gives. encodeUncommittedKeying then records the keying
 * dispatch and any beauty passes into one command buffer. The caller ties that buffer to the ring
 * slot and the person matte slot it reads, and only then commits it. Impl holds all GPU state.
 * getOutputHandle hands out its keyed or beauty texture, and failure text sits under its own lock
 * for readers on other threads.
 */
#include "chroma/gpu/MetalChromaKeyProcessor.h"

#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <opencv2/core/mat.hpp>
#include <opencv2/imgproc.hpp>

#include "logging/Log.h"
#include "spans/Spans.h"
#include "platform/gpu/MetalCompletion.h"
#include "platform/gpu/MetalDevice.h"
#include "telemetry/PersonMatteFailureReporter.h"

namespace {

// Rounds up to a multiple of 16 so the grid covers whole 16x16 thread groups; e.g. 1918 gives
// (1918+15)/16*16 = 1920.
uint32_t M16(int n) { return uint32_t((n + 15) / 16 * 16); }

// Private storage with read and write usage: GPU-only textures that the compute kernels write and
// later passes read.
mtl::Ref<mtl::Texture> NewComputeTexture(mtl::Device* device, mtl::PixelFormat format, int width, int height) {
  return device->NewTexture(mtl::TextureDescriptor::Texture2D(
      format, width, height, mtl::kUsageShaderRead | mtl::kUsageShaderWrite, mtl::StorageMode::Private));
}

// Every library is built from its entry point CSMain. Any failure is logged and gives null, and
// createPipeline treats null as failure.
mtl::Ref<mtl::ComputePipelineState> LoadKernel(mtl::Device* device, const std::string& name) {
  mtl::Ref<mtl::Error> error;
  mtl::Ref<mtl::Library> library = LoadMetalLibrary(device, name, error);
  if (!library) {
    PEXON_ERROR("chroma", "MetalChromaKey: failed to load {} library: {}", name,
                error ? error->LocalizedDescription() : std::string("unknown"));
    return nullptr;
  }
  mtl::Ref<mtl::Function> function = library->NewFunction("CSMain");
  if (!function) {
    PEXON_ERROR("chroma", "MetalChromaKey: CSMain function not found in {} library", name);
    return nullptr;
  }
  mtl::Ref<mtl::Error> pipelineError;
  auto pipeline = device->NewComputePipelineState(function.get(), &pipelineError);
  if (!pipeline) {
    PEXON_ERROR("chroma", "MetalChromaKey: {} pipeline creation failed: {}", name,
                pipelineError ? pipelineError->LocalizedDescription() : std::string("unknown"));
  }
  return pipeline;
}

}  // namespace

struct MetalChromaKeyProcessor::Impl {
  // Three CPU-writable BGRA textures for camera pictures. completions.acquire picks the slot to
  // write, and recordUse, called after encoding, ties the slot to the command buffer that reads
  // it.
  struct UploadTextureRing {
    mtl::Ref<mtl::Texture> textures[3];
    MetalCompletionRing<3> completions;
    int width = 0, height = 0;

    bool ensure(mtl::Device* device, int w, int h) {
      // The textures are reused while the size matches; a new size rebuilds all three.
      if (textures[0] && width == w && height == h) return true;
      auto desc = mtl::TextureDescriptor::Texture2D(mtl::PixelFormat::BGRA8Unorm, w, h, mtl::kUsageShaderRead,
                                                    mtl::StorageMode::Managed);
      completions.forgetUsers();
      for (auto& t : textures) t = device->NewTexture(desc);
      // All three textures must exist. On a partial set the size is zeroed, so the next call with
      // any real size rebuilds instead of reusing.
      if (textures[0] && textures[1] && textures[2]) {
        width = w, height = h;
        return true;
      }
      PEXON_ERROR("chroma", "MetalChromaKey: input texture creation failed ({}x{})", w, h);
      width = 0, height = 0;
      return false;
    }
  };

  IGPUDevice* device = nullptr;
  mtl::Ref<mtl::Device> metal;
  mtl::Ref<mtl::CommandQueue> queue;
  // The keyer, the beauty pass and its half-size smoothing base pass, each loaded by
  // createPipeline.
  mtl::Ref<mtl::ComputePipelineState> keying, beauty, smoothBase;
  UploadTextureRing uploads;
  // A two-slot ring used only when a camera pixel buffer is wrapped without a copy.
  MetalCompletionRing<2> cameraRing;
  mtl::Ref<mtl::Texture> keyed, beautyTexture, smoothBaseTexture;
  // Counts encoded beauty passes and goes to the beauty shader as its frame number; as an unsigned
  // value it wraps around.
  uint32_t beautyFrame = 0;
  // Set only when the last encoding ran the beauty passes; getOutputHandle uses it to choose
  // between the beauty texture and the keyed texture.
  bool beautyRan = false;
  int keyedWidth = 0, keyedHeight = 0;
  mtl::Ref<mtl::TextureCache> textureCache;
  // Once the texture cache cannot be made, it is not tried again and pixel buffers always take the
  // upload path.
  bool textureCacheFailed = false;
  // Reused BGRA scratch image for 3-channel pictures, so a size change is the only thing that
  // reallocates it.
  cv::Mat conversion;
  mutable std::mutex matteLock;
  std::shared_ptr<IPersonMatte> matte;
  // Serializes preparePersonMatte so that concurrent callers never load two mattes.
  std::mutex preparationLock;
  std::shared_ptr<IPersonMatte> lastSubmittedMatte;
  // With lastSubmittedMatte, this marks the matte and view generation that were last submitted, so
  // the same frame is not submitted twice.
  uint64_t lastSubmittedFrame = 0;
  // The matte's alpha slot read by the buffer being encoded; -1 when no person alpha is used.
  int pendingAlphaSlot = -1;
  mtl::Ref<mtl::Buffer> placeholderAlpha;
  // Written on the keying thread, read by failure() from any thread.
  mutable std::mutex failureLock;
  std::string failureText;

  // Logs, stores the text and returns false, so callers can write `return m.failed(...)`.
  bool failed(const std::string& text) {
    PEXON_ERROR("chroma", "MetalChromaKey: {}", text);
    std::lock_guard lock(failureLock);
    failureText = text;
    return false;
  }
  void clearFailure() {
    std::lock_guard lock(failureLock);
    failureText.clear();
  }

  // All three kernels are loaded even when an earlier one fails, so each failure gets logged;
  // success needs all three plus the placeholder buffer.
  bool createPipeline() {
    keying = LoadKernel(metal.get(), "ChromaKeyCompute");
    beauty = LoadKernel(metal.get(), "BeautyPass");
    smoothBase = LoadKernel(metal.get(), "BeautySmoothBase");
    // A tiny buffer bound at buffer index 1 when there is no person alpha, so the keying kernel
    // always has a buffer in that slot.
    placeholderAlpha = metal->NewBuffer(2, mtl::StorageMode::Private);
    if (!placeholderAlpha) PEXON_ERROR("chroma", "MetalChromaKey: placeholder person-alpha buffer creation failed");
    return keying && beauty && smoothBase && placeholderAlpha;
  }

  // A new size drops the beauty textures, and ensureBeautyTextures remakes them at that size. On
  // failure the size is zeroed, so the next call tries again.
  bool ensureOutputTexture(int width, int height) {
    if (keyed && keyedWidth == width && keyedHeight == height) return true;
    keyed = NewComputeTexture(metal.get(), mtl::PixelFormat::RGBA8Unorm, width, height);
    if (!keyed) {
      keyedWidth = 0, keyedHeight = 0;
      return failed(fmt::format("the keyed picture's texture could not be made ({}x{})", width, height));
    }
    keyedWidth = width, keyedHeight = height;
    beautyTexture.reset();
    smoothBaseTexture.reset();
    return true;
  }

  bool ensureTextureCache() {
    if (textureCache) return true;
    if (textureCacheFailed) return false;
    mtl::Ref<mtl::Error> error;
    textureCache = mtl::TextureCache::Create(metal.get(), &error);
    if (textureCache) return true;
    textureCacheFailed = true;
    PEXON_WARN("chroma", "MetalChromaKey: CVMetalTextureCacheCreate failed ({}) -- camera frames will use the upload path",
               error ? error->Code() : -1);
    return false;
  }

  // The smoothing base is half size, rounded up; e.g. 1919x1079 gives 960x540.
  bool ensureBeautyTextures() {
    if (!beautyTexture) {
      beautyTexture = NewComputeTexture(metal.get(), mtl::PixelFormat::RGBA8Unorm, keyedWidth, keyedHeight);
      if (!beautyTexture) {
        PEXON_ERROR("chroma", "MetalChromaKey: beauty texture creation failed ({}x{})", keyedWidth, keyedHeight);
        return false;
      }
    }
    if (smoothBaseTexture) return true;
    const int hw = (keyedWidth + 1) / 2, hh = (keyedHeight + 1) / 2;
    smoothBaseTexture = NewComputeTexture(metal.get(), mtl::PixelFormat::RGBA16Float, hw, hh);
    if (!smoothBaseTexture) {
      PEXON_ERROR("chroma", "MetalChromaKey: beauty base texture creation failed ({}x{})", hw, hh);
      return false;
    }
    return true;
  }

  // Two passes in a fixed order. The smoothing base reads keyed and writes the half-size base. The
  // beauty pass then reads keyed and that base and writes beautyTexture. Both passes get the same
  // parameter block, and the frame counter moves on once per call.
  bool encodeBeautyPasses(mtl::CommandBuffer* commands, const ChromaKeyParams& params, int width, int height) {
    if (!ensureBeautyTextures()) return false;
    const uint32_t frame = beautyFrame++;
    const pexon::gpu::BeautyShaderParams block = pexon::gpu::MakeBeautyShaderParams(params, frame);
    {
      auto encoder = commands->ComputeEncoder();
      encoder->SetComputePipelineState(smoothBase.get());
      encoder->SetTexture(keyed.get(), 0);
      encoder->SetTexture(smoothBaseTexture.get(), 1);
      encoder->SetBytes(&block, sizeof block, 0);
      // The grid covers the half-size base; e.g. a width of 1000 gives 500 columns, which round up
      // to 512 threads.
      encoder->DispatchThreads(mtl::ThreadCount{M16((width + 1) / 2), M16((height + 1) / 2), 1}, mtl::ThreadCount{16, 16, 1});
      encoder->EndEncoding();
    }
    {
      auto encoder = commands->ComputeEncoder();
      encoder->SetComputePipelineState(beauty.get());
      encoder->SetTexture(keyed.get(), 0);
      encoder->SetTexture(smoothBaseTexture.get(), 1);
      encoder->SetTexture(beautyTexture.get(), 2);
      encoder->SetBytes(&block, sizeof block, 0);
      encoder->DispatchThreads(mtl::ThreadCount{M16(width), M16(height), 1}, mtl::ThreadCount{16, 16, 1});
      encoder->EndEncoding();
    }
    return true;
  }

  // The person alpha for this keying; empty with the failure text set when there is none.
  PersonAlphaView personAlphaFor(mtl::Texture* input, const ChromaKeyParams& params) {
    std::shared_ptr<IPersonMatte> current;
    {
      // The matte is copied out under the lock, so setPersonMatte may swap it while this keying
      // still holds its own reference.
      std::lock_guard lock(matteLock);
      current = matte;
    }
    if (!current) {
      failed("a Virtual Green Screen picture came before the person matte was prepared");
      return {};
    }
    if (current != lastSubmittedMatte || params.viewGeneration != lastSubmittedFrame) {
      std::string error;
      if (!current->submit(input, params.viewGeneration, error)) {
        lastSubmittedMatte.reset();
        failed("the person matte failed: " + error);
        return {};
      }
      lastSubmittedMatte = current;
      lastSubmittedFrame = params.viewGeneration;
    }
    std::string error;
    PersonAlphaView view;
    // On a GPU stall the submission record is dropped before rethrowing, so the next picture
    // submits afresh.
    try {
      view = current->latest(error);
    } catch (const pexon::gpu::GpuStalled&) {
      lastSubmittedMatte.reset();
      throw;
    }
    if (view.empty()) {
      lastSubmittedMatte.reset();
      failed("the person matte failed: " + error);
      return {};
    }
    return view;
  }

  // Encodes the keying (and beauty) of `input` into a new command buffer, not committed; none
  // when the person alpha is missing. Runs with the context mutex held.
  mtl::Ref<mtl::CommandBuffer> encodeUncommittedKeying(mtl::Texture* input, const ChromaKeyParams& params, int width,
                                                       int height) {
    // Cleared first, so a keying without person alpha, or one that fails, leaves no slot for
    // tellMatteReadBy to report.
    pendingAlphaSlot = -1;
    PersonAlphaView alpha;
    // Only the virtual screen uses person alpha; every other mode keys with an empty alpha and the
    // placeholder buffer.
    if (params.greenScreen == GreenScreenMode::Virtual) {
      alpha = personAlphaFor(input, params);
      if (alpha.empty()) return nullptr;
      pendingAlphaSlot = alpha.slot;
    }
    // With person alpha present, the block turns the colour key off (see
    // MakeChromaKeyShaderParams).
    const pexon::gpu::ChromaKeyShaderParams block = pexon::gpu::MakeChromaKeyShaderParams(params, !alpha.empty());
    // With no alpha, a 1x1 size is passed so the kernel never sees a zero size.
    const pexon::gpu::PersonAlphaSize alphaSize{alpha.empty() ? 1 : alpha.width, alpha.empty() ? 1 : alpha.height};

    mtl::Ref<mtl::CommandBuffer> commands = queue->NewCommandBuffer();
    if (!commands) {
      failed("cannot make a Metal command buffer for the keying");
      return nullptr;
    }
    // GPU time is recorded when this buffer completes, which only happens once the caller commits
    // it.
    RecordGpuTimeWhenCompleted(commands.get(), pexon::perf::SpanId::GpuChroma);
    {
      auto encoder = commands->ComputeEncoder();
      encoder->SetComputePipelineState(keying.get());
      encoder->SetTexture(input, 0);
      encoder->SetTexture(keyed.get(), 1);
      encoder->SetBytes(&block, sizeof block, 0);
      // The alpha buffer goes to buffer index 1 and its size to index 2, next to the parameter
      // block at index 0.
      encoder->SetBuffer(alpha.empty() ? placeholderAlpha.get() : alpha.buffer, 0, 1);
      encoder->SetBytes(&alphaSize, sizeof alphaSize, 2);
      encoder->DispatchThreads(mtl::ThreadCount{M16(width), M16(height), 1}, mtl::ThreadCount{16, 16, 1});
      encoder->EndEncoding();
    }
    beautyRan = false;
    // Presets other than 1 to 3 skip the beauty passes, and the keyed texture is the output.
    const auto preset = static_cast<int>(params.beautyPreset);
    if (preset >= 1 && preset <= 3) {
      if (encodeBeautyPasses(commands.get(), params, width, height)) {
        beautyRan = true;
      } else {
        // A beauty failure is only logged; the keying is still returned and committed, and the
        // unbeautified keyed texture becomes the output.
        PEXON_ERROR("chroma", "MetalChromaKey: beauty pass skipped -- no output texture");
      }
    }
    return commands;
  }

  // Tells the current matte that this command buffer reads the pending alpha slot. If the matte
  // was cleared meanwhile, there is nobody to tell, and the slot is still reset.
  void tellMatteReadBy(mtl::CommandBuffer* commands) {
    if (pendingAlphaSlot < 0) return;
    std::shared_ptr<IPersonMatte> current;
    {
      std::lock_guard lock(matteLock);
      current = matte;
    }
    if (current) current->readBy(pendingAlphaSlot, commands);
    pendingAlphaSlot = -1;
  }
};

MetalChromaKeyProcessor::MetalChromaKeyProcessor() : impl_(std::make_unique<Impl>()) {}
MetalChromaKeyProcessor::~MetalChromaKeyProcessor() = default;

// The Metal device and command queue are taken from the IGPUDevice's native handles. The keyer is
// usable only when all pipelines and the placeholder buffer were made, which the entry points
// check through `keying`.
bool MetalChromaKeyProcessor::initialize(IGPUDevice* device) {
  if (device == nullptr || !device->isAvailable()) {
    PEXON_ERROR("chroma", "MetalChromaKey: initialize failed -- GPU device is {}", device == nullptr ? "null" : "unavailable");
    return false;
  }
  Impl& m = *impl_;
  m.device = device;
  m.metal = mtl::Ref<mtl::Device>::Share(static_cast<mtl::Device*>(device->nativeDevice()));
  m.queue = mtl::Ref<mtl::CommandQueue>::Share(static_cast<mtl::CommandQueue*>(device->nativeContext()));
  if (!m.createPipeline()) return false;
  PEXON_INFO("chroma", "MetalChromaKey: initialized successfully");
  return true;
}

// The output and upload textures are made before the GPU context mutex is taken; the slot copy,
// encoding and commit all run under it. recordUse and tellMatteReadBy come before Commit, so the
// ring and the matte know the reader before the GPU can run it.
bool MetalChromaKeyProcessor::process(const RawImage& image, const ChromaKeyParams& params) {
  Impl& m = *impl_;
  m.clearFailure();
  if (image.data == nullptr || image.width <= 0 || image.height <= 0) return m.failed("the camera picture is empty");
  if (image.channels != 3 && image.channels != 4) {
    return m.failed(fmt::format("the camera picture has {} channels, not 3 or 4", image.channels));
  }
  if (!m.keying) return m.failed("the keyer is not initialized");
  const int width = image.width, height = image.height;
  if (!m.ensureOutputTexture(width, height)) return false;
  if (!m.uploads.ensure(m.metal.get(), width, height)) {
    return m.failed(fmt::format("the camera picture's upload textures could not be made ({}x{})", width, height));
  }
  std::lock_guard lock(m.device->contextMutex());
  int slot;
  {
    pexon::perf::Span span(pexon::perf::SpanId::ChromaUpload);
    slot = m.uploads.completions.acquire("the keying that last read the upload texture");
    const auto region = mtl::Region::Make2D(0, 0, width, height);
    // RawImage carries no row stride, so rows are taken as tightly packed: width*3 bytes for BGR
    // and width*4 for BGRA. BGR is first widened to BGRA because the upload textures are BGRA8.
    if (image.channels == 3) {
      const cv::Mat bgr(height, width, CV_8UC3, image.data);
      cv::cvtColor(bgr, m.conversion, cv::COLOR_BGR2BGRA);
      m.uploads.textures[slot]->ReplaceRegion(region, 0, m.conversion.data, size_t(width) * 4);
    } else {
      m.uploads.textures[slot]->ReplaceRegion(region, 0, image.data, size_t(width) * 4);
    }
  }
  mtl::Ref<mtl::CommandBuffer> commands = m.encodeUncommittedKeying(m.uploads.textures[slot].get(), params, width, height);
  if (!commands) return false;
  m.uploads.completions.recordUse(slot, commands.get());
  m.tellMatteReadBy(commands.get());
  commands->Commit();
  return true;
}

bool MetalChromaKeyProcessor::processPixelBuffer(void* pixelBuffer, const std::shared_ptr<void>& keepAlive,
                                                 const ChromaKeyParams& params) {
  Impl& m = *impl_;
  m.clearFailure();
  auto* buffer = static_cast<mtl::PixelBuffer*>(pixelBuffer);
  // Pixel buffers that are not BGRA, or have no size, return false without setting a failure text.
  if (buffer == nullptr || buffer->PixelFormat() != mtl::kFourCC_BGRA || buffer->Width() <= 0 || buffer->Height() <= 0) {
    return false;
  }
  if (!m.keying) return m.failed("the keyer is not initialized");
  const int width = buffer->Width(), height = buffer->Height();
  if (!m.ensureOutputTexture(width, height)) return false;

  std::lock_guard lock(m.device->contextMutex());
  mtl::Texture* input = nullptr;
  mtl::Ref<mtl::Texture> wrapper;
  int cameraSlot = -1;
  int uploadSlot = -1;
  {
    pexon::perf::Span span(pexon::perf::SpanId::ChromaUpload);
    cameraSlot = m.cameraRing.acquire("the keying of the camera buffer before last");
    if (m.ensureTextureCache()) {
      m.textureCache->Flush();
      wrapper = m.textureCache->CreateTextureFromImage(buffer, mtl::PixelFormat::BGRA8Unorm, width, height, 0);
    }
    if (wrapper) {
      input = wrapper.get();
    } else {
      // The fallback copies from the buffer's base address using its own row stride, so padded
      // rows are fine.
      const uint8_t* base = buffer->BaseAddress(0);
      if (base == nullptr) return false;
      if (!m.uploads.ensure(m.metal.get(), width, height)) {
        return m.failed(fmt::format("the camera picture's upload textures could not be made ({}x{})", width, height));
      }
      uploadSlot = m.uploads.completions.acquire("the keying that last read the upload texture");
      m.uploads.textures[uploadSlot]->ReplaceRegion(mtl::Region::Make2D(0, 0, width, height), 0, base,
                                                    buffer->BytesPerRow(0));
      input = m.uploads.textures[uploadSlot].get();
    }
  }
  mtl::Ref<mtl::CommandBuffer> commands = m.encodeUncommittedKeying(input, params, width, height);
  if (!commands) return false;  // the wrapper goes with `wrapper`
  // A wrapped buffer is read by the GPU in place. The wrapper is released, and keepAlive held,
  // until the command buffer completes, so the camera buffer outlives the read. The camera ring
  // slot is tied to this command buffer.
  if (wrapper) {
    ReleaseWhenCompleted(commands.get(), wrapper.detach());
    RetainUntilCompleted(commands.get(), keepAlive);
    m.cameraRing.recordUse(cameraSlot, commands.get());
  } else {
    m.uploads.completions.recordUse(uploadSlot, commands.get());
  }
  m.tellMatteReadBy(commands.get());
  commands->Commit();
  return true;
}

// The caller's texture is used directly with no ring slot, and nothing here retains it.
bool MetalChromaKeyProcessor::processTexture(const GPUTextureHandle& texture, const ChromaKeyParams& params) {
  Impl& m = *impl_;
  m.clearFailure();
  if (texture.native == nullptr || texture.width <= 0 || texture.height <= 0) {
    return m.failed(fmt::format("no camera texture to key ({}x{})", texture.width, texture.height));
  }
  if (!m.keying) return m.failed("the keyer is not initialized");
  if (!m.ensureOutputTexture(texture.width, texture.height)) return false;
  std::lock_guard lock(m.device->contextMutex());
  auto* input = static_cast<mtl::Texture*>(texture.native);
  mtl::Ref<mtl::CommandBuffer> commands = m.encodeUncommittedKeying(input, params, texture.width, texture.height);
  if (!commands) return false;
  m.tellMatteReadBy(commands.get());
  commands->Commit();
  return true;
}

// The requested start size and report are not used here. A matte that is already present counts as
// success. The runtime name is filled in before any failure, so every failure report carries it.
bool MetalChromaKeyProcessor::preparePersonMatte(const PersonMatteStart&, pexon::telemetry::PersonMatteFailure& failure) {
  Impl& m = *impl_;
  std::lock_guard preparation(m.preparationLock);
  {
    std::lock_guard lock(m.matteLock);
    if (m.matte) return true;
  }
  failure.runtime = "coreml";
  if (!m.metal) {
    failure.reason = pexon::telemetry::PersonMatteFailureReason::NoKeyer;
    failure.why = "the GPU chroma pipeline is not initialized";
    return false;
  }
  const auto started = std::chrono::steady_clock::now();
  // Loading is timed only for the log line; on failure, Load has already written the reason text
  // into failure.why.
  std::unique_ptr<IPersonMatte> loaded = MetalPersonMatte::Load(m.metal.get(), m.queue.get(), failure.why);
  if (loaded) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    PEXON_INFO("chroma", "MetalChromaKey: person matte loaded ({}x{}) in {:.0f} ms", loaded->alphaWidth(),
               loaded->alphaHeight(), ms);
    std::lock_guard lock(m.matteLock);
    m.matte = std::move(loaded);
    return true;
  }
  failure.reason = pexon::telemetry::PersonMatteFailureReason::LoadFailed;
  PEXON_ERROR("chroma", "MetalChromaKey: Virtual Green Screen unavailable: {}", failure.why);
  return false;
}

// A different matte makes the next personAlphaFor submit again, because it no longer matches
// lastSubmittedMatte.
void MetalChromaKeyProcessor::setPersonMatte(std::shared_ptr<IPersonMatte> matte) {
  std::lock_guard lock(impl_->matteLock);
  impl_->matte = std::move(matte);
}

std::string MetalChromaKeyProcessor::failure() const {
  std::lock_guard lock(impl_->failureLock);
  return impl_->failureText;
}

// Gives 0 while no matte is present.
std::uint64_t MetalChromaKeyProcessor::personMatteRuns() const {
  std::lock_guard lock(impl_->matteLock);
  return impl_->matte ? impl_->matte->finishedRuns() : 0;
}

// The handle borrows a texture owned here, and a later size change replaces it; a zero handle
// comes back before any output texture exists.
GPUTextureHandle MetalChromaKeyProcessor::getOutputHandle() const {
  const Impl& m = *impl_;
  GPUTextureHandle handle;
  if (!m.keyed) return handle;
  handle.native = m.beautyRan && m.beautyTexture ? m.beautyTexture.get() : m.keyed.get();
  handle.width = m.keyedWidth;
  handle.height = m.keyedHeight;
  handle.borrowed = 1;
  return handle;
}

int MetalChromaKeyProcessor::outputWidth() const { return impl_->keyedWidth; }
int MetalChromaKeyProcessor::outputHeight() const { return impl_->keyedHeight; }

namespace pexon::gpu {

// Zeroing first leaves padding and unset fields at zero. The colour key is off when asked for, or
// when person alpha replaces it. Spill suppression is on only when keyingFlag is 0, and mirroring
// is the inverse of mirrorOff. Auto-fill needs the kit screen, an enabled matte and a quad, and
// the quad's eight values are copied as they are.
ChromaKeyShaderParams MakeChromaKeyShaderParams(const ChromaKeyParams& params, bool personAlpha) {
  ChromaKeyShaderParams p;
  std::memset(&p, 0, sizeof p);
  for (int i = 0; i < 4; ++i) p.color[i] = params.color[size_t(i)];
  p.keyRgb[0] = params.keyColor.r, p.keyRgb[1] = params.keyColor.g, p.keyRgb[2] = params.keyColor.b;
  p.keyCbCr[0] = params.keyColor.cb, p.keyCbCr[1] = params.keyColor.cr;
  p.similarity = params.similarity;
  p.smoothness = params.smoothness;
  p.spill = params.keyingTermA;
  p.contrast = params.contrast;
  p.brightness = params.brightness;
  p.gamma = params.gamma;
  p.spillOn = params.keyingFlag == 0 ? 1 : 0;
  p.clip = params.keyingTermB;
  p.mirror = params.mirrorOff ? 0 : 1;
  p.keyOff = params.skipColorKey == 1 || personAlpha ? 1 : 0;
  p.personAlpha = personAlpha ? 1 : 0;
  p.autoFill = params.greenScreen == GreenScreenMode::Kit && params.matteEnabled && params.hasMatteQuad ? 1 : 0;
  p.autoFillEdge = params.matteQuadTerm;
  p.autoFillWinding = params.matteQuadWinding;
  for (int i = 0; i < 8; ++i) p.autoFillQuad[i] = params.matteQuad[size_t(i)];
  return p;
}

// Strength is 0.5, 0.75 or 1.0 for the three named presets and 0 otherwise. The flag follows the
// same keyingFlag == 0 rule as spillOn in the keying block.
BeautyShaderParams MakeBeautyShaderParams(const ChromaKeyParams& params, uint32_t frame) {
  BeautyShaderParams p;
  std::memset(&p, 0, sizeof p);
  switch (params.beautyPreset) {
    case BeautyPreset::Natural: p.strength = 0.5f; break;
    case BeautyPreset::Refined: p.strength = 0.75f; break;
    case BeautyPreset::Polished: p.strength = 1.0f; break;
    default: p.strength = 0.0f; break;
  }
  p.flag = params.keyingFlag == 0 ? 1 : 0;
  p.frame = frame;
  return p;
}

}  // namespace pexon::gpu
