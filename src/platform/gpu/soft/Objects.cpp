// Devices, memory objects, libraries, pipelines and the test hooks of the soft GPU.
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "logging/Log.h"
#include "platform/gpu/soft/Internal.h"
#include "platform/gpu/soft/SoftGpu.h"

namespace pexon::soft {

// Forwards to the object's own reference count; a null pointer is ignored, here and in Release.
void Retain(const void* object) {
  if (object) static_cast<const Object*>(object)->Retain();
}
void Release(const void* object) {
  if (object) static_cast<const Object*>(object)->Release();
}

// CLOCK_MONOTONIC_RAW is not slewed by clock adjustment, so differences between readings give
// elapsed nanoseconds. The seconds are scaled in 64 bits.
int64_t UptimeRawNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A result of 0 marks a format that cannot be stored, and each texture constructor rejects it on
// that value.
int BytesPerPixel(PixelFormat format) {
  switch (format) {
    case PixelFormat::R8Unorm: return 1;
    case PixelFormat::RG8Unorm: return 2;
    case PixelFormat::RGBA8Unorm:
    case PixelFormat::BGRA8Unorm: return 4;
    case PixelFormat::R16Float: return 2;
    case PixelFormat::RG16Float: return 4;
    case PixelFormat::RGBA16Float: return 8;
    case PixelFormat::R32Float: return 4;
    case PixelFormat::RGBA32Float: return 16;
    default: return 0;
  }
}

const char* PixelFormatName(PixelFormat format) {
  switch (format) {
    case PixelFormat::R8Unorm: return "R8Unorm";
    case PixelFormat::RG8Unorm: return "RG8Unorm";
    case PixelFormat::RGBA8Unorm: return "RGBA8Unorm";
    case PixelFormat::BGRA8Unorm: return "BGRA8Unorm";
    case PixelFormat::R16Float: return "R16Float";
    case PixelFormat::RG16Float: return "RG16Float";
    case PixelFormat::RGBA16Float: return "RGBA16Float";
    case PixelFormat::R32Float: return "R32Float";
    case PixelFormat::RGBA32Float: return "RGBA32Float";
    default: return "Invalid";
  }
}

namespace {
// From this size on, memory comes straight from the kernel as zero pages that are only touched
// when first written: a frame-sized texture costs nothing until it is drawn into, where zeroing
// it here would fault in every page at once (tenths of a second for a few canvases at start-up).
constexpr uint64_t kMappedFrom = uint64_t(1) << 20;

// Rounds up to a multiple of 64, because aligned_alloc needs the size to be a multiple of the
// alignment; for example, 100 becomes 128. A zero size still gets 64, so no allocation is ever
// empty.
uint64_t Rounded(uint64_t bytes) { return bytes ? (bytes + 63) / 64 * 64 : 64; }

// Large blocks come from an anonymous mapping, which arrives zeroed; smaller blocks are zeroed by
// hand. Both paths return null on failure.
uint8_t* AllocateZeroed(uint64_t bytes) {
  const uint64_t rounded = Rounded(bytes);
  if (rounded >= kMappedFrom) {
    void* p = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }
  void* p = std::aligned_alloc(64, rounded);
  if (p) std::memset(p, 0, rounded);
  return static_cast<uint8_t*>(p);
}

// Frees what AllocateZeroed(bytes) returned.
void FreeZeroed(uint8_t* data, uint64_t bytes) {
  if (data == nullptr) return;
  // Recomputes the rounded size from the byte count, which decides between munmap and free.
  // Callers must therefore pass the same byte count they allocated with.
  const uint64_t rounded = Rounded(bytes);
  if (rounded >= kMappedFrom) {
    ::munmap(data, rounded);
  } else {
    std::free(data);
  }
}
}  // namespace

// ---------------------------------------------------------------------------------------------

Buffer::Buffer(uint64_t length, StorageMode storage) : length_(length), storage_(storage) {
  // data_ is null if allocation fails; Device::NewBuffer checks for that and returns null.
  data_ = AllocateZeroed(length);
}
// Wraps caller memory without taking it over. ownsData_ is false, so the destructor runs the
// deallocator instead of freeing.
Buffer::Buffer(void* bytes, uint64_t length, StorageMode storage, std::function<void()> deallocator)
    : data_(static_cast<uint8_t*>(bytes)), length_(length), storage_(storage), ownsData_(false),
      deallocator_(std::move(deallocator)) {}
Buffer::~Buffer() {
  if (ownsData_) {
    FreeZeroed(data_, length_);
  } else if (deallocator_) {
    deallocator_();
  }
}

// Makes a texture over this buffer's bytes from offset onward, with no copy. keepAlive_ holds the
// buffer, and ownsData_ is not set, so the texture never frees the buffer's memory.
Ref<Texture> Buffer::NewTexture(const TextureDescriptor& d, uint64_t offset, size_t bytesPerRow) {
  const int bpp = BytesPerPixel(d.pixelFormat);
  // Rejects formats with no size, mipmaps, sizes outside 1..16384, private buffers, and row
  // pitches that are not whole texels or are shorter than one row.
  if (bpp == 0 || d.mipmapped || d.width <= 0 || d.height <= 0 || d.width > 16384 || d.height > 16384 ||
      storage_ == StorageMode::Private || bytesPerRow % size_t(bpp) != 0 ||
      bytesPerRow < size_t(d.width) * size_t(bpp)) {
    return nullptr;
  }
  // The last row needs only width * bpp bytes. For example, 10x4 RGBA8 with pitch 64 needs 64 * 3
  // + 40 = 232 bytes. offset is checked first, so length_ - offset cannot wrap.
  const uint64_t last = uint64_t(bytesPerRow) * uint64_t(d.height - 1) + uint64_t(d.width) * uint64_t(bpp);
  if (offset > length_ || last > length_ - offset) return nullptr;
  auto t = Ref<Texture>::Adopt(new Texture());
  t->width_ = d.width, t->height_ = d.height, t->format_ = d.pixelFormat;
  t->usage_ = d.usage, t->storage_ = storage_;
  t->bytesPerRow_ = bytesPerRow;
  t->data_ = data_ + offset;
  t->keepAlive_ = Ref<const Object>::Share(this);
  return t;
}

Texture::~Texture() {
  // Only textures that allocate their own storage free it, with the same bytesPerRow_ * height
  // count that was allocated.
  if (ownsData_) FreeZeroed(data_, uint64_t(bytesPerRow_) * uint64_t(height_));
}

// Origin plus size is added in 64 bits, so large values cannot overflow int and pass the bounds
// check.
void Texture::CheckRegion(const Region& r, int level) const {
  if (level != 0) throw std::out_of_range("soft GPU textures have mipmap level 0 only");
  if (r.origin.x < 0 || r.origin.y < 0 || r.size.width < 0 || r.size.height < 0 ||
      int64_t(r.origin.x) + r.size.width > width_ || int64_t(r.origin.y) + r.size.height > height_) {
    throw std::out_of_range("texture region outside the texture");
  }
}

// Returns at once, without locking, when no command buffer holds the texture. Otherwise it counts
// itself in waiting and sleeps on the shared condition variable until gpuUses_ reaches zero or
// kCpuWriteWaitMs passes. On timeout the caller writes anyway, and only the first timeout in the
// process is logged.
void Texture::WaitUntilGpuIsDone() const {
  if (gpuUses_.load(std::memory_order_acquire) == 0) return;
  std::unique_lock lock(detail::TextureUses::mutex);
  ++detail::TextureUses::waiting;
  const bool done = detail::TextureUses::done.wait_for(lock, std::chrono::milliseconds(kCpuWriteWaitMs), [this] {
    return gpuUses_.load(std::memory_order_acquire) == 0;
  });
  --detail::TextureUses::waiting;
  if (!done) {
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
      PEXON_WARN("general", "Soft GPU: a texture the GPU has used for {} ms is written anyway", kCpuWriteWaitMs);
    }
  }
}

void Texture::ReplaceRegion(const Region& r, int level, const void* bytes, size_t bytesPerRow) {
  if (storage_ == StorageMode::Private) throw std::logic_error("replaceRegion on a private texture");
  CheckRegion(r, level);
  // The wait comes after validation, so an invalid region throws without blocking.
  WaitUntilGpuIsDone();
  const size_t bpp = size_t(BytesPerPixel(format_));
  const size_t rowBytes = size_t(r.size.width) * bpp;
  const auto* src = static_cast<const uint8_t*>(bytes);
  uint8_t* dst = data_ + size_t(r.origin.y) * bytesPerRow_ + size_t(r.origin.x) * bpp;
  // When the source pitch, the destination pitch and the row width are all equal, the rows are
  // contiguous on both sides, and one memcpy copies them all.
  if (rowBytes == bytesPerRow && rowBytes == bytesPerRow_) {
    std::memcpy(dst, src, rowBytes * size_t(r.size.height));
    return;
  }
  for (int32_t y = 0; y < r.size.height; ++y) std::memcpy(dst + y * bytesPerRow_, src + y * bytesPerRow, rowBytes);
}

// Copies row by row without waiting for command buffers that still use the texture.
void Texture::GetBytes(void* bytes, size_t bytesPerRow, const Region& r, int level) const {
  if (storage_ == StorageMode::Private) throw std::logic_error("getBytes on a private texture");
  CheckRegion(r, level);
  const size_t bpp = size_t(BytesPerPixel(format_));
  const size_t rowBytes = size_t(r.size.width) * bpp;
  auto* dst = static_cast<uint8_t*>(bytes);
  const uint8_t* src = data_ + size_t(r.origin.y) * bytesPerRow_ + size_t(r.origin.x) * bpp;
  for (int32_t y = 0; y < r.size.height; ++y) std::memcpy(dst + y * bytesPerRow, src + y * bytesPerRow_, rowBytes);
}

PxTextureView Texture::View() const {
  // The format converts directly because PixelFormat uses the same numbers as the kPxFormat
  // constants.
  return PxTextureView{data_, width_, height_, int64_t(bytesPerRow_), uint32_t(format_), 0};
}

PxSamplerView SamplerState::View() const {
  return PxSamplerView{uint32_t(desc_.minFilter), uint32_t(desc_.magFilter), uint32_t(desc_.sAddressMode),
                       uint32_t(desc_.tAddressMode)};
}

// ---------------------------------------------------------------------------------------------
// Libraries

namespace {
// Accepts only letters, digits and underscore, up to 200 characters, so the name can be appended
// to a symbol prefix for dlsym.
bool ValidFunctionName(const std::string& name) {
  if (name.empty() || name.size() > 200) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}
}  // namespace

// Fails with code 6 when the path is not a regular file. It fails with code 1 when dlopen fails,
// when the marker symbol is missing, or when the marker holds another ABI version. A handle that
// was opened is closed before null is returned.
Ref<Library> Library::Load(const std::string& path, Ref<Error>* error) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (error) *error = Error::Make(kLibraryErrorDomain, 6, "library file not found: " + path);
    return nullptr;
  }
  // Clears any stale message, so the one read after dlopen belongs to that call.
  dlerror();
  // RTLD_NOW resolves every symbol at load time, so unresolved dependencies fail here rather than
  // at dispatch. RTLD_LOCAL keeps the library's symbols out of lookups made by other libraries.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    if (error) {
      *error = Error::Make(kLibraryErrorDomain, 1,
                           std::string("invalid library file: ") + (why ? why : path));
    }
    return nullptr;
  }
  const auto* abi = static_cast<const uint32_t*>(::dlsym(handle, "pexon_soft_library_abi"));
  if (!abi || *abi != kPxAbiVersion) {
    ::dlclose(handle);
    if (error) {
      *error = Error::Make(kLibraryErrorDomain, 1,
                           abi ? "shader library of another version: " + path : "not a shader library: " + path);
    }
    return nullptr;
  }
  auto lib = Ref<Library>::Adopt(new Library());
  lib->handle_ = handle;
  lib->path_ = path;
  return lib;
}

Library::~Library() {
  if (handle_) ::dlclose(handle_);
}

Ref<Function> Library::NewFunction(const std::string& name) {
  if (!ValidFunctionName(name)) return nullptr;
  static const std::pair<const char*, FunctionKind> kPrefixes[] = {
      {"pxk_compute_", FunctionKind::Compute},
      {"pxk_vertex_", FunctionKind::Vertex},
      {"pxk_fragment_", FunctionKind::Fragment}};
  // Tries the compute, vertex and fragment prefixes in that order; a name exported under two
  // prefixes resolves to the earlier kind.
  for (const auto& [prefix, kind] : kPrefixes) {
    if (void* entry = ::dlsym(handle_, (prefix + name).c_str())) {
      auto fn = Ref<Function>::Adopt(new Function());
      fn->name_ = name;
      fn->kind_ = kind;
      fn->entry_ = entry;
      // The function holds a reference to its library, so the handle stays open while the entry
      // pointer can be called.
      fn->library_ = Ref<Library>::Share(this);
      return fn;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Device

Device::Device() : name_(kSoftGpuName) {}

Ref<Device> CreateSystemDefaultDevice() {
  // A test hook can make device creation fail.
  if (hooks::NoDevice()) return nullptr;
  return Ref<Device>::Adopt(new Device());
}

Ref<CommandQueue> Device::NewCommandQueue() { return Ref<CommandQueue>::Adopt(new CommandQueue(this)); }

Ref<Texture> Device::NewTexture(const TextureDescriptor& d) {
  const int bpp = BytesPerPixel(d.pixelFormat);
  if (bpp == 0 || d.mipmapped || d.width <= 0 || d.height <= 0 || d.width > MaxTextureDimension() ||
      d.height > MaxTextureDimension()) {
    return nullptr;
  }
  auto t = Ref<Texture>::Adopt(new Texture());
  t->width_ = d.width, t->height_ = d.height, t->format_ = d.pixelFormat;
  t->usage_ = d.usage, t->storage_ = d.storageMode;
  // Rows are padded to 16 bytes; for example, width 5 in RGBA8 is 20 bytes, padded to 32.
  t->bytesPerRow_ = (size_t(d.width) * size_t(bpp) + 15) / 16 * 16;
  // Private textures also get host memory here; the storage mode only changes which CPU calls are
  // allowed.
  t->data_ = AllocateZeroed(uint64_t(t->bytesPerRow_) * uint64_t(d.height));
  if (!t->data_) return nullptr;
  t->ownsData_ = true;
  return t;
}

Ref<Texture> Device::NewTexture(const TextureDescriptor& d, Surface* surface, uint32_t plane) {
  const int bpp = BytesPerPixel(d.pixelFormat);
  // The texture must fit inside the plane and match its bytes per element.
  if (!surface || plane >= surface->Layout().planeCount || bpp == 0 || d.mipmapped) return nullptr;
  const SurfacePlane& p = surface->Layout().planes[plane];
  if (d.width <= 0 || d.height <= 0 || d.width > p.width || d.height > p.height || bpp != p.bytesPerElement) {
    return nullptr;
  }
  auto t = Ref<Texture>::Adopt(new Texture());
  t->width_ = d.width, t->height_ = d.height, t->format_ = d.pixelFormat;
  // Private becomes Shared, so CPU reads and writes work on surface-backed textures.
  t->usage_ = d.usage, t->storage_ = d.storageMode == StorageMode::Private ? StorageMode::Shared : d.storageMode;
  t->bytesPerRow_ = p.bytesPerRow;
  t->data_ = surface->BaseAddress(plane);
  t->surface_ = Ref<Surface>::Share(surface);
  // The surface is referenced through both surface_ and keepAlive_.
  t->keepAlive_ = Ref<const Object>::Share(surface);
  return t;
}

Ref<Buffer> Device::NewBuffer(uint64_t length, StorageMode storage) {
  // A zero length is refused, so the bytes overload below also returns null for zero length.
  if (length == 0) return nullptr;
  auto b = Ref<Buffer>::Adopt(new Buffer(length, storage));
  if (!b->data_) return nullptr;
  return b;
}

Ref<Buffer> Device::NewBuffer(const void* bytes, uint64_t length, StorageMode storage) {
  auto b = NewBuffer(length, storage);
  // Null bytes leave the buffer zero-filled, because AllocateZeroed has already cleared it.
  if (b && bytes) std::memcpy(b->GpuAddress(), bytes, length);
  return b;
}

Ref<Buffer> Device::NewBufferWithBytesNoCopy(void* bytes, uint64_t length, StorageMode storage,
                                             std::function<void()> deallocator) {
  // Refuses null, empty or private requests; the deallocator runs only when the buffer is
  // destroyed.
  if (bytes == nullptr || length == 0 || storage == StorageMode::Private) return nullptr;
  return Ref<Buffer>::Adopt(new Buffer(bytes, length, storage, std::move(deallocator)));
}

Ref<SamplerState> Device::NewSamplerState(const SamplerDescriptor& desc) {
  return Ref<SamplerState>::Adopt(new SamplerState(desc));
}

Ref<ComputePipelineState> Device::NewComputePipelineState(Function* function, Ref<Error>* error) {
  // Fails with code 3 on a missing function or a function of another kind; otherwise the kernel
  // pointer comes from the function's dlsym entry.
  if (!function || function->Kind() != FunctionKind::Compute) {
    if (error) {
      *error = Error::Make(kLibraryErrorDomain, 3,
                           function ? "function " + function->Name() + " is not a compute kernel"
                                    : std::string("no function given"));
    }
    return nullptr;
  }
  auto p = Ref<ComputePipelineState>::Adopt(new ComputePipelineState());
  p->function_ = Ref<Function>::Share(function);
  p->kernel_ = reinterpret_cast<PxComputeFn>(function->Entry());
  return p;
}

Ref<RenderPipelineState> Device::NewRenderPipelineState(const RenderPipelineDescriptor& d, Ref<Error>* error) {
  // Every check fails through here: it fills error with code 3 if one was asked for and returns an
  // empty reference.
  auto fail = [&](const std::string& why) {
    if (error) *error = Error::Make(kLibraryErrorDomain, 3, why);
    return Ref<RenderPipelineState>();
  };
  if (!d.vertexFunction || d.vertexFunction->Kind() != FunctionKind::Vertex) return fail("no vertex function");
  if (!d.fragmentFunction || d.fragmentFunction->Kind() != FunctionKind::Fragment) return fail("no fragment function");
  if (BytesPerPixel(d.colorPixelFormat) == 0) return fail("invalid colour attachment pixel format");
  if (d.blendingEnabled) return fail("blending is not supported by the soft GPU");
  auto p = Ref<RenderPipelineState>::Adopt(new RenderPipelineState());
  p->vertex_ = d.vertexFunction, p->fragment_ = d.fragmentFunction;
  p->vertexFn_ = reinterpret_cast<PxVertexFn>(d.vertexFunction->Entry());
  p->fragmentFn_ = reinterpret_cast<PxFragmentFn>(d.fragmentFunction->Entry());
  p->format_ = d.colorPixelFormat;
  return p;
}

}  // namespace pexon::soft
