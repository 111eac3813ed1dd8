#pragma once
// The soft GPU: a CPU runtime that offers the engine's GPU code what it expects of a GPU.
// Objects are reference counted like their platform counterparts: every New*/Create* call
// returns a Ref that owns one reference, and a raw pointer handed across an untyped boundary
// (void*) can be kept with Retain and let go with Release.
//
// Work is recorded into command buffers through encoders and committed to a command queue. Each
// queue has an executor thread that runs committed buffers one after another in commit order,
// and a completion thread that runs the buffers' completed handlers in the same order. Inside a
// compute dispatch or a draw, rows are spread over a small band thread pool.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/gpu/soft/KernelAbi.h"

namespace pexon::soft {

// ---------------------------------------------------------------------------------------------
// Reference counting

class Object {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  void Retain() const { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() const {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  int RetainCount() const { return refs_.load(std::memory_order_acquire); }

 protected:
  virtual ~Object() = default;

 private:
  mutable std::atomic<int> refs_{1};
};

// Retains / releases an object passed as an untyped pointer; null is ignored.
void Retain(const void* object);
void Release(const void* object);

template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  // Takes over a reference the caller owns.
  static Ref Adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  // Takes a new reference.
  static Ref Share(T* p) {
    if (p) p->Retain();
    return Adopt(p);
  }
  Ref(const Ref& o) : p_(o.p_) {
    if (p_) p_->Retain();
  }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  template <class U>
  Ref(const Ref<U>& o) : p_(o.get()) {
    if (p_) p_->Retain();
  }
  ~Ref() { reset(); }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  // Hands the reference to the caller.
  T* detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  bool operator==(const Ref& o) const { return p_ == o.p_; }

 private:
  T* p_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Errors

class Error : public Object {
 public:
  Error(std::string domain, int64_t code, std::string description)
      : domain_(std::move(domain)), code_(code), description_(std::move(description)) {}
  const std::string& Domain() const { return domain_; }
  int64_t Code() const { return code_; }
  const std::string& LocalizedDescription() const { return description_; }
  static Ref<Error> Make(std::string domain, int64_t code, std::string description) {
    return Ref<Error>::Adopt(new Error(std::move(domain), code, std::move(description)));
  }

 private:
  std::string domain_;
  int64_t code_;
  std::string description_;
};

inline constexpr const char* kLibraryErrorDomain = "MTLLibraryErrorDomain";
inline constexpr const char* kCommandBufferErrorDomain = "MTLCommandBufferErrorDomain";
inline constexpr const char* kDeviceErrorDomain = "PexonSoftGpuErrorDomain";

// ---------------------------------------------------------------------------------------------
// Formats and descriptors

enum class PixelFormat : uint32_t {
  Invalid = kPxFormatInvalid,
  R8Unorm = kPxFormatR8Unorm,
  RG8Unorm = kPxFormatRG8Unorm,
  RGBA8Unorm = kPxFormatRGBA8Unorm,
  BGRA8Unorm = kPxFormatBGRA8Unorm,
  R16Float = kPxFormatR16Float,
  RG16Float = kPxFormatRG16Float,
  RGBA16Float = kPxFormatRGBA16Float,
  R32Float = kPxFormatR32Float,
  RGBA32Float = kPxFormatRGBA32Float,
};
// Bytes of one pixel; 0 for Invalid.
int BytesPerPixel(PixelFormat format);
const char* PixelFormatName(PixelFormat format);

enum class StorageMode : uint32_t { Shared = 0, Managed = 1, Private = 2 };

enum TextureUsage : uint32_t {
  kUsageShaderRead = 1,
  kUsageShaderWrite = 2,
  kUsageRenderTarget = 4,
};

struct TextureDescriptor {
  PixelFormat pixelFormat = PixelFormat::BGRA8Unorm;
  int32_t width = 0;
  int32_t height = 0;
  bool mipmapped = false;  // the soft GPU has level 0 only: true is refused
  uint32_t usage = kUsageShaderRead;
  StorageMode storageMode = StorageMode::Shared;

  static TextureDescriptor Texture2D(PixelFormat format, int32_t width, int32_t height,
                                     uint32_t usage = kUsageShaderRead,
                                     StorageMode storage = StorageMode::Shared) {
    TextureDescriptor d;
    d.pixelFormat = format, d.width = width, d.height = height, d.usage = usage, d.storageMode = storage;
    return d;
  }
};

enum class SamplerFilter : uint32_t { Nearest = kPxFilterNearest, Linear = kPxFilterLinear };
enum class SamplerAddress : uint32_t {
  ClampToEdge = kPxAddressClampToEdge,
  Repeat = kPxAddressRepeat,
  ClampToZero = kPxAddressClampToZero,
};
struct SamplerDescriptor {
  SamplerFilter minFilter = SamplerFilter::Nearest;
  SamplerFilter magFilter = SamplerFilter::Nearest;
  SamplerAddress sAddressMode = SamplerAddress::ClampToEdge;
  SamplerAddress tAddressMode = SamplerAddress::ClampToEdge;
};

struct Origin {
  int32_t x = 0, y = 0;
};
struct Size {
  int32_t width = 0, height = 0;
};
struct Region {
  Origin origin;
  Size size;
  static Region Make2D(int32_t x, int32_t y, int32_t w, int32_t h) { return Region{{x, y}, {w, h}}; }
};

// ---------------------------------------------------------------------------------------------
// Memory objects

class Device;
class Surface;
class PixelBuffer;
class Texture;

class Buffer : public Object {
 public:
  uint64_t Length() const { return length_; }
  StorageMode Storage() const { return storage_; }
  // CPU address of the contents; null for private storage.
  void* Contents() const { return storage_ == StorageMode::Private ? nullptr : data_; }
  void DidModifyRange(uint64_t, uint64_t) {}
  uint8_t* GpuAddress() const { return data_; }
  // A texture over the buffer's memory from `offset`, rows `bytesPerRow` apart (a multiple of
  // the pixel size, at least a row); the texture keeps the buffer. Null when the descriptor is
  // invalid or the rows do not fit the buffer.
  Ref<Texture> NewTexture(const TextureDescriptor& desc, uint64_t offset, size_t bytesPerRow);

 private:
  friend class Device;
  Buffer(uint64_t length, StorageMode storage);
  Buffer(void* bytes, uint64_t length, StorageMode storage, std::function<void()> deallocator);
  ~Buffer() override;
  uint8_t* data_ = nullptr;
  uint64_t length_ = 0;
  StorageMode storage_ = StorageMode::Shared;
  bool ownsData_ = true;
  std::function<void()> deallocator_;  // for memory the buffer does not own
};

class Texture : public Object {
 public:
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  PixelFormat Format() const { return format_; }
  uint32_t Usage() const { return usage_; }
  StorageMode Storage() const { return storage_; }
  size_t BytesPerRow() const { return bytesPerRow_; }
  // The surface under the texture, when it was made on one (no reference passed).
  Surface* BackingSurface() const { return surface_.get(); }

  // CPU writes and reads of level 0; both throw std::logic_error on private storage (the CPU
  // cannot reach it) and std::out_of_range for a region outside the texture. A write first waits
  // (up to kCpuWriteWaitMs) until no committed command buffer that uses the texture is still
  // running, so it never lands under a pass that reads or writes it.
  void ReplaceRegion(const Region& region, int level, const void* bytes, size_t bytesPerRow);
  static constexpr int kCpuWriteWaitMs = 2000;
  void GetBytes(void* bytes, size_t bytesPerRow, const Region& region, int level) const;

  // What kernels see of the texture.
  PxTextureView View() const;
  uint8_t* GpuAddress() const { return data_; }

 private:
  friend class Device;
  friend class Buffer;
  friend class TextureCache;
  Texture() = default;
  ~Texture() override;
  void CheckRegion(const Region& region, int level) const;
  void WaitUntilGpuIsDone() const;
  friend class CommandBuffer;
  // Committed command buffers that use the texture and have not finished running.
  std::atomic<int> gpuUses_{0};
  uint8_t* data_ = nullptr;
  bool ownsData_ = false;
  int32_t width_ = 0, height_ = 0;
  PixelFormat format_ = PixelFormat::Invalid;
  uint32_t usage_ = 0;
  StorageMode storage_ = StorageMode::Shared;
  size_t bytesPerRow_ = 0;
  Ref<Surface> surface_;
  Ref<const Object> keepAlive_;  // the buffer, surface or pixel buffer whose memory this is
};

class SamplerState : public Object {
 public:
  explicit SamplerState(const SamplerDescriptor& d) : desc_(d) {}
  const SamplerDescriptor& Descriptor() const { return desc_; }
  PxSamplerView View() const;

 private:
  SamplerDescriptor desc_;
};

// ---------------------------------------------------------------------------------------------
// Surfaces and pixel buffers

// Four-character pixel format codes.
inline constexpr uint32_t kFourCC_BGRA = 0x42475241;  // 'BGRA'
inline constexpr uint32_t kFourCC_420v = 0x34323076;  // '420v', bi-planar 4:2:0, video range
inline constexpr uint32_t kFourCC_420f = 0x34323066;  // '420f', bi-planar 4:2:0, full range
std::string FourCCText(uint32_t code);

struct SurfacePlane {
  uint64_t offset = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t bytesPerElement = 0;
  uint64_t bytesPerRow = 0;
};

// What another process needs, beside the file descriptor, to map a surface.
struct SurfaceLayout {
  uint32_t pixelFormat = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint32_t planeCount = 0;
  SurfacePlane planes[2];
  uint64_t allocationSize = 0;
};

// Memory shared between processes: a memfd mapped read-write. A surface of one plane holds
// width x height elements of bytesPerElement; '420v'/'420f' surfaces hold a luma plane and an
// interleaved chroma plane.
class Surface : public Object {
 public:
  struct Properties {
    int32_t width = 0;
    int32_t height = 0;
    int32_t bytesPerElement = 4;
    uint32_t pixelFormat = kFourCC_BGRA;
    uint64_t bytesPerRow = 0;  // 0: width x bytes per element, rounded up to 64
  };
  // Null with a reason in `error` when the sizes are invalid or memory cannot be had.
  static Ref<Surface> Create(const Properties& props, std::string* error = nullptr);
  // Maps a surface another process made; the descriptor is duplicated, the caller keeps its own.
  static Ref<Surface> Import(int fd, const SurfaceLayout& layout, std::string* error = nullptr);

  uint32_t Id() const { return id_; }
  int Fd() const { return fd_; }  // stays owned by the surface
  const SurfaceLayout& Layout() const { return layout_; }
  int32_t Width() const { return layout_.width; }
  int32_t Height() const { return layout_.height; }
  uint32_t PixelFormat() const { return layout_.pixelFormat; }
  uint8_t* BaseAddress(uint32_t plane = 0) const;
  uint64_t BytesPerRow(uint32_t plane = 0) const;
  uint64_t AllocationSize() const { return layout_.allocationSize; }

 private:
  Surface() = default;
  ~Surface() override;
  static Ref<Surface> Map(int fd, const SurfaceLayout& layout, std::string* error);
  int fd_ = -1;
  uint8_t* base_ = nullptr;
  SurfaceLayout layout_;
  uint32_t id_ = 0;
};

class PixelBuffer : public Object {
 public:
  // A pixel buffer of 'BGRA', '420v' or '420f'; surface-backed when asked. Null when the
  // format or size is not supported.
  static Ref<PixelBuffer> Create(int32_t width, int32_t height, uint32_t pixelFormat,
                                 bool surfaceBacked = false);
  // A pixel buffer over a surface (no copy).
  static Ref<PixelBuffer> WithSurface(const Ref<Surface>& surface);

  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  uint32_t PixelFormat() const { return pixelFormat_; }
  bool IsPlanar() const { return planeCount_ > 1; }
  uint32_t PlaneCount() const { return planeCount_; }
  uint8_t* BaseAddress(uint32_t plane = 0) const;
  size_t BytesPerRow(uint32_t plane = 0) const;
  int32_t PlaneWidth(uint32_t plane) const;
  int32_t PlaneHeight(uint32_t plane) const;
  Surface* BackingSurface() const { return surface_.get(); }

  // Locking is bookkeeping only (memory is always mapped); false when unlocking unlocked.
  bool Lock();
  bool Unlock();
  int LockCount() const { return locks_.load(); }

  // Attachments (colour matrix and the like), name to value.
  void SetAttachment(const std::string& key, const std::string& value);
  std::string Attachment(const std::string& key) const;

 private:
  PixelBuffer() = default;
  ~PixelBuffer() override;
  int32_t width_ = 0, height_ = 0;
  uint32_t pixelFormat_ = 0;
  uint32_t planeCount_ = 0;
  uint8_t* planeBase_[2] = {nullptr, nullptr};
  size_t planeBytesPerRow_[2] = {0, 0};
  int32_t planeWidth_[2] = {0, 0}, planeHeight_[2] = {0, 0};
  uint8_t* owned_ = nullptr;
  Ref<Surface> surface_;
  std::atomic<int> locks_{0};
  mutable std::mutex attachMutex_;
  std::map<std::string, std::string> attachments_;
};

// Hands out pixel buffers of one shape, reusing a buffer once nobody but the pool holds it.
class PixelBufferPool : public Object {
 public:
  static Ref<PixelBufferPool> Create(int32_t width, int32_t height, uint32_t pixelFormat,
                                     int minimumBufferCount, bool surfaceBacked);
  // Null when the pool cannot make a buffer (or already holds maximumBufferCount in use).
  Ref<PixelBuffer> CreatePixelBuffer();
  void SetMaximumBufferCount(int count);  // 0: no limit
  int BufferCount() const;

 private:
  PixelBufferPool() = default;
  mutable std::mutex mutex_;
  int32_t width_ = 0, height_ = 0;
  uint32_t pixelFormat_ = 0;
  bool surfaceBacked_ = false;
  int maximum_ = 0;
  std::vector<Ref<PixelBuffer>> buffers_;
};

// Textures that view the planes of pixel buffers without copying (the texture retains the buffer).
class TextureCache : public Object {
 public:
  static Ref<TextureCache> Create(Device* device, Ref<Error>* error = nullptr);
  // Null with an error when the plane, format or size do not fit the buffer.
  Ref<Texture> CreateTextureFromImage(PixelBuffer* buffer, PixelFormat format, int32_t width,
                                      int32_t height, uint32_t plane, Ref<Error>* error = nullptr);
  void Flush() {}

 private:
  TextureCache() = default;
};

// ---------------------------------------------------------------------------------------------
// Libraries and pipelines

enum class FunctionKind : uint32_t { Compute = 0, Vertex = 1, Fragment = 2 };

class Library;

class Function : public Object {
 public:
  const std::string& Name() const { return name_; }
  FunctionKind Kind() const { return kind_; }
  void* Entry() const { return entry_; }

 private:
  friend class Library;
  Function() = default;
  std::string name_;
  FunctionKind kind_ = FunctionKind::Compute;
  void* entry_ = nullptr;
  Ref<Library> library_;  // keeps the shared object loaded
};

class Library : public Object {
 public:
  // Loads "<Name>.metallib" from a path. Null with an error when the file is missing, is not a
  // loadable shared object, or is not a shader library.
  static Ref<Library> Load(const std::string& path, Ref<Error>* error);
  // Null when the library has no function of that name.
  Ref<Function> NewFunction(const std::string& name);
  const std::string& Path() const { return path_; }

 private:
  Library() = default;
  ~Library() override;
  void* handle_ = nullptr;
  std::string path_;
};

class ComputePipelineState : public Object {
 public:
  PxComputeFn Kernel() const { return kernel_; }
  int MaxTotalThreadsPerThreadgroup() const { return 1024; }
  int ThreadExecutionWidth() const { return 32; }
  const std::string& FunctionName() const { return function_->Name(); }

 private:
  friend class Device;
  ComputePipelineState() = default;
  Ref<Function> function_;
  PxComputeFn kernel_ = nullptr;
};

struct RenderPipelineDescriptor {
  Ref<Function> vertexFunction;
  Ref<Function> fragmentFunction;
  PixelFormat colorPixelFormat = PixelFormat::BGRA8Unorm;
  bool blendingEnabled = false;  // refused: the soft GPU writes fragments unblended
};

class RenderPipelineState : public Object {
 public:
  PixelFormat ColorPixelFormat() const { return format_; }

 private:
  friend class Device;
  friend class RenderCommandEncoder;
  RenderPipelineState() = default;
  Ref<Function> vertex_, fragment_;
  PxVertexFn vertexFn_ = nullptr;
  PxFragmentFn fragmentFn_ = nullptr;
  PixelFormat format_ = PixelFormat::Invalid;
};

// ---------------------------------------------------------------------------------------------
// Command submission

class CommandQueue;
class CommandBuffer;
namespace detail {
struct QueueCore;
}

enum class CommandBufferStatus : uint32_t {
  NotEnqueued = 0,
  Enqueued = 1,
  Committed = 2,
  Scheduled = 3,
  Completed = 4,
  Error = 5,
};

struct ThreadCount {
  uint32_t width = 1, height = 1, depth = 1;
};

class CommandEncoder : public Object {
 public:
  // Closes the encoder; a command buffer cannot be committed or encode further while one is open.
  void EndEncoding();
  bool Ended() const { return ended_; }

 protected:
  explicit CommandEncoder(CommandBuffer* owner) : owner_(owner) {}
  void CheckOpen() const;
  CommandBuffer* owner_;  // not retained: the command buffer outlives encoding
  bool ended_ = false;
};

class ComputeCommandEncoder : public CommandEncoder {
 public:
  void SetComputePipelineState(ComputePipelineState* pipeline);
  void SetTexture(Texture* texture, uint32_t index);
  void SetBuffer(Buffer* buffer, uint64_t offset, uint32_t index);
  // Copies the bytes now; they are bound at `index` like a buffer.
  void SetBytes(const void* bytes, size_t length, uint32_t index);
  void SetSamplerState(SamplerState* sampler, uint32_t index);
  // Runs groups x threadsPerGroup threads (the grid is rounded up to whole groups).
  void DispatchThreadgroups(ThreadCount groups, ThreadCount threadsPerGroup);
  // Runs exactly `threads` threads.
  void DispatchThreads(ThreadCount threads, ThreadCount threadsPerGroup);
  // Declares the next dispatch row-local on `target`: grid row g reads and writes row
  // `firstRow + g` of `target` and no other row of it, and whatever else it reads no command of
  // the buffer writes. Consecutive row-local commands on one target (and a copy of its rows into
  // a buffer) then run together band by band, so that a band of rows stays in the cache from the
  // first pass over it to the last.
  void SetRowLocal(Texture* target, uint32_t firstRow);

 private:
  friend class CommandBuffer;
  explicit ComputeCommandEncoder(CommandBuffer* owner) : CommandEncoder(owner) {}
  void Dispatch(ThreadCount grid, ThreadCount group);
  Ref<Texture> rowLocalTarget_;  // for the next dispatch only
  uint32_t rowLocalFirst_ = 0;
  Ref<ComputePipelineState> pipeline_;
  Ref<Texture> textures_[kPxMaxTextures];
  Ref<Buffer> buffers_[kPxMaxBuffers];
  uint64_t offsets_[kPxMaxBuffers] = {};
  std::shared_ptr<std::vector<uint8_t>> bytes_[kPxMaxBuffers];
  Ref<SamplerState> samplers_[kPxMaxSamplers];
};

class BlitCommandEncoder : public CommandEncoder {
 public:
  // Copies a region of level 0 between two textures of the same pixel format.
  void CopyTexture(Texture* source, Origin sourceOrigin, Size size, Texture* destination,
                   Origin destinationOrigin);
  void CopyTexture(Texture* source, Texture* destination);  // whole texture, equal sizes
  void CopyTextureToBuffer(Texture* source, Origin sourceOrigin, Size size, Buffer* destination,
                           uint64_t destinationOffset, uint64_t destinationBytesPerRow);
  void CopyBufferToTexture(Buffer* source, uint64_t sourceOffset, uint64_t sourceBytesPerRow,
                           Size size, Texture* destination, Origin destinationOrigin);
  void CopyBuffer(Buffer* source, uint64_t sourceOffset, Buffer* destination,
                  uint64_t destinationOffset, uint64_t length);
  void FillBuffer(Buffer* buffer, uint64_t offset, uint64_t length, uint8_t value);
  // Managed resources need no synchronisation on the soft GPU; accepted for parity.
  void SynchronizeResource(Object*) {}

 private:
  friend class CommandBuffer;
  explicit BlitCommandEncoder(CommandBuffer* owner) : CommandEncoder(owner) {}
};

enum class LoadAction : uint32_t { DontCare = 0, Load = 1, Clear = 2 };
enum class PrimitiveType : uint32_t { Triangle = 3, TriangleStrip = 4 };

struct RenderPassDescriptor {
  Ref<Texture> colorTexture;
  LoadAction loadAction = LoadAction::Load;
  double clearColor[4] = {0, 0, 0, 1};  // red, green, blue, alpha
};

class RenderCommandEncoder : public CommandEncoder {
 public:
  void SetRenderPipelineState(RenderPipelineState* pipeline);
  void SetVertexBytes(const void* bytes, size_t length, uint32_t index);
  void SetVertexBuffer(Buffer* buffer, uint64_t offset, uint32_t index);
  void SetFragmentBytes(const void* bytes, size_t length, uint32_t index);
  void SetFragmentBuffer(Buffer* buffer, uint64_t offset, uint32_t index);
  void SetFragmentTexture(Texture* texture, uint32_t index);
  void SetFragmentSamplerState(SamplerState* sampler, uint32_t index);
  void DrawPrimitives(PrimitiveType type, uint32_t vertexStart, uint32_t vertexCount,
                      uint32_t instanceCount = 1);

 private:
  friend class CommandBuffer;
  RenderCommandEncoder(CommandBuffer* owner, const RenderPassDescriptor& pass);
  Ref<Texture> target_;
  Ref<RenderPipelineState> pipeline_;
  Ref<Buffer> vbuffers_[kPxMaxBuffers], fbuffers_[kPxMaxBuffers];
  uint64_t voffsets_[kPxMaxBuffers] = {}, foffsets_[kPxMaxBuffers] = {};
  std::shared_ptr<std::vector<uint8_t>> vbytes_[kPxMaxBuffers], fbytes_[kPxMaxBuffers];
  Ref<Texture> ftextures_[kPxMaxTextures];
  Ref<SamplerState> fsamplers_[kPxMaxSamplers];
};

class CommandBuffer : public Object {
 public:
  using Handler = std::function<void(CommandBuffer*)>;

  Ref<pexon::soft::ComputeCommandEncoder> ComputeEncoder();
  Ref<pexon::soft::BlitCommandEncoder> BlitEncoder();
  Ref<pexon::soft::RenderCommandEncoder> RenderEncoder(const RenderPassDescriptor& pass);

  // Registers a handler that runs once on the queue's completion thread after the buffer has
  // ended, completed or failed. Handlers run in registration order. Throws std::logic_error
  // after commit.
  void AddCompletedHandler(Handler handler);
  // Hands the buffer to its queue; the executor runs buffers in commit order. Throws
  // std::logic_error when committed twice or while an encoder is open.
  void Commit();
  // Blocks until the buffer has ended and its completed handlers have run.
  void WaitUntilCompleted();
  // Like WaitUntilCompleted with a bound; false on timeout.
  bool WaitUntilCompletedFor(int64_t timeoutUs);

  CommandBufferStatus Status() const { return status_.load(std::memory_order_acquire); }
  // The failure of a buffer whose status is Error; null otherwise.
  Ref<Error> GetError() const;
  // Seconds on the raw uptime clock (see UptimeRawNs); 0 before the buffer ran.
  double GPUStartTime() const { return gpuStart_.load(std::memory_order_acquire); }
  double GPUEndTime() const { return gpuEnd_.load(std::memory_order_acquire); }
  void SetLabel(std::string label) { label_ = std::move(label); }
  const std::string& Label() const { return label_; }

 private:
  friend class CommandQueue;
  friend struct detail::QueueCore;
  friend class CommandEncoder;
  friend class pexon::soft::ComputeCommandEncoder;
  friend class pexon::soft::BlitCommandEncoder;
  friend class pexon::soft::RenderCommandEncoder;
  explicit CommandBuffer(std::shared_ptr<detail::QueueCore> core);
  using Command = std::function<void()>;
  // What a row-local command (see ComputeCommandEncoder::SetRowLocal) does to `rows` rows of
  // `target` from `firstRow`: `run(begin, end)` for rows of its own, counted from `firstRow`, each
  // row about `rowCost` bytes of work.
  struct RowLocal {
    Ref<Texture> target;
    uint32_t firstRow = 0, rows = 0, rowCost = 0;
    bool endsRun = false;  // no command joins after this one (a copy out of the target)
    std::function<void(uint32_t, uint32_t)> run;
  };
  void Append(Command command);
  void AppendRowLocal(Command whole, std::shared_ptr<const RowLocal> rowLocal);
  // Counts `texture` as used by this buffer from its commit until it has run.
  void Uses(Texture* texture);
  void ReleaseTextures();  // executor thread, once the commands have run
  void RunTogether(size_t begin, size_t end);  // row-local commands [begin, end), one target
  void BeginEncoder(CommandEncoder* encoder);
  void Execute();          // executor thread
  void RunCompletion();    // completion thread

  std::shared_ptr<detail::QueueCore> core_;
  std::string label_;
  std::vector<Command> commands_;
  std::vector<std::shared_ptr<const RowLocal>> rowLocal_;  // beside commands_; null for the others
  std::vector<Handler> handlers_;
  std::vector<Ref<Texture>> usedTextures_;
  bool committed_ = false;  // owner thread only
  CommandEncoder* openEncoder_ = nullptr;
  std::atomic<CommandBufferStatus> status_{CommandBufferStatus::NotEnqueued};
  std::atomic<double> gpuStart_{0.0}, gpuEnd_{0.0};
  mutable std::mutex mutex_;  // error_, done_
  std::condition_variable doneCv_;
  bool done_ = false;
  Ref<Error> error_;
};

namespace detail {
struct QueueCore;
}

class CommandQueue : public Object {
 public:
  Ref<pexon::soft::CommandBuffer> NewCommandBuffer();
  Device* GetDevice() const { return device_.get(); }
  // Committed buffers whose completed handlers have not run yet.
  size_t PendingCount() const;

 private:
  friend class Device;
  explicit CommandQueue(Device* device);
  // Lets every committed buffer finish (a paused queue is resumed for it), then stops.
  ~CommandQueue() override;
  Ref<Device> device_;
  std::shared_ptr<detail::QueueCore> core_;
};

// ---------------------------------------------------------------------------------------------
// Device

class Device : public Object {
 public:
  const std::string& Name() const { return name_; }
  bool HasUnifiedMemory() const { return true; }
  int32_t MaxTextureDimension() const { return 16384; }

  Ref<CommandQueue> NewCommandQueue();
  // Null when the descriptor is invalid (size 0 or above the maximum, mipmaps, bad format).
  Ref<Texture> NewTexture(const TextureDescriptor& desc);
  // A texture over plane `plane` of a surface; the texture retains the surface.
  Ref<Texture> NewTexture(const TextureDescriptor& desc, Surface* surface, uint32_t plane);
  Ref<Buffer> NewBuffer(uint64_t length, StorageMode storage = StorageMode::Shared);
  Ref<Buffer> NewBuffer(const void* bytes, uint64_t length, StorageMode storage = StorageMode::Shared);
  // A buffer over `length` bytes the caller owns, without a copy; `deallocator` (may be empty)
  // runs when the buffer goes away, and the memory must stay valid until then. Null for no
  // memory, length 0 or private storage (the CPU owns these bytes).
  Ref<Buffer> NewBufferWithBytesNoCopy(void* bytes, uint64_t length, StorageMode storage,
                                       std::function<void()> deallocator);
  Ref<SamplerState> NewSamplerState(const SamplerDescriptor& desc);
  // The soft GPU has no built-in library: always null.
  Ref<Library> NewDefaultLibrary() { return nullptr; }
  Ref<Library> NewLibraryWithFile(const std::string& path, Ref<Error>* error) {
    return Library::Load(path, error);
  }
  Ref<ComputePipelineState> NewComputePipelineState(Function* function, Ref<Error>* error);
  Ref<RenderPipelineState> NewRenderPipelineState(const RenderPipelineDescriptor& desc, Ref<Error>* error);

 private:
  friend Ref<Device> CreateSystemDefaultDevice();
  Device();
  std::string name_;
};

// The machine's GPU: null when the no-device test hook is on.
Ref<Device> CreateSystemDefaultDevice();

inline constexpr const char* kSoftGpuName = "Pexon Soft GPU";

// The raw uptime clock (CLOCK_MONOTONIC_RAW) in nanoseconds; GPU times are on it, in seconds.
int64_t UptimeRawNs();

// ---------------------------------------------------------------------------------------------
// Test hooks. Read from the environment when the first device is made, settable in process:
//   PEXON_SOFT_GPU_NO_DEVICE=1      no device at all
//   PEXON_SOFT_GPU_DELAY_MS=N       each command buffer takes at least N ms
//   PEXON_SOFT_GPU_FAIL_NEXT=N      the next N command buffers to run fail
//   PEXON_SOFT_GPU_PAUSE=1          queues hold every committed buffer until resumed
//   PEXON_SOFT_GPU_THREADS=N        band threads (default: the CPUs the process may run on, at most 8)
//   PEXON_SOFT_GPU_NO_AVX2=1        kernels take their baseline variants (read per dispatch)
namespace hooks {
void LoadFromEnvironment();
void SetNoDevice(bool on);
bool NoDevice();
void SetDelayPerCommandBufferMs(int ms);
void FailNextCommandBuffers(int count);
void SetQueuesPaused(bool paused);
bool QueuesPaused();
// Restores every hook to off (tests).
void Reset();
}  // namespace hooks

// True while a queue is running a command buffer's commands (a test delay does not count): a wait
// that passes its bound then waits on a slow, busy machine rather than on a stuck GPU.
bool Busy();

// Runs fn(rowBegin, rowEnd) over [0, rows) in bands on the band pool, the caller taking part.
// Returns when every band has run. Exceptions from fn are rethrown (the first one).
void ParallelRows(uint32_t rows, uint32_t rowCost, const std::function<void(uint32_t, uint32_t)>& fn);
int BandThreadCount();

// How ParallelRows cuts `rows` rows of `rowCost` bytes of work each for a pool of `threads`
// threads: bands of `band` rows, and how many workers besides the caller are woken (only as many
// as the amount of work is worth).
struct BandPlan {
  uint32_t band = 1;
  uint32_t bands = 0;
  int helpers = 0;
};
BandPlan PlanBands(uint32_t rows, uint32_t rowCost, int threads);

}  // namespace pexon::soft
