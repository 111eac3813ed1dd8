// The Metal compositor: initialisation, layer textures and their pool, and the blend passes of a
// composite. The readback half lives in MetalCompositorReadback.cpp.
#include <cstring>

#include "device/CaptureSource.h"
#include "logging/Log.h"
#include "spans/Spans.h"
#include "composite/gpu/CompositorShaderBlocks.h"
#include "composite/gpu/MetalCompositorImpl.h"

namespace {

using pexon::gpu::BlendPass;

using BlendParams = pexon::gpu::BlendShaderParams;
using Nv12Params = pexon::gpu::Nv12ShaderParams;

// Both kernels dispatch 16 x 16 threadgroups.
constexpr uint32_t kGroup = 16;

// Canvases are GPU-private RGBA8 textures that kernels read and write.
mtl::Ref<mtl::Texture> MakeCanvas(mtl::Device* device, int32_t w, int32_t h) {
  return device->NewTexture(mtl::TextureDescriptor::Texture2D(mtl::PixelFormat::RGBA8Unorm, w, h,
                                                              mtl::kUsageShaderRead | mtl::kUsageShaderWrite,
                                                              mtl::StorageMode::Private));
}

}  // namespace

MetalCompositor::MetalCompositor(IGPUDevice& device, MetalLibraryFolders folders)
    : impl_(std::make_unique<Impl>(device, std::move(folders))) {}

MetalCompositor::~MetalCompositor() = default;

bool MetalCompositor::isInitialized() const { return impl_->initialized; }

uint64_t MetalCompositor::readbackDrops() const { return impl_->dropCounter; }

// Can be called again: state is reset first, so any failure leaves the compositor uninitialised
// with no stale result or undelivered readback.
bool MetalCompositor::initialize(int32_t width, int32_t height) {
  Impl& m = *impl_;
  // Share adds a reference to the device's native objects instead of taking theirs.
  m.mtlDevice = mtl::Ref<mtl::Device>::Share(static_cast<mtl::Device*>(m.device.nativeDevice()));
  m.queue = mtl::Ref<mtl::CommandQueue>::Share(static_cast<mtl::CommandQueue*>(m.device.nativeContext()));
  m.outWidth = width;
  m.outHeight = height;
  // The soft GPU takes 16384-texel sides, as the larger Metal GPU families do.
  m.maxDimension = (m.mtlDevice && m.mtlDevice->MaxTextureDimension() >= 16384) ? 16384 : 8192;
  m.initialized = false;
  m.lastResult.reset();
  m.DiscardUndeliveredReadbacks();

  // For example, 3840 x 2160 passes on either limit, and a 20000-pixel side is refused.
  if (width < 1 || height < 1 || width > m.maxDimension || height > m.maxDimension) {
    PEXON_ERROR("composite", "MetalCompositor: refusing {}x{} (exceeds max texture dimension {})", width, height,
                m.maxDimension);
    return false;
  }
  if (!m.mtlDevice || !m.queue) {
    PEXON_ERROR("composite", "MetalCompositor: failed to load shader library: {}", "no Metal device");
    return false;
  }

  {
    mtl::Ref<mtl::Error> error;
    // Without the blend library, pipeline or canvases, initialize fails; only NV12 conversion is
    // optional.
    mtl::Ref<mtl::Library> library = LoadMetalLibrary(m.mtlDevice.get(), "CompositeBlend", m.folders, error);
    if (!library) {
      PEXON_ERROR("composite", "MetalCompositor: failed to load shader library: {}",
                  error ? Describe(error.get()) : std::string("unknown"));
      return false;
    }
    mtl::Ref<mtl::Function> function = library->NewFunction("CSMain");
    if (!function) {
      PEXON_ERROR("composite", "MetalCompositor: CSMain function not found");
      return false;
    }
    mtl::Ref<mtl::Error> pipelineError;
    m.blendPipeline = m.mtlDevice->NewComputePipelineState(function.get(), &pipelineError);
    if (!m.blendPipeline) {
      PEXON_ERROR("composite", "MetalCompositor: pipeline creation failed: {}", Describe(pipelineError.get()));
      return false;
    }
    // One linear, edge-clamped sampler serves every blend pass.
    mtl::SamplerDescriptor sd;
    sd.minFilter = mtl::SamplerFilter::Linear;
    sd.magFilter = mtl::SamplerFilter::Linear;
    sd.sAddressMode = mtl::SamplerAddress::ClampToEdge;
    sd.tAddressMode = mtl::SamplerAddress::ClampToEdge;
    m.sampler = m.mtlDevice->NewSamplerState(sd);
  }

  // DrawLayers finishes each frame in one of these two canvases, and the snapshot keeps the
  // outgoing scene during a transition.
  m.canvasA = MakeCanvas(m.mtlDevice.get(), width, height);
  m.canvasB = MakeCanvas(m.mtlDevice.get(), width, height);
  if (!m.canvasA || !m.canvasB) {
    PEXON_ERROR("composite", "MetalCompositor: ping-pong texture creation failed ({}x{})", width, height);
    return false;
  }
  m.snapshot = MakeCanvas(m.mtlDevice.get(), width, height);
  if (!m.snapshot) {
    PEXON_ERROR("composite", "MetalCompositor: snapshot texture creation failed");
    return false;
  }

  // Hardware-frame conversion; without it video frames yield no texture, nothing more.
  m.nv12Pipeline.reset();
  m.textureCache.reset();
  // The lambda returns early on each failure, leaving conversion off while initialisation goes on.
  [&] {
    mtl::Ref<mtl::Error> error;
    mtl::Ref<mtl::Library> library = LoadMetalLibrary(m.mtlDevice.get(), "NV12ToRGBA", m.folders, error);
    if (!library) {
      PEXON_WARN("composite", "MetalCompositor: NV12ToRGBA.metallib not found -- hw frame conversion disabled");
      return;
    }
    mtl::Ref<mtl::Function> function = library->NewFunction("NV12ToRGBA");
    if (!function) {
      PEXON_WARN("composite", "MetalCompositor: NV12ToRGBA function not found in metallib");
      return;
    }
    mtl::Ref<mtl::Error> pipelineError;
    m.nv12Pipeline = m.mtlDevice->NewComputePipelineState(function.get(), &pipelineError);
    if (!m.nv12Pipeline) {
      PEXON_WARN("composite", "MetalCompositor: NV12 pipeline creation failed: {}", Describe(pipelineError.get()));
      return;
    }
    mtl::Ref<mtl::Error> cacheError;
    m.textureCache = mtl::TextureCache::Create(m.mtlDevice.get(), &cacheError);
    if (!m.textureCache) {
      PEXON_WARN("composite", "MetalCompositor: CVMetalTextureCacheCreate failed ({})",
                 cacheError ? cacheError->Code() : -1);
      // The pipeline is dropped too, so conversion stays off unless both pipeline and cache exist.
      m.nv12Pipeline.reset();
      return;
    }
    PEXON_INFO("composite", "MetalCompositor: NV12->RGBA pipeline initialized");
  }();

  m.initialized = true;
  PEXON_INFO("composite", "MetalCompositor: initialized ({}x{}, max texture dim {})", width, height, m.maxDimension);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Layer textures

void MetalCompositor::Impl::ReclaimPoolReturns() {
  // A returned texture goes back to its size's free list only once the command buffer that might
  // still read it has completed or failed. Each free list holds at most kMaxFreePerSize textures,
  // and extra ones are released when their entry is destroyed.
  std::vector<PendingReturn> running;
  running.reserve(pendingReturns.size());
  for (PendingReturn& entry : pendingReturns) {
    // With no recorded command buffer, a returned texture is free at once.
    const auto status = entry.commandBuffer ? entry.commandBuffer->Status() : mtl::CommandBufferStatus::Completed;
    if (status == mtl::CommandBufferStatus::Completed || status == mtl::CommandBufferStatus::Error) {
      auto& free = pool[entry.key];
      if (free.size() < kMaxFreePerSize) free.push_back(std::move(entry.texture));
    } else {
      running.push_back(std::move(entry));
    }
  }
  pendingReturns.swap(running);
}

mtl::Ref<mtl::Texture> MetalCompositor::Impl::TakePooledTexture(int32_t w, int32_t h) {
  // Sizes the device cannot take yield no texture.
  if (w < 1 || h < 1 || w > maxDimension || h > maxDimension) {
    PEXON_WARN("composite", "MetalCompositor: refusing texture {}x{} (exceeds max dimension {})", w, h, maxDimension);
    return nullptr;
  }
  // Finished returns are reclaimed first, so they can serve this request.
  ReclaimPoolReturns();
  auto it = pool.find(SizeKey(w, h));
  // A free texture is reused only at exactly the same size; otherwise a new managed BGRA8 texture
  // is made.
  if (it != pool.end() && !it->second.empty()) {
    mtl::Ref<mtl::Texture> texture = std::move(it->second.back());
    it->second.pop_back();
    return texture;
  }
  if (!mtlDevice) return nullptr;
  return mtlDevice->NewTexture(mtl::TextureDescriptor::Texture2D(
      mtl::PixelFormat::BGRA8Unorm, w, h, mtl::kUsageShaderRead | mtl::kUsageShaderWrite, mtl::StorageMode::Managed));
}

GPUTextureHandle MetalCompositor::uploadTexture(const cv::Mat& image) {
  // Only 8-bit four-channel pictures are taken; any conversion happens before upload.
  if (image.empty() || image.type() != CV_8UC4) {
    PEXON_WARN("composite", "MetalCompositor::uploadTexture: invalid input (empty={}, channels={})", image.empty(),
               image.empty() ? 0 : image.channels());
    return {};
  }
  mtl::Ref<mtl::Texture> texture = impl_->TakePooledTexture(image.cols, image.rows);
  if (!texture) {
    PEXON_WARN("composite", "MetalCompositor: uploadTexture failed ({}x{})", image.cols, image.rows);
    return {};
  }
  // Passing step[0] as the row pitch lets matrices with padded rows upload correctly.
  texture->ReplaceRegion(mtl::Region::Make2D(0, 0, image.cols, image.rows), 0, image.data, image.step[0]);
  GPUTextureHandle handle;
  // The handle owns the reference detached here; releaseTexture adopts it back.
  handle.native = texture.detach();
  handle.width = image.cols;
  handle.height = image.rows;
  handle.borrowed = 0;
  return handle;
}

void MetalCompositor::releaseTexture(GPUTextureHandle& handle) {
  // Borrowed or empty handles are just cleared and never enter the pool.
  if (handle.borrowed != 0 || handle.native == nullptr) {
    handle = GPUTextureHandle{};
    return;
  }
  Impl::PendingReturn entry;
  // The last committed command buffer may still read this texture, so the pool waits for it.
  entry.commandBuffer = impl_->lastCommitted;
  entry.key = Impl::SizeKey(handle.width, handle.height);
  entry.texture = mtl::Ref<mtl::Texture>::Adopt(static_cast<mtl::Texture*>(handle.native));
  handle = GPUTextureHandle{};
  impl_->pendingReturns.push_back(std::move(entry));
}

GPUTextureHandle MetalCompositor::wrapCaptureTexture(const ICaptureSource* source) {
  // Only capture sources that expose Metal textures can be wrapped; any other gives an empty
  // handle.
  const auto* textures = dynamic_cast<const pexon::gpu::MetalTextureSource*>(source);
  if (!textures) return {};
  void* texture = textures->getLatestMetalTexture();
  if (!texture) return {};
  GPUTextureHandle handle;
  handle.native = texture;
  handle.width = source->canvasWidth();
  handle.height = source->canvasHeight();
  // Borrowed, so releaseTexture never pools the capture's own texture.
  handle.borrowed = 1;
  return handle;
}

GPUTextureHandle MetalCompositor::createTextureFromHWFrame(const pexon::video::HWFrameHandle& frame) {
  // Only pixel-buffer frames convert; any other kind gives an empty handle.
  if (frame.kind != pexon::video::HWFrameHandle::kPixelBuffer || !frame.pixelBuffer) return {};
  return createTextureFromCVPixelBuffer(frame.pixelBuffer.get(), frame.width, frame.height);
}

GPUTextureHandle MetalCompositor::createTextureFromCVPixelBuffer(void* pixelBuffer, int32_t width, int32_t height) {
  Impl& m = *impl_;
  if (!m.nv12Pipeline || !m.textureCache || !pixelBuffer) return {};
  auto* buffer = static_cast<mtl::PixelBuffer*>(pixelBuffer);
  const uint32_t format = buffer->PixelFormat();
  // Only the two bi-planar 4:2:0 formats are converted: 420v is video range and 420f full range.
  if (format != mtl::kFourCC_420v && format != mtl::kFourCC_420f) {
    PEXON_WARN("composite", "MetalCompositor: CVPixelBuffer format {} not NV12", format);
    return {};
  }
  // The cache is flushed before new plane textures are made from it.
  m.textureCache->Flush();
  mtl::Ref<mtl::Error> error;
  // Plane 0 becomes a one-channel luma texture and plane 1 a two-channel chroma texture, each at
  // its own plane size.
  mtl::Ref<mtl::Texture> luma = m.textureCache->CreateTextureFromImage(
      buffer, mtl::PixelFormat::R8Unorm, buffer->PlaneWidth(0), buffer->PlaneHeight(0), 0, &error);
  if (!luma) {
    PEXON_WARN("composite", "MetalCompositor: Y-plane texture creation failed ({})", error ? error->Code() : -1);
    return {};
  }
  mtl::Ref<mtl::Texture> chroma = m.textureCache->CreateTextureFromImage(
      buffer, mtl::PixelFormat::RG8Unorm, buffer->PlaneWidth(1), buffer->PlaneHeight(1), 1, &error);
  if (!chroma) {
    PEXON_WARN("composite", "MetalCompositor: UV-plane texture creation failed ({})", error ? error->Code() : -1);
    return {};
  }
  // The output is the frame's full size, drawn from the pool.
  mtl::Ref<mtl::Texture> output = m.TakePooledTexture(width, height);
  if (!output) return {};

  {
    // The context mutex is shared with composite, so conversions and composites encode on the
    // queue one at a time.
    std::lock_guard lock(m.device.contextMutex());
    mtl::Ref<mtl::CommandBuffer> commandBuffer = m.queue->NewCommandBuffer();
    RecordGpuTimeWhenCompleted(commandBuffer.get(), pexon::perf::SpanId::GpuVideoConvert);
    mtl::Ref<mtl::ComputeCommandEncoder> encoder = commandBuffer->ComputeEncoder();
    encoder->SetComputePipelineState(m.nv12Pipeline.get());
    encoder->SetTexture(luma.get(), 0);
    encoder->SetTexture(chroma.get(), 1);
    encoder->SetTexture(output.get(), 2);
    const Nv12Params params{format == mtl::kFourCC_420f ? 1u : 0u, {0, 0, 0}};
    encoder->SetBytes(&params, sizeof(params), 0);
    // One thread per output pixel; for 1920 x 1080 that makes 120 x 68 groups of 16 x 16, the last
    // row of groups being partial.
    encoder->DispatchThreads(mtl::ThreadCount{uint32_t(width), uint32_t(height), 1},
                             mtl::ThreadCount{kGroup, kGroup, 1});
    encoder->EndEncoding();
    // The plane textures stay alive until the GPU has finished reading them.
    ReleaseWhenCompleted(commandBuffer.get(), luma.detach());
    ReleaseWhenCompleted(commandBuffer.get(), chroma.detach());
    commandBuffer->Commit();
    // Recorded so textures released after this point wait for the conversion.
    m.lastCommitted = commandBuffer;
  }

  GPUTextureHandle handle;
  handle.native = output.detach();
  handle.width = width;
  handle.height = height;
  handle.borrowed = 0;
  return handle;
}

// ---------------------------------------------------------------------------------------------
// Composite

void MetalCompositor::Impl::BlendPass(mtl::ComputeCommandEncoder* encoder, mtl::Texture* input, mtl::Texture* layer,
                                      mtl::Texture* output, const GPULayerInput& in, pexon::gpu::BlendPass pass) {
  // Zero-initialised, so firstRow and reserved stay 0 unless set below.
  BlendParams params{};
  params.x = in.x, params.y = in.y, params.width = in.width, params.height = in.height;
  params.outWidth = outWidth, params.outHeight = outHeight;
  params.opacity = in.opacity;
  params.first = pass == pexon::gpu::BlendPass::First ? 1u : 0u;
  params.srcLeft = in.srcLeft, params.srcTop = in.srcTop, params.srcRight = in.srcRight;
  params.srcBottom = in.srcBottom;
  params.cornerRadius = in.cornerRadius;
  params.opaque = in.opaque ? 1u : 0u;
  // Blending over the output canvas itself, rows outside the layer stay as they are: the grid
  // covers the layer's rows only, and nothing at all when it misses the output.
  uint32_t rows = uint32_t(outHeight);
  // For example, a layer at y = -100 with height 300 on a 1080-row output covers rows 0 to 199:
  // firstRow 0, 200 rows.
  if (pass != pexon::gpu::BlendPass::First && input == output) {
    const int64_t top = std::max<int64_t>(in.y, 0);
    const int64_t bottom = std::min<int64_t>(int64_t(in.y) + std::max(in.height, 0), outHeight);
    // A layer entirely above or below the output dispatches nothing.
    if (bottom <= top) return;
    params.firstRow = uint32_t(top);
    rows = uint32_t(bottom - top);
  }
  // A pass that draws onto nothing or over the canvas in place touches each canvas row only at
  // its own row (the layer is not drawn in this buffer): the passes of a frame and its readback
  // may run band by band.
  const bool layerDrawnHere = layer == canvasA.get() || layer == canvasB.get() || layer == snapshot.get();
  // The snapshot counts as drawn here, so the transition pass, which reads it, is never marked
  // row-local.
  if ((pass == pexon::gpu::BlendPass::First || input == output) && !layerDrawnHere) {
    encoder->SetRowLocal(output, params.firstRow);
  }
  encoder->SetComputePipelineState(blendPipeline.get());
  // The first pass binds no input and writes the layer over whatever the canvas held.
  encoder->SetTexture(pass == pexon::gpu::BlendPass::First ? nullptr : input, 0);
  encoder->SetTexture(layer, 1);
  encoder->SetTexture(output, 2);
  encoder->SetSamplerState(sampler.get(), 0);
  encoder->SetBytes(&params, sizeof(params), 0);
  // Rounded up: 1920 columns make 120 groups, and 200 rows make 13.
  const uint32_t groupsX = (uint32_t(outWidth) + kGroup - 1) / kGroup;
  const uint32_t groupsY = (rows + kGroup - 1) / kGroup;
  encoder->DispatchThreadgroups(mtl::ThreadCount{groupsX, groupsY, 1}, mtl::ThreadCount{kGroup, kGroup, 1});
}

mtl::Texture* MetalCompositor::Impl::DrawLayers(mtl::ComputeCommandEncoder* encoder,
                                                const std::vector<GPULayerInput>& layers) {
  // The frame ends in canvas B after an odd number of drawn layers and in canvas A after an even
  // one (as if each pass wrote the other canvas); every pass after the first blends over that
  // canvas in place, so pixels outside a layer are not rewritten.
  size_t drawn = 0;
  // Layers without a native texture are neither counted nor drawn.
  for (const GPULayerInput& layer : layers) drawn += layer.texture && layer.texture->native ? 1 : 0;
  // With nothing to draw there is no result canvas.
  if (drawn == 0) return nullptr;
  // For example, three drawn layers end in canvas B and two in canvas A.
  mtl::Texture* target = drawn % 2 == 1 ? canvasB.get() : canvasA.get();
  bool first = true;
  for (const GPULayerInput& layer : layers) {
    if (!layer.texture || !layer.texture->native) continue;
    BlendPass(encoder, target, static_cast<mtl::Texture*>(layer.texture->native), target, layer,
              first ? pexon::gpu::BlendPass::First : pexon::gpu::BlendPass::Over);
    first = false;
  }
  return target;
}

bool MetalCompositor::composite(const std::vector<GPULayerInput>& layers, const std::vector<GPULayerInput>* outgoing,
                                float blend, cv::Mat& output, bool readback) {
  (void)output;  // the readback arrives through takeCompletedReadback
  Impl& m = *impl_;
  // Nothing is encoded or committed when uninitialised or without layers.
  if (!m.initialized || layers.empty()) return false;
  // The readback slot is awaited before the context mutex is taken.
  if (readback) m.WaitForReadbackSlot();

  std::lock_guard lock(m.device.contextMutex());
  mtl::Ref<mtl::CommandBuffer> commandBuffer = m.queue->NewCommandBuffer();
  RecordGpuTimeWhenCompleted(commandBuffer.get(), pexon::perf::SpanId::GpuComposite);
  mtl::Ref<mtl::ComputeCommandEncoder> encoder = commandBuffer->ComputeEncoder();

  mtl::Texture* result = nullptr;
  if (outgoing && !outgoing->empty()) {
    // The outgoing scene is drawn first and copied into the snapshot, because the incoming layers
    // reuse the same canvases.
    mtl::Texture* old = m.DrawLayers(encoder.get(), *outgoing);
    if (old) {
      // The compute encoder has to end before the blit, and a new one takes over after it.
      encoder->EndEncoding();
      mtl::Ref<mtl::BlitCommandEncoder> blit = commandBuffer->BlitEncoder();
      blit->CopyTexture(old, m.snapshot.get());
      blit->EndEncoding();
      encoder = commandBuffer->ComputeEncoder();
    }
    mtl::Texture* drawn = m.DrawLayers(encoder.get(), layers);
    // Without an outgoing picture the snapshot holds nothing of this frame: it is not laid over.
    if (drawn && old && m.snapshot) {
      // The outgoing scene as an opaque full-frame layer over the incoming one.
      mtl::Texture* target = drawn == m.canvasA.get() ? m.canvasB.get() : m.canvasA.get();
      GPUTextureHandle snapshotHandle;
      GPULayerInput over;
      over.texture = &snapshotHandle;
      over.x = 0, over.y = 0, over.width = m.outWidth, over.height = m.outHeight;
      // Blend 0 shows only the outgoing scene and 1 only the incoming one; blend 0.25 lays the
      // outgoing scene over it at 0.75 opacity.
      over.opacity = 1.f - blend;
      over.srcLeft = 0.f, over.srcTop = 0.f, over.srcRight = 1.f, over.srcBottom = 1.f;
      over.cornerRadius = 0.f;
      over.opaque = true;
      // Written into the other canvas rather than in place, so the grid covers the whole output.
      m.BlendPass(encoder.get(), drawn, m.snapshot.get(), target, over, pexon::gpu::BlendPass::Over);
      result = target;
    } else {
      // When the incoming layers draw nothing, there is no result even if an outgoing picture was
      // drawn, and composite returns false.
      result = drawn;
    }
  } else {
    result = m.DrawLayers(encoder.get(), layers);
  }
  encoder->EndEncoding();

  if (result) {
    // Kept for lastResultNativeTexture.
    m.lastResult = mtl::Ref<mtl::Texture>::Share(result);
    // The readback is encoded in the same command buffer, after the blend passes.
    if (readback) m.EncodeReadback(commandBuffer.get(), result);
    // Pending readback meta is cleared after every frame that drew a picture, readback or not.
    m.pendingMeta.reset();
  } else {
    m.lastResult.reset();
  }
  // Committed even without a result, and recorded so pooled textures released later wait for this
  // buffer.
  commandBuffer->Commit();
  m.lastCommitted = commandBuffer;
  return result != nullptr;
}
