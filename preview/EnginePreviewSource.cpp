/*
 * Attaches to a running engine by pid: maps its notify block, opens its frame semaphore and
 * connects to its surface service, then waits on the semaphore on a worker thread. Each wake reads
 * the header under a seqlock, reimports the engine's surfaces when the generation changes,
 * reserves a pool target, claims the published slot by compare-and-swap, blits into the target and
 * lends it to the callback under the frame sequence. Release and Discard hand targets back to the
 * pool from other threads, and Stats copies the counters under statsMutex. Start must succeed
 * before frames flow, and Stop joins the worker before it tears anything down.
 */
#include "EnginePreviewSource.h"

#include <fcntl.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "BenchmarkWriter.h"
#include "CopyTargetPool.h"
#include "output/preview/PreviewChannel.h"
#include "platform/gpu/soft/SoftGpu.h"
#include "platform/ipc/ErrnoText.h"
#include "platform/ipc/LocalSocket.h"
#include "platform/ipc/posix/PosixSharedMemory.h"

namespace pexon_preview {

namespace mtl = pexon::soft;
namespace channel = pexon::preview;
using pexon::preview::Publication;
using SteadyClock = std::chrono::steady_clock;

namespace {

// How many times a header read is retried while the engine is mid-write before the wake counts as
// a seqlock failure.
constexpr int kHeaderAttempts = 8;
// Limit for both the send and the receive of one surfaces request.
constexpr int kSurfacesTimeoutMs = 500;
// Room for the surfaces reply; a received length other than sizeof(SurfaceReply) is rejected.
constexpr size_t kReplyBufferBytes = 128;
// Frame sides above this are refused before any pool target is made.
constexpr uint32_t kMaxFrameSide = 16384;
// How long a wake keeps retrying to claim a slot that is not yet published.
constexpr auto kAcquireDeadline = std::chrono::milliseconds(2);

std::string Errno(int err) { return " failed: " + pexon::ipc::ErrnoText(err); }
// The text of a failed exchange with the engine's surface service.
std::string SocketError(int err) { return Errno(err) + " (" + std::to_string(err) + ")"; }

// Wall-clock microseconds since the epoch; for example tv_sec 2 and tv_nsec 500 give 2000000.5.
double RealtimeUs() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return double(int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec) / 1000.0;
}

}  // namespace

// Returns 0 for a consistent header whose slot is in range, 1 when every attempt met a writer, and
// 2 for a wrong magic or version or an out-of-range slot; *out is reset first, and on an
// out-of-range slot it still holds the read fields.
int ReadHeader(const void* block, Publication* out) {
  void* b = const_cast<void*>(block);
  *out = Publication{};
  if (channel::BlockWord(b, channel::kOffMagic).load(std::memory_order_acquire) != channel::kNotifyMagic ||
      channel::BlockWord(b, channel::kOffVersion).load(std::memory_order_acquire) != channel::kNotifyVersion) {
    return 2;
  }
  for (int attempt = 0; attempt < kHeaderAttempts; ++attempt) {
    const uint32_t before = channel::BlockWord(b, channel::kOffSeqLock).load(std::memory_order_acquire);
    // An odd sequence word means the engine is in the middle of a write.
    if ((before & 1u) == 0) {
      Publication p;
      p.generation = channel::BlockWord(b, channel::kOffGeneration).load(std::memory_order_acquire);
      p.slot = channel::BlockWord(b, channel::kOffSlot).load(std::memory_order_acquire);
      p.width = channel::BlockWord(b, channel::kOffWidth).load(std::memory_order_acquire);
      p.height = channel::BlockWord(b, channel::kOffHeight).load(std::memory_order_acquire);
      p.flags = channel::BlockWord(b, channel::kOffFlags).load(std::memory_order_acquire);
      p.sequence = channel::BlockFrameSequence(b).load(std::memory_order_acquire);
      std::atomic_thread_fence(std::memory_order_acquire);
      // An unchanged sequence word means no write overlapped the reads.
      if (channel::BlockWord(b, channel::kOffSeqLock).load(std::memory_order_acquire) == before) {
        *out = p;
        return p.slot >= channel::kSlotCount ? 2 : 0;
      }
    }
    ::sched_yield();
  }
  return 1;
}

// One copy destination: a BGRA surface of the module's own and its texture.
struct CopyTarget {
  mtl::Ref<mtl::Surface> surface;
  mtl::Ref<mtl::Texture> texture;
};

// The engine's surfaces of one generation.
struct EngineTrio {
  // Unset while the set is empty or after a failed import, so the next presenting wake tries the
  // import again.
  std::optional<uint32_t> generation;
  mtl::Ref<mtl::Surface> surfaces[channel::kSlotCount];
  mtl::Ref<mtl::Texture> textures[channel::kSlotCount];
  void Clear() {
    for (uint32_t k = 0; k < channel::kSlotCount; ++k) {
      textures[k].reset();
      surfaces[k].reset();
    }
    generation.reset();
  }
};

// block and frameSemaphore are held from OpenNotify to CloseNotify; trio, lastCopied and the GPU
// objects are used by the worker thread and by Start and Stop only while no worker runs; the pool
// has its own lock and stats are guarded by statsMutex.
struct EnginePreviewSource::Impl {
  SourceOptions options;
  FrameCallback callback;
  std::thread thread;
  std::atomic<bool> stop{false};
  void* block = nullptr;
  sem_t* frameSemaphore = SEM_FAILED;
  // The connection to the engine's surface service, kept from Start to Stop.
  pexon::ipc::LocalConnection service;
  mtl::Ref<mtl::Device> device;
  mtl::Ref<mtl::CommandQueue> queue;
  EngineTrio trio;
  std::optional<uint64_t> lastCopied;
  CopyTargetPool<CopyTarget> pool;
  mutable std::mutex statsMutex;
  SourceStats stats;

  bool Start(const SourceOptions& opts, FrameCallback cb, std::string* error);
  void Stop();
  bool OpenNotify(std::string* error);
  void CloseNotify();
  bool LookUpSurfaceService(std::string* error);
  bool RefreshTrio(const Publication& publication);
  bool TrioFailed(const std::string& text);
  mtl::Ref<mtl::Texture> WrapSurface(mtl::Surface* surface, uint32_t width, uint32_t height);
  std::unique_ptr<CopyTarget> CreateTarget(uint32_t width, uint32_t height);
  void Run();
  void OnPublish();
  bool GiveBack(uint64_t frameSeq, uint64_t SourceStats::*counter);
  void SetError(const std::string& text) {
    std::lock_guard<std::mutex> lock(statsMutex);
    stats.lastError = text;
  }
  template <class F>
  void Count(F&& f) {
    std::lock_guard<std::mutex> lock(statsMutex);
    f(stats);
  }
};

// Each failure undoes what had already been opened; the worker thread starts last, once every
// resource Run uses is in place.
bool EnginePreviewSource::Impl::Start(const SourceOptions& opts, FrameCallback cb, std::string* error) {
  auto refuse = [&](const char* text) {
    if (error) *error = text;
    return false;
  };
  if (thread.joinable()) return refuse("already started");
  if (opts.engine_pid == 0) return refuse("engine_pid must be non-zero");
  if (opts.pool_size < 2 || opts.pool_size > 16) return refuse("pool_size must be in [2, 16]");
  options = opts;
  callback = std::move(cb);
  {
    std::lock_guard<std::mutex> lock(statsMutex);
    stats = SourceStats{};
  }
  trio.Clear();
  lastCopied.reset();
  // Forgets targets lent in a previous run, so their sequences can no longer be released.
  pool.Reset(options.pool_size);
  stop.store(false);

  if (!OpenNotify(error)) return false;
  if (!LookUpSurfaceService(error)) {
    CloseNotify();
    return false;
  }
  device = mtl::CreateSystemDefaultDevice();
  if (device) queue = device->NewCommandQueue();
  if (!device || !queue) {
    if (error) *error = "Metal is unavailable (no default device or command queue)";
    queue.reset();
    device.reset();
    service.close();
    CloseNotify();
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(statsMutex);
    stats.gpu = device->Name();
  }
  thread = std::thread([this] { Run(); });
  return true;
}

bool EnginePreviewSource::Impl::OpenNotify(std::string* error) {
  // The pid as given, in decimal: a value above the largest pid_t names no engine, not a negative one.
  const std::string name = std::string("/") + channel::kNotifyPrefix + std::to_string(options.engine_pid);
  const int fd = ::shm_open(name.c_str(), O_RDWR, 0);
  if (fd < 0) {
    if (error) {
      *error = "shm_open(" + name + ")" + Errno(errno) +
               " -- did PREVIEW_ATTACH succeed, and is this the engine's notify name?";
    }
    return false;
  }
  // A block shorter than the header would fault under the mapping, and one of another user is
  // not the engine's: neither is mapped.
  struct stat st{};
  // Holds an errno value for the first failed check; the descriptor is closed on every path, and a
  // mapping stays valid without it.
  int failure = 0;
  if (::fstat(fd, &st) != 0) {
    failure = errno;
  } else if (uint64_t(st.st_size) < channel::kNotifyBlockSize) {
    failure = EINVAL;
  } else if (st.st_uid != ::geteuid()) {
    failure = EACCES;
  }
  void* mapped = MAP_FAILED;
  if (failure == 0) {
    mapped = ::mmap(nullptr, channel::kNotifyBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) failure = errno;
  }
  ::close(fd);
  if (mapped == MAP_FAILED) {
    if (error) *error = "mmap(" + name + ")" + Errno(failure);
    return false;
  }
  block = mapped;
  const std::string semName = pexon::ipc::PosixSharedMemory::NormalizeSemaphoreName(
      name, channel::kMacFrameSemaphoreSuffix, pexon::ipc::PosixSharedMemory::kFrameTag);
  // The semaphore name is derived from the notify name.
  frameSemaphore = ::sem_open(semName.c_str(), 0);
  if (frameSemaphore == SEM_FAILED) {
    if (error) *error = "sem_open(" + semName + ")" + Errno(errno);
    CloseNotify();
    return false;
  }
  Publication publication;
  // Only a bad magic, version or slot stops Start; a header that is busy now is read again on
  // every wake.
  if (ReadHeader(block, &publication) == 2) {
    if (error) *error = "notify header at " + name + " is not an PXNP v4 header (engine ABI mismatch?)";
    CloseNotify();
    return false;
  }
  return true;
}

// Resets each handle after closing it, so a second call does nothing.
void EnginePreviewSource::Impl::CloseNotify() {
  if (frameSemaphore != SEM_FAILED) ::sem_close(frameSemaphore);
  frameSemaphore = SEM_FAILED;
  if (block != nullptr) ::munmap(block, channel::kNotifyBlockSize);
  block = nullptr;
}

bool EnginePreviewSource::Impl::LookUpSurfaceService(std::string* error) {
  const std::string name = channel::kSurfaceServicePrefix + std::to_string(options.engine_pid);
  int err = 0;
  auto connection = pexon::ipc::LocalConnection::Connect(name, &err);
  if (!connection) {
    if (error) {
      *error = "bootstrap_look_up(" + name + ") failed: " + pexon::ipc::ErrnoText(err) +
               " -- does this engine serve its preview surfaces?";
    }
    return false;
  }
  service = std::move(*connection);
  return true;
}

// Clearing the set leaves the generation unset, so the next wake retries the import; it always
// returns false, so callers can return its result.
bool EnginePreviewSource::Impl::TrioFailed(const std::string& text) {
  trio.Clear();
  std::lock_guard<std::mutex> lock(statsMutex);
  stats.lastError = text;
  ++stats.trioOpenFailures;
  return false;
}

// Shared storage on a unified-memory device, managed storage otherwise.
mtl::Ref<mtl::Texture> EnginePreviewSource::Impl::WrapSurface(mtl::Surface* surface, uint32_t width,
                                                              uint32_t height) {
  if (!device || surface == nullptr) return nullptr;
  const auto descriptor = mtl::TextureDescriptor::Texture2D(
      mtl::PixelFormat::BGRA8Unorm, int32_t(width), int32_t(height), mtl::kUsageShaderRead | mtl::kUsageRenderTarget,
      device->HasUnifiedMemory() ? mtl::StorageMode::Shared : mtl::StorageMode::Managed);
  return device->NewTexture(descriptor, surface, 0);
}

// Any earlier set is dropped first, so a failed import leaves no surfaces of an older generation
// behind.
bool EnginePreviewSource::Impl::RefreshTrio(const Publication& publication) {
  trio.Clear();
  const channel::SurfaceRequest request = channel::MakeSurfaceRequest(1);
  const pexon::ipc::SendResult sent = service.Send(&request, sizeof(request), {}, kSurfacesTimeoutMs);
  if (!sent.ok()) {
    // A closed connection is reported as EPIPE.
    return TrioFailed("surfaces request" + SocketError(sent.status == pexon::ipc::IoStatus::Closed ? EPIPE : sent.error));
  }
  alignas(8) uint8_t buffer[kReplyBufferBytes] = {};
  pexon::ipc::ReceiveResult received =
      service.Receive(buffer, sizeof(buffer), channel::kSlotCount, kSurfacesTimeoutMs);
  if (!received.ok()) {
    // A closed peer reads as ECONNRESET, a timeout as ETIMEDOUT, anything else as the call's own
    // error.
    const int err = received.status == pexon::ipc::IoStatus::Closed ? ECONNRESET
                    : received.status == pexon::ipc::IoStatus::TimedOut ? ETIMEDOUT
                                                                        : received.error;
    return TrioFailed("surfaces request" + SocketError(err));
  }
  // The sender is whoever listens on the service name: only the engine itself is believed.
  const auto peer = service.Peer();
  const pid_t peerPid = peer ? peer->pid : 0;
  channel::SurfaceReply reply{};
  // The reply must fill exactly one SurfaceReply, with neither bytes nor descriptors cut off.
  bool wellFormed = received.length == sizeof(reply) && !received.truncated && !received.fdsTruncated;
  if (wellFormed) {
    std::memcpy(&reply, buffer, sizeof(reply));
    wellFormed = reply.header.id == channel::kReplyId && reply.header.size == sizeof(reply) &&
                 (reply.header.bits & channel::kMsgBitsComplex) != 0 && reply.descriptorCount == channel::kSlotCount;
    size_t named = 0;
    for (const channel::PortDescriptor& port : reply.ports) {
      // Any port descriptor with a non-zero type marks the reply as malformed.
      if (port.type != 0) wellFormed = false;
      if (port.name != 0) ++named;
    }
    // Each named surface has its memory beside the reply, in slot order.
    if (named != received.fds.size() || (named != 0 && named != channel::kSlotCount)) wellFormed = false;
  }
  // A reply from any process other than the engine's pid is refused, even when well formed.
  if (!wellFormed || peerPid != pid_t(options.engine_pid)) {
    return TrioFailed("surfaces reply from pid " + std::to_string(peerPid) + " is not the engine's well-formed reply");
  }
  // When the reply describes another generation or size than the header, the engine has moved on;
  // the next wake tries again.
  if (reply.generation != publication.generation || uint32_t(reply.width) != publication.width ||
      uint32_t(reply.height) != publication.height) {
    return TrioFailed("the engine serves generation " + std::to_string(reply.generation) + ", the header names " +
                      std::to_string(publication.generation));
  }
  for (uint32_t k = 0; k < channel::kSlotCount; ++k) {
    mtl::Ref<mtl::Surface> surface;
    // A reply naming no surfaces passes the shape checks but leaves every surface null, so it
    // fails below.
    if (k < received.fds.size()) {
      mtl::SurfaceLayout layout;
      layout.pixelFormat = channel::kSurfacePixelFormat;
      layout.width = int32_t(publication.width);
      layout.height = int32_t(publication.height);
      layout.planeCount = 1;
      layout.planes[0].width = layout.width;
      layout.planes[0].height = layout.height;
      layout.planes[0].bytesPerElement = 4;
      layout.planes[0].bytesPerRow = channel::SurfaceBytesPerRow(layout.width);
      // For example, with a bytes-per-row of 7680 and a height of 1080 the import expects 8294400
      // bytes.
      layout.allocationSize = layout.planes[0].bytesPerRow * uint64_t(publication.height);
      surface = mtl::Surface::Import(received.fds[k].get(), layout);
    }
    if (!surface || uint32_t(surface->Width()) != publication.width ||
        uint32_t(surface->Height()) != publication.height || surface->PixelFormat() != channel::kSurfacePixelFormat) {
      return TrioFailed("engine surface " + std::to_string(k) +
                        " is missing or does not match the header (size or BGRA format)");
    }
    trio.textures[k] = WrapSurface(surface.get(), publication.width, publication.height);
    trio.surfaces[k] = std::move(surface);
    if (!trio.textures[k]) return TrioFailed("wrapping engine surface in a Metal texture failed");
  }
  // Set only after every slot has imported and wrapped, so a half-built set is never used.
  trio.generation = publication.generation;
  Count([](SourceStats& s) { ++s.trioRefreshes; });
  return true;
}

// Called by the pool under its lock; a null result makes Reserve return null, which the wake
// records as pool_exhausted.
std::unique_ptr<CopyTarget> EnginePreviewSource::Impl::CreateTarget(uint32_t width, uint32_t height) {
  mtl::Surface::Properties props;
  props.width = int32_t(width);
  props.height = int32_t(height);
  props.bytesPerElement = 4;
  props.pixelFormat = channel::kSurfacePixelFormat;
  props.bytesPerRow = channel::SurfaceBytesPerRow(int32_t(width));
  auto target = std::make_unique<CopyTarget>();
  target->surface = mtl::Surface::Create(props);
  if (!target->surface) {
    SetError("IOSurfaceCreate failed");
    return nullptr;
  }
  target->texture = WrapSurface(target->surface.get(), width, height);
  if (!target->texture) {
    SetError("wrapping a pool surface in a Metal texture failed");
    return nullptr;
  }
  return target;
}

// An EINTR wait is retried; any other semaphore error ends the thread and leaves its text in
// lastError.
void EnginePreviewSource::Impl::Run() {
  while (!stop.load()) {
    if (::sem_wait(frameSemaphore) != 0) {
      if (errno == EINTR) continue;
      SetError("sem_wait" + Errno(errno));
      return;
    }
    // Stop posts once to wake this wait, so the flag is checked again before any header is read.
    if (stop.load()) return;
    // Extra posts are drained, so a burst of publications costs one read of the newest header.
    while (::sem_trywait(frameSemaphore) == 0) {
    }
    OnPublish();
  }
}

// The record writes its copy entry when the function returns, with "not_delivered" as the outcome
// of any early return that sets no other.
void EnginePreviewSource::Impl::OnPublish() {
  pexon::benchmark::PreviewCopy record(options.session_id, options.pool_size);
  // Taken at the wake, before the header read and the copy.
  const double publishedAtUs = RealtimeUs();
  Count([](SourceStats& s) { ++s.wakes; });

  Publication p;
  if (ReadHeader(block, &p) != 0) {
    Count([](SourceStats& s) { ++s.seqlockFailures; });
    return;
  }
  if ((p.flags & channel::kFlagPresenting) == 0 || p.width == 0 || p.height == 0) {
    Count([](SourceStats& s) { ++s.hiddenWakes; });
    return;
  }
  // Oversized sides are counted as seqlock failures and noted in lastError.
  if (p.width > kMaxFrameSide || p.height > kMaxFrameSide) {
    std::lock_guard<std::mutex> lock(statsMutex);
    ++stats.seqlockFailures;
    stats.lastError = "header size " + std::to_string(p.width) + "x" + std::to_string(p.height) + " is out of range";
    return;
  }
  // The same sequence as the last successful copy means nothing new was published.
  if (lastCopied && *lastCopied == p.sequence) {
    Count([](SourceStats& s) { ++s.duplicateWakes; });
    return;
  }
  if (!trio.generation || *trio.generation != p.generation) {
    if (!RefreshTrio(p)) return;
  }
  record.frame_sequence = p.sequence;
  record.width = p.width;
  record.height = p.height;

  CopyTarget* target =
      pool.Reserve(p.width, p.height, [this](uint32_t w, uint32_t h) { return CreateTarget(w, h); });
  if (target == nullptr) {
    record.outcome = "pool_exhausted";
    Count([](SourceStats& s) { ++s.poolExhaustedDrops; });
    return;
  }

  // Take the engine's slot from published to held, for exactly one blit.
  auto word = channel::BlockWord(block, channel::kOffSlotWords + 4 * p.slot);
  // Each slot word is four times the generation plus a state: for generation 3, g is 12, published
  // reads 13, held is 14, and the word goes back to 12 after the blit.
  const uint32_t g = 4u * p.generation;
  const auto firstTry = SteadyClock::now();
  for (;;) {
    uint32_t expected = g + 1;
    if (word.compare_exchange_strong(expected, g + 2, std::memory_order_acq_rel)) break;
    // A word from another generation ends the attempt at once; a same-generation word that is not
    // yet published is retried until the deadline.
    if ((expected & ~3u) != g || SteadyClock::now() - firstTry >= kAcquireDeadline) {
      pool.Unreserve(target);
      record.outcome = "acquire_timeout";
      Count([](SourceStats& s) { ++s.acquireTimeouts; });
      return;
    }
    ::sched_yield();
  }

  // The timing covers encoding, commit and the wait for completion.
  const int64_t copyStart = mtl::UptimeRawNs();
  mtl::Ref<mtl::CommandBuffer> commands = queue->NewCommandBuffer();
  bool completed = false;
  if (commands) {
    {
      mtl::Ref<mtl::BlitCommandEncoder> blit = commands->BlitEncoder();
      blit->CopyTexture(trio.textures[p.slot].get(), target->texture.get());
      blit->EndEncoding();
    }
    commands->Commit();
    commands->WaitUntilCompleted();
    completed = commands->Status() == mtl::CommandBufferStatus::Completed;
  }
  uint32_t busy = g + 2;
  // The held slot goes back to g only while it still reads held.
  word.compare_exchange_strong(busy, g, std::memory_order_acq_rel);
  const int64_t copyEnd = mtl::UptimeRawNs();
  // Each timestamp is cut to whole microseconds before subtracting: 1234567 ns and 1240001 ns give
  // 1234 and 1240, so 6 µs.
  const double copyUs = double(copyEnd / 1000) - double(copyStart / 1000);
  record.copy_ms = copyUs / 1000.0;

  // lastCopied is left unchanged, so a later wake for the same sequence copies again.
  if (!completed) {
    record.outcome = "copy_failed";
    pool.Unreserve(target);
    std::lock_guard<std::mutex> lock(statsMutex);
    ++stats.copyFailures;
    stats.lastError = "Metal blit failed";
    return;
  }
  // Set before lending, so a frame the callback refuses is not copied again on a repeated wake.
  lastCopied = p.sequence;
  FrameReady frame;
  frame.surface = target->surface.get();
  frame.width = p.width;
  frame.height = p.height;
  frame.frame_seq = p.sequence;
  frame.published_at_us = publishedAtUs;
  // Lend stamps the pool generation and gives the target back when the callback refuses.
  if (pool.Lend(target, frame, callback)) {
    std::lock_guard<std::mutex> lock(statsMutex);
    ++stats.delivered;
    stats.copyUsTotal += copyUs;
    if (copyUs > stats.copyUsMax) stats.copyUsMax = copyUs;
    record.outcome = "delivered";
  } else {
    record.outcome = "sink_rejected";
    Count([](SourceStats& s) { ++s.sinkRejected; });
  }
}

// Nothing happens before a successful Start; the post wakes the blocked wait, and the join comes
// before every resource Run uses is released.
void EnginePreviewSource::Impl::Stop() {
  if (!thread.joinable()) return;
  stop.exchange(true);
  ::sem_post(frameSemaphore);
  thread.join();
  // Forgets every lent frame, so later Release or Discard calls for them return false.
  pool.Reset(0);
  trio.Clear();
  queue.reset();
  device.reset();
  service.close();
  CloseNotify();
}

// A sequence that is not lent returns false and counts nothing; a target returned while retired
// lets the pool drop its idle retired targets; counter selects released or discarded.
bool EnginePreviewSource::Impl::GiveBack(uint64_t frameSeq, uint64_t SourceStats::*counter) {
  const int returned = pool.Return(frameSeq);
  if (returned == 0) return false;
  if (returned == 2) pool.DestroyRetiredIdle();
  std::lock_guard<std::mutex> lock(statsMutex);
  ++(stats.*counter);
  return true;
}

// The pool has a capacity even before the first Start.
EnginePreviewSource::EnginePreviewSource() : impl_(std::make_unique<Impl>()) { impl_->pool.Reset(4); }
// Stops the worker, if one is running, before the Impl is destroyed.
EnginePreviewSource::~EnginePreviewSource() { Stop(); }

bool EnginePreviewSource::Start(const SourceOptions& options, FrameCallback callback, std::string* error) {
  return impl_->Start(options, std::move(callback), error);
}
void EnginePreviewSource::Stop() { impl_->Stop(); }
bool EnginePreviewSource::Release(uint64_t frameSeq) { return impl_->GiveBack(frameSeq, &SourceStats::released); }
bool EnginePreviewSource::Discard(uint64_t frameSeq) { return impl_->GiveBack(frameSeq, &SourceStats::discarded); }

// Counters are copied under statsMutex; inflight is read afterwards under the pool's own lock.
SourceStats EnginePreviewSource::Stats() const {
  SourceStats copy;
  {
    std::lock_guard<std::mutex> lock(impl_->statsMutex);
    copy = impl_->stats;
  }
  copy.inflight = impl_->pool.Inflight();
  return copy;
}

}  // namespace pexon_preview
