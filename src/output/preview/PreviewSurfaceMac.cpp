/*
 * Presents engine frames to another process through three shared GPU surfaces. Impl keeps its
 * state under one mutex. attach creates the per-process notify block and a local socket service.
 * Each present draws the source into the next claimable surface, by compute copy or by render
 * pass, and commits the GPU work. The completion handler marks that slot published and rewrites
 * the notify header, which the reader uses together with the surface descriptors it requests from
 * the service. Surfaces are rebuilt on a size change or a stranded slot, and each rebuild raises
 * the generation so stale completions can be told apart.
 */
#include "output/preview/PreviewSurfaceMac.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "logging/Log.h"
#include "platform/ipc/ErrnoText.h"
#include "output/preview/PreviewChannel.h"
#include "spans/Spans.h"
#include "platform/gpu/IGPUDevice.h"
#include "platform/gpu/MetalCompletion.h"
#include "platform/gpu/MetalDevice.h"
#include "platform/ipc/LocalService.h"
#include "platform/ipc/posix/PosixSharedMemory.h"
#include "platform/SignalStack.h"

namespace preview = pexon::preview;
using pexon::ipc::ErrnoText;
using pexon::ipc::LocalService;

namespace {
// Timeout given to each surface reply send; if a send fails, that connection is closed.
constexpr int kReplyTimeoutMs = 100;
// Number of CPU upload textures; a CPU frame arriving while the entry it would reuse is still on
// the GPU is dropped.
constexpr uint32_t kRingSize = 3;

}  // namespace

struct PreviewSurfaceMac::Impl {
  // Weak back-reference set by the constructor; threads, service callbacks and GPU completion
  // handlers capture it, so they never keep Impl alive or reach it after destruction.
  std::weak_ptr<Impl> self;
  IGPUDevice* device = nullptr;
  uint32_t pid = 0;

  // Guards every non-atomic field below; the service thread, GPU completion handlers, the
  // background thread and the public methods all take it.
  mutable std::mutex lock;
  // Read without the lock as a fast early exit in the present calls and by isPresenting.
  std::atomic<bool> presenting{false};
  bool attached = false;
  bool visible = true;
  bool mirror = false;
  // Raised on every change a caller may need to notice: attach, detach, a mirror or visibility
  // change, a busy or stranded slot, a failed draw.
  std::atomic<uint64_t> stateGeneration{0};
  pexon::ipc::PosixSharedMemory notify;
  // Until this is set, publish does nothing, createSurfaces fails and blitCompleted ignores
  // completions.
  bool notifyReady = false;
  // Last sequence word written to the notify block, fed back to PublishHeader so each header write
  // continues from it.
  uint32_t shadow = 0;
  std::unique_ptr<LocalService> service;
  std::thread background;  // pipeline preparation

  // Counts trio rebuilds; it is written into the slot words, the header and each reply, and
  // blitCompleted compares it to drop completions from an older trio.
  uint32_t generation = 0;
  uint32_t publishedSlot = 0;
  // Highest frame number announced so far; only a later frame may replace the published slot.
  uint64_t publishedFrame = 0;
  uint64_t submittedFrames = 0;
  preview::EngineRotation rotation;
  mtl::Ref<mtl::Surface> surfaces[preview::kSlotCount];
  mtl::Ref<mtl::Texture> textures[preview::kSlotCount];
  // A zero width marks the trio as absent, so surface replies then carry no ids.
  int32_t trioWidth = 0;
  int32_t trioHeight = 0;

  mtl::Ref<mtl::RenderPipelineState> pipeline;
  mtl::Ref<mtl::ComputePipelineState> copyPipeline;  // the direct copy for 8-bit sources of the surface's size
  mtl::Ref<mtl::SamplerState> sampler;
  // Sticky: after one failed build, ensurePipeline returns false at once instead of retrying on
  // every frame.
  bool pipelineFailed = false;

  struct UploadEntry {
    mtl::Ref<mtl::Texture> texture;
    mtl::Ref<mtl::CommandBuffer> commands;
  };
  // Each upload entry keeps the command buffer that last read its texture, so the texture is
  // overwritten only after that buffer has completed or failed.
  UploadEntry ring[kRingSize];
  uint32_t ringIndex = 0;
  int32_t ringWidth = 0;
  int32_t ringHeight = 0;
  bool gpuBehind = false;
  bool firstFrameLogged = false;

  void preparePipelineInBackground();
  bool ensurePipeline(mtl::Device* metal);
  bool ensureShm();
  bool ensureSurfaceService();
  LocalService::Verdict serveSurfaceRequest(const pexon::ipc::LocalConnection& connection,
                                            LocalService::Request& request);
  bool drawAndPublish(mtl::Texture* source, int width, int height, bool bgra, mtl::Ref<mtl::CommandBuffer>* commands);
  bool claimNextSlot();
  bool createSurfaces(int32_t width, int32_t height);
  void releaseSurfaces();
  void blitCompleted(uint32_t slot, uint64_t frame, uint32_t drawnGeneration, mtl::Ref<mtl::Error> error);
  void publish(uint32_t flags);
  void detachLocked();
};

// ---------------------------------------------------------------------------------------------

void PreviewSurfaceMac::Impl::preparePipelineInBackground() {
  std::weak_ptr<Impl> weak = self;
  // The thread holds only a weak reference, so it returns at once if Impl is already gone; the
  // destructor joins it.
  background = std::thread([weak] {
    pexon::platform::EnsureSignalStack();
    std::shared_ptr<Impl> impl = weak.lock();
    if (!impl) return;
    // Holding this lock keeps the build from racing the present path, which also calls
    // ensurePipeline under this lock.
    std::lock_guard<std::mutex> guard(impl->lock);
    auto* metal = static_cast<mtl::Device*>(impl->device->nativeDevice());
    if (metal == nullptr) return;
    const auto start = std::chrono::steady_clock::now();
    // Only a success is logged here; a failure has already been logged and recorded in
    // pipelineFailed.
    if (impl->ensurePipeline(metal)) {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      PEXON_INFO("general", "PreviewSurfaceMac: blit pipeline ready in {} ms", ms);
    }
  });
}

bool PreviewSurfaceMac::Impl::ensurePipeline(mtl::Device* metal) {
  if (pipeline) return true;
  if (pipelineFailed) return false;
  mtl::Ref<mtl::Error> loadError;
  // A missing library yields null functions, which takes the same failure path as missing entry
  // points.
  mtl::Ref<mtl::Library> library = LoadMetalLibrary(metal, "PreviewBlit", loadError);
  mtl::Ref<mtl::Function> vertex = library ? library->NewFunction("vs_blit") : nullptr;
  mtl::Ref<mtl::Function> fragment = library ? library->NewFunction("fs_blit") : nullptr;
  if (!vertex || !fragment) {
    PEXON_ERROR("general", "PreviewSurfaceMac: PreviewBlit.metallib has no blit shader: {}",
                loadError ? loadError->LocalizedDescription() : std::string("vs_blit or fs_blit missing"));
    pipelineFailed = true;
    return false;
  }
  mtl::RenderPipelineDescriptor descriptor;
  descriptor.vertexFunction = vertex;
  descriptor.fragmentFunction = fragment;
  // Matches the surface textures, which createSurfaces creates as BGRA8Unorm.
  descriptor.colorPixelFormat = mtl::PixelFormat::BGRA8Unorm;
  mtl::Ref<mtl::Error> pipelineError;
  mtl::Ref<mtl::RenderPipelineState> built = metal->NewRenderPipelineState(descriptor, &pipelineError);
  mtl::SamplerDescriptor samplerDescriptor;
  samplerDescriptor.minFilter = mtl::SamplerFilter::Linear;
  samplerDescriptor.magFilter = mtl::SamplerFilter::Linear;
  samplerDescriptor.sAddressMode = mtl::SamplerAddress::ClampToEdge;
  samplerDescriptor.tAddressMode = mtl::SamplerAddress::ClampToEdge;
  sampler = metal->NewSamplerState(samplerDescriptor);
  if (!built || !sampler) {
    PEXON_ERROR("general", "PreviewSurfaceMac: pipeline creation failed: {}",
                pipelineError ? pipelineError->LocalizedDescription() : std::string("no sampler"));
    pipelineFailed = true;
    return false;
  }
  pipeline = built;
  // The compute copy is optional: if cs_copy is absent or its state fails to build, copyPipeline
  // stays null and drawAndPublish always uses the render pass.
  if (mtl::Ref<mtl::Function> copy = library->NewFunction("cs_copy")) {
    copyPipeline = metal->NewComputePipelineState(copy.get(), nullptr);
  }
  return true;
}

bool PreviewSurfaceMac::Impl::ensureShm() {
  if (notifyReady) return true;
  // The block's name is derived from this process id, so each engine process has its own.
  if (!notify.create(preview::NotifyName(pid_t(pid)), preview::kNotifyBlockSize)) {
    PEXON_WARN("general", "PreviewSurfaceMac: notify shm create failed");
    return false;
  }
  shadow = 0;
  preview::InitialiseBlock(notify.data());
  // Release store of the starting sequence word, so a reader that loads this word with acquire
  // also sees the fields InitialiseBlock wrote.
  preview::BlockWord(notify.data(), preview::kOffSeqLock).store(shadow, std::memory_order_release);
  notifyReady = true;
  return true;
}

bool PreviewSurfaceMac::Impl::ensureSurfaceService() {
  if (service) return true;
  // Named from the process id like the notify block; the service survives detach and is stopped
  // only by the destructor.
  const std::string name = preview::SurfaceServiceName(pid_t(pid));
  auto started = std::make_unique<LocalService>();
  LocalService::Options options;
  options.name = name;
  options.threadName = "preview-surface";
  options.receiveCapacity = preview::kRequestReceiveBytes;
  options.maxFds = 0;
  std::weak_ptr<Impl> weak = self;
  int error = 0;
  const bool ok = started->Start(
      options,
      [weak](const pexon::ipc::LocalConnection& connection, LocalService::Request& request) {
        std::shared_ptr<Impl> impl = weak.lock();
        // Once Impl is gone, every request gets its connection closed instead of an answer.
        if (!impl) return LocalService::Verdict::Close;
        return impl->serveSurfaceRequest(connection, request);
      },
      &error);
  if (!ok) {
    PEXON_WARN("general", "PreviewSurfaceMac: bootstrap_check_in({}) failed: {} ({})", name, ErrnoText(error), error);
    return false;
  }
  service = std::move(started);
  PEXON_INFO("general", "PreviewSurfaceMac: serving surfaces as '{}'", name);
  return true;
}

LocalService::Verdict PreviewSurfaceMac::Impl::serveSurfaceRequest(const pexon::ipc::LocalConnection& connection,
                                                                   LocalService::Request& request) {
  // Only a well-formed request with a one-time reply right, from a process of our own user.
  if (request.truncated || !preview::IsSurfaceRequest(request.data, request.length) || !request.peer ||
      request.peer->uid != ::geteuid()) {
    // A rejected request closes the connection without any reply.
    return LocalService::Verdict::Close;
  }
  preview::SurfaceRequest message;
  std::memcpy(&message, request.data, sizeof(message));

  // The trio is read under the lock; the reply goes out after it is released. The references
  // keep the surfaces' memory open while their descriptors travel.
  mtl::Ref<mtl::Surface> held[preview::kSlotCount];
  preview::SurfaceReply reply;
  {
    std::lock_guard<std::mutex> guard(lock);
    // Needs all three surfaces and a nonzero width; a partial or released trio is answered with no
    // ids and no descriptors, only the generation and size.
    const bool complete = surfaces[0] && surfaces[1] && surfaces[2] && trioWidth > 0;
    uint32_t ids[preview::kSlotCount] = {0, 0, 0};
    if (complete) {
      for (uint32_t k = 0; k < preview::kSlotCount; ++k) {
        held[k] = surfaces[k];
        ids[k] = surfaces[k]->Id();
      }
    }
    reply = preview::MakeSurfaceReply(message, complete ? ids : nullptr, generation, trioWidth, trioHeight);
  }
  int fds[preview::kSlotCount];
  size_t fdCount = 0;
  // Descriptors are sent exactly when ids were, because held is filled only for a complete trio.
  if (held[0]) {
    for (uint32_t k = 0; k < preview::kSlotCount; ++k) fds[fdCount++] = held[k]->Fd();
  }
  const pexon::ipc::SendResult sent =
      connection.Send(&reply, sizeof(reply), std::span<const int>(fds, fdCount), kReplyTimeoutMs);
  if (!sent.ok()) {
    PEXON_WARN("general", "PreviewSurfaceMac: surface reply failed: {} ({:#x})", ErrnoText(sent.error), sent.error);
    return LocalService::Verdict::Close;
  }
  // Keep leaves the connection open so the same peer can ask again.
  return LocalService::Verdict::Keep;
}

// Writes the header through the sequence protocol, stores the new sequence word in shadow, then
// wakes the reader; the flags say whether frames are being presented.
void PreviewSurfaceMac::Impl::publish(uint32_t flags) {
  if (!notifyReady) return;
  preview::HeaderFields fields;
  fields.generation = generation;
  fields.slot = publishedSlot;
  fields.width = trioWidth;
  fields.height = trioHeight;
  fields.flags = flags;
  fields.frameSequence = publishedFrame;
  shadow = preview::PublishHeader(notify.data(), shadow, fields);
  notify.signalFrame();
}

// Textures are dropped before the surfaces they wrap; a reply being sent may still hold its own
// references to the surfaces.
void PreviewSurfaceMac::Impl::releaseSurfaces() {
  for (uint32_t k = 0; k < preview::kSlotCount; ++k) {
    textures[k].reset();
    surfaces[k].reset();
  }
  trioWidth = 0;
  trioHeight = 0;
}

// Builds a full trio or none: any failure releases the slots made so far and returns false. Each
// success raises the generation, resets the slot words to it and restarts the rotation. For
// example, resizing from 1280x720 to 1920x1080 turns generation 4 into 5, and a frame drawn under
// generation 4 that completes afterwards is dropped in blitCompleted.
bool PreviewSurfaceMac::Impl::createSurfaces(int32_t width, int32_t height) {
  if (!notifyReady) return false;
  releaseSurfaces();
  auto* metal = static_cast<mtl::Device*>(device->nativeDevice());
  for (uint32_t k = 0; k < preview::kSlotCount; ++k) {
    mtl::Surface::Properties props;
    props.width = width;
    props.height = height;
    // Four bytes per BGRA pixel, with the row pitch taken from SurfaceBytesPerRow rather than
    // assumed to be width times four.
    props.bytesPerElement = 4;
    props.pixelFormat = preview::kSurfacePixelFormat;
    props.bytesPerRow = preview::SurfaceBytesPerRow(width);
    surfaces[k] = mtl::Surface::Create(props);
    if (!surfaces[k]) {
      PEXON_WARN("general", "PreviewSurfaceMac: IOSurfaceCreate failed ({}x{})", width, height);
      releaseSurfaces();
      return false;
    }
    const auto descriptor = mtl::TextureDescriptor::Texture2D(mtl::PixelFormat::BGRA8Unorm, width, height,
                                                              mtl::kUsageRenderTarget, mtl::StorageMode::Shared);
    // A null device leaves the texture null, which fails the whole build.
    textures[k] = metal != nullptr ? metal->NewTexture(descriptor, surfaces[k].get(), 0) : nullptr;
    if (!textures[k]) {
      PEXON_WARN("general", "PreviewSurfaceMac: IOSurface texture wrap failed");
      releaseSurfaces();
      return false;
    }
  }
  trioWidth = width;
  trioHeight = height;
  ++generation;
  preview::ResetSlotWords(notify.data(), generation);
  rotation.reset();
  PEXON_INFO("general", "PreviewSurfaceMac: surface trio created {}x{} gen={} ids=({}, {}, {})", width, height,
             generation, surfaces[0]->Id(), surfaces[1]->Id(), surfaces[2]->Id());
  return true;
}

bool PreviewSurfaceMac::Impl::claimNextSlot() {
  // Tagged with the generation shifted left by two, the same tag blitCompleted builds for this
  // word.
  const preview::SharedSlot slot{notify.data(), rotation.index, generation << 2};
  switch (rotation.claim(slot)) {
    case preview::Claim::Claimed:
      return true;
    // The slot is still in use: this frame is dropped, and the state counter moves so callers can
    // notice.
    case preview::Claim::Busy:
      stateGeneration.fetch_add(1);
      return false;
    // A stranded slot is not waited for: the trio is rebuilt at the same size, the header is
    // republished with the new generation, and this frame is dropped.
    case preview::Claim::Stranded: {
      PEXON_WARN("general", "PreviewSurfaceMac: slot {} stranded by the shell -- rebuilding the trio", slot.index);
      const int32_t width = trioWidth, height = trioHeight;
      if (createSurfaces(width, height)) publish(presenting.load() ? preview::kFlagPresenting : 0);
      stateGeneration.fetch_add(1);
      return false;
    }
  }
  return false;
}

// The caller must hold lock; the device's context mutex is then taken, so the lock order is Impl
// lock first, context mutex second. Returns true once the GPU work is committed; the frame is
// published later in blitCompleted.
bool PreviewSurfaceMac::Impl::drawAndPublish(mtl::Texture* source, int width, int height, bool bgra,
                                             mtl::Ref<mtl::CommandBuffer>* commandsOut) {
  auto* metal = static_cast<mtl::Device*>(device->nativeDevice());
  auto* queue = static_cast<mtl::CommandQueue*>(device->nativeContext());
  if (metal == nullptr || queue == nullptr) return false;
  std::lock_guard<std::mutex> context(device->contextMutex());
  if (!ensurePipeline(metal)) return false;
  // A size change or a missing trio rebuilds the surfaces before a slot is claimed.
  if (!surfaces[0] || trioWidth != width || trioHeight != height) {
    if (!createSurfaces(width, height)) return false;
  }
  if (!claimNextSlot()) return false;
  // The claimed index is read before the rotation advances, so the next call tries the following
  // slot.
  const uint32_t k = rotation.index;
  rotation.advance();

  mtl::Ref<mtl::CommandBuffer> commands = queue->NewCommandBuffer();
  RecordGpuTimeWhenCompleted(commands.get(), pexon::perf::SpanId::GpuPreview);
  // Both paths get the same two-float block, matching the shader's flip and bgra parameters.
  const float params[2] = {mirror ? 1.f : 0.f, bgra ? 1.f : 0.f};
  const bool eightBit =
      source->Format() == mtl::PixelFormat::RGBA8Unorm || source->Format() == mtl::PixelFormat::BGRA8Unorm;
  // The copy path needs an 8-bit source of exactly the surface's size; a 3840x2160 texture
  // presented at 1920x1080, for example, goes through the render pass and is scaled by the linear
  // sampler.
  if (copyPipeline && eightBit && source->Width() == width && source->Height() == height) {
    // Every surface pixel is one source pixel: copied row by row, with nothing to clear first.
    mtl::Ref<mtl::ComputeCommandEncoder> encoder = commands->ComputeEncoder();
    encoder->SetComputePipelineState(copyPipeline.get());
    encoder->SetTexture(source, 0);
    encoder->SetTexture(textures[k].get(), 1);
    encoder->SetBytes(params, sizeof(params), 0);
    // One thread per pixel in 16x16 groups; a 1920x1080 frame dispatches 2,073,600 threads.
    encoder->DispatchThreads(mtl::ThreadCount{uint32_t(width), uint32_t(height), 1}, mtl::ThreadCount{16, 16, 1});
    encoder->EndEncoding();
  } else {
    mtl::RenderPassDescriptor pass;
    pass.colorTexture = textures[k];
    // Cleared to opaque black, then covered by one three-vertex full-screen triangle.
    pass.loadAction = mtl::LoadAction::Clear;
    pass.clearColor[0] = 0, pass.clearColor[1] = 0, pass.clearColor[2] = 0, pass.clearColor[3] = 1;
    mtl::Ref<mtl::RenderCommandEncoder> encoder = commands->RenderEncoder(pass);
    encoder->SetRenderPipelineState(pipeline.get());
    encoder->SetVertexBytes(params, sizeof(params), 0);
    encoder->SetFragmentBytes(params, sizeof(params), 0);
    encoder->SetFragmentTexture(source, 0);
    encoder->SetFragmentSamplerState(sampler.get(), 0);
    encoder->DrawPrimitives(mtl::PrimitiveType::Triangle, 0, 3);
    encoder->EndEncoding();
  }
  // Only devices without unified memory get the extra synchronization of the surface texture.
  if (!metal->HasUnifiedMemory()) {
    mtl::Ref<mtl::BlitCommandEncoder> blit = commands->BlitEncoder();
    blit->SynchronizeResource(textures[k].get());
    blit->EndEncoding();
  }
  const uint64_t frame = ++submittedFrames;
  // Captured by value so the handler can tell whether the trio was rebuilt before this frame
  // finished.
  const uint32_t drawnGeneration = generation;
  std::weak_ptr<Impl> weak = self;
  commands->AddCompletedHandler([weak, k, frame, drawnGeneration](mtl::CommandBuffer* done) {
    std::shared_ptr<Impl> impl = weak.lock();
    if (!impl) return;
    impl->blitCompleted(k, frame, drawnGeneration,
                        done->Status() == mtl::CommandBufferStatus::Error ? done->GetError() : nullptr);
  });
  commands->Commit();
  // Handed back so presentCpuFrame can tell when its upload texture is free again.
  if (commandsOut != nullptr) *commandsOut = commands;
  if (!firstFrameLogged) {
    PEXON_INFO("general", "PreviewSurfaceMac: first frame submitted ({}x{}, flip={}, bgra={})", width, height, mirror,
               bgra);
    firstFrameLogged = true;
  }
  return true;
}

void PreviewSurfaceMac::Impl::blitCompleted(uint32_t slot, uint64_t frame, uint32_t drawnGeneration,
                                            mtl::Ref<mtl::Error> error) {
  std::lock_guard<std::mutex> guard(lock);
  // With no notify block, or a newer trio, this slot word belongs to surfaces that are gone, so
  // nothing is touched.
  if (!notifyReady || drawnGeneration != generation) return;
  const preview::SharedSlot word{notify.data(), slot, drawnGeneration << 2};
  if (error) {
    PEXON_WARN("general", "PreviewSurfaceMac: present blit failed ({}) -- frame not published, surface marked stale",
               error->LocalizedDescription());
    // A failed draw frees the slot without publishing it.
    word.swap(preview::SlotState::Held, preview::SlotState::Free);
    stateGeneration.fetch_add(1);
    return;
  }
  if (attached && visible) {
    word.swap(preview::SlotState::Held, preview::SlotState::Published);
    // Completions can arrive out of order: if frame 7 completes before frame 6, frame 6 is still
    // marked published in its slot word, but the header keeps pointing at frame 7.
    if (frame > publishedFrame) {
      publishedSlot = slot;
      publishedFrame = frame;
      publish(preview::kFlagPresenting);
    }
    return;
  }
  // When hidden or detached, the finished slot is freed for reuse rather than published.
  word.swap(preview::SlotState::Held, preview::SlotState::Free);
}

void PreviewSurfaceMac::Impl::detachLocked() {
  // Repeated detaches do nothing once nothing is attached and no surfaces remain.
  if (!attached && !surfaces[0]) return;
  attached = false;
  presenting.store(false);
  stateGeneration.fetch_add(1);
  // The header is rewritten with flags 0 while it still carries the old generation and size, and
  // only then are the surfaces dropped.
  publish(0);
  releaseSurfaces();
  PEXON_INFO("general", "PreviewSurfaceMac: detached");
}

// ---------------------------------------------------------------------------------------------

PreviewSurfaceMac::PreviewSurfaceMac(IGPUDevice& device) : impl_(std::make_shared<Impl>()) {
  // Must be set before preparePipelineInBackground runs, because that call captures it.
  impl_->self = impl_;
  impl_->device = &device;
  impl_->pid = uint32_t(::getpid());
  impl_->preparePipelineInBackground();
}

PreviewSurfaceMac::~PreviewSurfaceMac() {
  // Detaching first lets the final header say presenting has stopped while the notify block still
  // exists.
  detach();
  if (impl_->background.joinable()) impl_->background.join();
  std::unique_ptr<LocalService> service;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    service = std::move(impl_->service);
  }
  // Stopped outside the lock: a request being served takes it.
  if (service) service->Stop();
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    if (impl_->notifyReady) {
      impl_->notify.close();
      impl_->notifyReady = false;
    }
  }
  impl_.reset();
}

bool PreviewSurfaceMac::attach(bool mirror) {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> guard(d.lock);
  if (!d.device->isAvailable()) {
    PEXON_WARN("general", "PreviewSurfaceMac: attach rejected, Metal unavailable");
    return false;
  }
  // The notify block and service are created on the first attach and kept across detach, so later
  // attaches reuse them.
  if (!d.ensureShm() || !d.ensureSurfaceService()) return false;
  d.attached = true;
  d.visible = true;
  d.mirror = mirror;
  // Re-enables the first-frame log line for this attach.
  d.firstFrameLogged = false;
  d.presenting.store(true);
  d.stateGeneration.fetch_add(1);
  PEXON_INFO("general", "PreviewSurfaceMac: attached (mirror={}), notify shm '{}'", mirror,
             preview::NotifyName(pid_t(d.pid)));
  return true;
}

void PreviewSurfaceMac::setMirror(bool mirror) {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> guard(d.lock);
  // An unchanged value leaves the counter alone; a change takes effect from the next drawn frame,
  // whether or not the surface is attached.
  if (mirror == d.mirror) return;
  d.mirror = mirror;
  d.stateGeneration.fetch_add(1);
}

void PreviewSurfaceMac::setVisible(bool visible) {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> guard(d.lock);
  // Ignored while detached.
  if (!d.attached) return;
  d.visible = visible;
  d.presenting.store(visible);
  d.stateGeneration.fetch_add(1);
  d.publish(visible ? preview::kFlagPresenting : 0);
}

void PreviewSurfaceMac::detach() {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->detachLocked();
}

bool PreviewSurfaceMac::isPresenting() const { return impl_->presenting.load(); }

uint64_t PreviewSurfaceMac::stateGeneration() const { return impl_->stateGeneration.load(); }

bool PreviewSurfaceMac::presentNativeTexture(void* texture, int width, int height) {
  Impl& d = *impl_;
  // Unlocked fast exit; the check under the lock below is the one that decides.
  if (!d.presenting.load()) return false;
  std::lock_guard<std::mutex> guard(d.lock);
  if (!d.attached || !d.visible || width <= 0 || height <= 0 || texture == nullptr) return false;
  // Native textures are drawn with no red-blue swap.
  return d.drawAndPublish(static_cast<mtl::Texture*>(texture), width, height, false, nullptr);
}

bool PreviewSurfaceMac::presentCpuFrame(const uint8_t* pixels, int width, int height, size_t bytesPerRow, bool bgra) {
  Impl& d = *impl_;
  if (!d.presenting.load()) return false;
  std::lock_guard<std::mutex> guard(d.lock);
  // Rows shorter than the width would make the copy read past the caller's pixels.
  if (!d.attached || !d.visible || width <= 0 || height <= 0 || pixels == nullptr ||
      bytesPerRow < size_t(width) * 4) {
    // For example, width 1920 needs bytesPerRow of at least 7680; a padded pitch such as 8192 is
    // accepted.
    return false;
  }
  auto* metal = static_cast<mtl::Device*>(d.device->nativeDevice());
  if (metal == nullptr) return false;
  // On a size change all three upload textures are recreated, their pending buffers are forgotten
  // and the ring restarts at entry 0; one failed allocation empties the whole ring.
  if (!d.ring[0].texture || d.ringWidth != width || d.ringHeight != height) {
    for (Impl::UploadEntry& entry : d.ring) {
      entry.texture = metal->NewTexture(
          mtl::TextureDescriptor::Texture2D(mtl::PixelFormat::RGBA8Unorm, width, height, mtl::kUsageShaderRead));
      entry.commands.reset();
      if (!entry.texture) {
        PEXON_WARN("general", "PreviewSurfaceMac: upload texture creation failed ({}x{})", width, height);
        for (Impl::UploadEntry& e : d.ring) e.texture.reset();
        d.ringWidth = d.ringHeight = 0;
        return false;
      }
    }
    d.ringWidth = width;
    d.ringHeight = height;
    d.ringIndex = 0;
  }
  Impl::UploadEntry& entry = d.ring[d.ringIndex];
  // An entry whose last command buffer has neither completed nor failed is still being read by the
  // GPU, so this frame is dropped; the warning prints once per stall.
  if (entry.commands) {
    const mtl::CommandBufferStatus status = entry.commands->Status();
    if (status != mtl::CommandBufferStatus::Completed && status != mtl::CommandBufferStatus::Error) {
      if (!d.gpuBehind) {
        PEXON_WARN("general", "PreviewSurfaceMac: GPU {} presents behind -- skipping CPU presents until it catches up",
                   kRingSize);
        d.gpuBehind = true;
      }
      return false;
    }
  }
  entry.commands.reset();
  // The index advances before drawing, so even a failed draw moves the ring on; the entry then
  // holds no command buffer and is free next time round.
  d.ringIndex = (d.ringIndex + 1) % kRingSize;
  entry.texture->ReplaceRegion(mtl::Region::Make2D(0, 0, width, height), 0, pixels, bytesPerRow);
  mtl::Ref<mtl::CommandBuffer> commands;
  const bool ok = d.drawAndPublish(entry.texture.get(), width, height, bgra, &commands);
  entry.commands = commands;
  // Any successful submit ends the stall and re-arms the warning.
  if (ok) d.gpuBehind = false;
  return ok;
}
