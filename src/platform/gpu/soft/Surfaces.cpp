// Shared surfaces (memfd), pixel buffers, their pools and the texture cache of the soft GPU.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/gpu/soft/SoftGpu.h"

namespace pexon::soft {

// Builds the text from the most significant byte down, one character per byte, and shows any byte
// outside printable ASCII (32 to 126) as '?', so a byte of 0x01 prints as '?'.
std::string FourCCText(uint32_t code) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) {
    const char c = char((code >> (24 - 8 * i)) & 0xFF);
    s[size_t(i)] = (c >= 32 && c < 127) ? c : '?';
  }
  return s;
}

namespace {
// Ids start at 1 and grow by one for each mapped surface; the atomic fetch_add gives concurrent
// Map calls distinct ids.
std::atomic<uint32_t> gNextSurfaceId{1};
// Upper bound on width and height checked by PlanLayout, which keeps every size product it
// computes well inside uint64_t.
constexpr int32_t kMaxDimension = 16384;

// These two formats get a full-size 1-byte plane followed by a half-size 2-byte plane in
// PlanLayout.
bool BiPlanar(uint32_t fourcc) { return fourcc == kFourCC_420v || fourcc == kFourCC_420f; }

// The plane table for a format and size; false when the format is not one we make.
bool PlanLayout(uint32_t fourcc, int32_t width, int32_t height, int32_t bytesPerElement, uint64_t bytesPerRow,
                SurfaceLayout& out) {
  // Sizes are rejected here, before any arithmetic uses them.
  if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension) return false;
  out = SurfaceLayout{};
  out.pixelFormat = fourcc, out.width = width, out.height = height;
  // Rounds up to a multiple of 64: 100 becomes 128, 64 stays 64.
  auto align = [](uint64_t v) { return (v + 63) / 64 * 64; };
  // The two-plane case ignores bytesPerElement and bytesPerRow. For 101x51: plane 0 row
  // align(101)=128, lumaBytes align(128*51)=6528; plane 1 is 51x26 with row align(102)=128, so
  // allocationSize is 6528+128*26=9856.
  if (BiPlanar(fourcc)) {
    out.planeCount = 2;
    out.planes[0] = SurfacePlane{0, width, height, 1, align(uint64_t(width))};
    const int32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
    const uint64_t lumaBytes = align(out.planes[0].bytesPerRow * uint64_t(height));
    out.planes[1] = SurfacePlane{lumaBytes, cw, ch, 2, align(uint64_t(cw) * 2)};
    // The second plane starts on a 64-byte boundary, but the end of the allocation is not padded.
    out.allocationSize = lumaBytes + out.planes[1].bytesPerRow * uint64_t(ch);
    return true;
  }
  // One-plane path: the element size must be 1 to 16 bytes.
  if (bytesPerElement <= 0 || bytesPerElement > 16) return false;
  const uint64_t minRow = uint64_t(width) * uint64_t(bytesPerElement);
  // A bytesPerRow of 0 means the aligned minimum (width 10 at 4 bytes gives 40, rounded to 64). A
  // given value is used as is, aligned or not, as long as it holds a full row.
  const uint64_t row = bytesPerRow ? bytesPerRow : align(minRow);
  if (row < minRow) return false;
  out.planeCount = 1;
  out.planes[0] = SurfacePlane{0, width, height, bytesPerElement, row};
  out.allocationSize = row * uint64_t(height);
  return true;
}

// A null pointer means the caller does not want the text.
void SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}
}  // namespace

Ref<Surface> Surface::Create(const Properties& props, std::string* error) {
  SurfaceLayout layout;
  if (!PlanLayout(props.pixelFormat, props.width, props.height, props.bytesPerElement, props.bytesPerRow, layout)) {
    SetError(error, "invalid surface properties");
    return nullptr;
  }
  // MFD_ALLOW_SEALING is needed for the seals added below, and MFD_CLOEXEC keeps the descriptor
  // out of exec'd children.
  const int fd = ::memfd_create("pexon-surface", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    SetError(error, std::string("memfd_create failed: ") + std::strerror(errno));
    return nullptr;
  }
  // Gives the memfd exactly allocationSize bytes, which read as zero until written.
  if (::ftruncate(fd, off_t(layout.allocationSize)) != 0) {
    SetError(error, std::string("ftruncate failed: ") + std::strerror(errno));
    ::close(fd);
    return nullptr;
  }
  // The size is fixed for the surface's life, so a peer can trust it.
  ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  // If mapping fails the descriptor is closed here; on success the surface owns it.
  auto s = Map(fd, layout, error);
  if (!s) ::close(fd);
  return s;
}

// The caller's layout is not used as given. It is rebuilt from format, size and plane 0's element
// size and row, and the rebuilt copy is what gets mapped, so offsets and allocationSize are always
// computed locally.
Ref<Surface> Surface::Import(int fd, const SurfaceLayout& layout, std::string* error) {
  SurfaceLayout checked;
  const SurfacePlane& p0 = layout.planes[0];
  if (layout.planeCount < 1 || layout.planeCount > 2 ||
      !PlanLayout(layout.pixelFormat, layout.width, layout.height, p0.bytesPerElement, p0.bytesPerRow, checked) ||
      checked.planeCount != layout.planeCount) {
    SetError(error, "invalid surface layout");
    return nullptr;
  }
  struct stat st{};
  // Memory larger than the layout is accepted; only the layout's bytes are mapped.
  if (fd < 0 || ::fstat(fd, &st) != 0 || uint64_t(st.st_size) < checked.allocationSize) {
    SetError(error, "surface memory smaller than its layout");
    return nullptr;
  }
  // Memory a peer could still shrink would kill this process with SIGBUS under the mapping.
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
    SetError(error, "surface memory not sealed against shrinking");
    return nullptr;
  }
  // The surface owns a close-on-exec duplicate, so the caller keeps ownership of the descriptor it
  // passed in.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    SetError(error, std::string("dup failed: ") + std::strerror(errno));
    return nullptr;
  }
  auto s = Map(own, checked, error);
  if (!s) ::close(own);
  return s;
}

// Maps the whole allocation shared and writable from offset 0. On success the surface takes the
// descriptor; on failure it stays with the caller, which closes it.
Ref<Surface> Surface::Map(int fd, const SurfaceLayout& layout, std::string* error) {
  void* base = ::mmap(nullptr, layout.allocationSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    SetError(error, std::string("mmap failed: ") + std::strerror(errno));
    return nullptr;
  }
  auto s = Ref<Surface>::Adopt(new Surface());
  s->fd_ = fd;
  s->base_ = static_cast<uint8_t*>(base);
  s->layout_ = layout;
  s->id_ = gNextSurfaceId.fetch_add(1);
  return s;
}

// Unmaps the allocation's bytes and then closes the descriptor the surface holds.
Surface::~Surface() {
  if (base_) ::munmap(base_, layout_.allocationSize);
  if (fd_ >= 0) ::close(fd_);
}

// A plane past planeCount gives nullptr here and 0 from BytesPerRow.
uint8_t* Surface::BaseAddress(uint32_t plane) const {
  return plane < layout_.planeCount ? base_ + layout_.planes[plane].offset : nullptr;
}
uint64_t Surface::BytesPerRow(uint32_t plane) const {
  return plane < layout_.planeCount ? layout_.planes[plane].bytesPerRow : 0;
}

// ---------------------------------------------------------------------------------------------

Ref<PixelBuffer> PixelBuffer::Create(int32_t width, int32_t height, uint32_t pixelFormat, bool surfaceBacked) {
  // Only BGRA and the two two-plane formats are made.
  if (pixelFormat != kFourCC_BGRA && !BiPlanar(pixelFormat)) return nullptr;
  if (surfaceBacked) {
    Surface::Properties props;
    props.width = width, props.height = height, props.pixelFormat = pixelFormat;
    // BGRA uses 4 bytes per element; the two-plane formats pass 1, which PlanLayout ignores for
    // them.
    props.bytesPerElement = BiPlanar(pixelFormat) ? 1 : 4;
    auto surface = Surface::Create(props);
    return surface ? WithSurface(surface) : nullptr;
  }
  SurfaceLayout layout;
  // Heap path: the element size of 4 only matters for BGRA, and the row is always the 64-aligned
  // minimum.
  if (!PlanLayout(pixelFormat, width, height, 4, 0, layout)) return nullptr;
  auto pb = Ref<PixelBuffer>::Adopt(new PixelBuffer());
  // aligned_alloc needs a size that is a multiple of the alignment, so the size is rounded up
  // (5000 becomes 5056). With a 64-aligned base, every plane and row starts 64-aligned.
  pb->owned_ = static_cast<uint8_t*>(std::aligned_alloc(64, (layout.allocationSize + 63) / 64 * 64));
  if (!pb->owned_) return nullptr;
  // Only the layout's bytes are zeroed, not the rounding tail.
  std::memset(pb->owned_, 0, layout.allocationSize);
  pb->width_ = width, pb->height_ = height, pb->pixelFormat_ = pixelFormat;
  pb->planeCount_ = layout.planeCount;
  // Copies the plane table into the buffer, so the accessors work the same for heap and surface
  // memory.
  for (uint32_t i = 0; i < layout.planeCount; ++i) {
    pb->planeBase_[i] = pb->owned_ + layout.planes[i].offset;
    pb->planeBytesPerRow_[i] = layout.planes[i].bytesPerRow;
    pb->planeWidth_[i] = layout.planes[i].width;
    pb->planeHeight_[i] = layout.planes[i].height;
  }
  return pb;
}

// The buffer holds a reference to the surface, so the mapping stays valid for as long as the
// buffer does.
Ref<PixelBuffer> PixelBuffer::WithSurface(const Ref<Surface>& surface) {
  if (!surface) return nullptr;
  const SurfaceLayout& layout = surface->Layout();
  if (layout.pixelFormat != kFourCC_BGRA && !BiPlanar(layout.pixelFormat)) return nullptr;
  auto pb = Ref<PixelBuffer>::Adopt(new PixelBuffer());
  pb->surface_ = surface;
  pb->width_ = layout.width, pb->height_ = layout.height, pb->pixelFormat_ = layout.pixelFormat;
  pb->planeCount_ = layout.planeCount;
  for (uint32_t i = 0; i < layout.planeCount; ++i) {
    pb->planeBase_[i] = surface->BaseAddress(i);
    pb->planeBytesPerRow_[i] = layout.planes[i].bytesPerRow;
    pb->planeWidth_[i] = layout.planes[i].width;
    pb->planeHeight_[i] = layout.planes[i].height;
  }
  return pb;
}

// Frees the heap block from Create's path without a surface; a backing surface is released through
// surface_.
PixelBuffer::~PixelBuffer() { std::free(owned_); }

uint8_t* PixelBuffer::BaseAddress(uint32_t plane) const { return plane < planeCount_ ? planeBase_[plane] : nullptr; }
size_t PixelBuffer::BytesPerRow(uint32_t plane) const { return plane < planeCount_ ? planeBytesPerRow_[plane] : 0; }
int32_t PixelBuffer::PlaneWidth(uint32_t plane) const { return plane < planeCount_ ? planeWidth_[plane] : 0; }
int32_t PixelBuffer::PlaneHeight(uint32_t plane) const { return plane < planeCount_ ? planeHeight_[plane] : 0; }

// Only counts nesting and always succeeds; memory access is not changed.
bool PixelBuffer::Lock() {
  locks_.fetch_add(1);
  return true;
}
// The compare-exchange loop never takes the count below zero, even with Unlock calls racing. A
// failed exchange reloads n and tries again, and the result is false when no lock was held.
bool PixelBuffer::Unlock() {
  int n = locks_.load();
  while (n > 0) {
    if (locks_.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

// Setting a key again replaces its value; the mutex serialises access to the map.
void PixelBuffer::SetAttachment(const std::string& key, const std::string& value) {
  std::lock_guard lock(attachMutex_);
  attachments_[key] = value;
}
// A missing key gives an empty string, which cannot be told apart from a stored empty value.
std::string PixelBuffer::Attachment(const std::string& key) const {
  std::lock_guard lock(attachMutex_);
  auto it = attachments_.find(key);
  return it == attachments_.end() ? std::string() : it->second;
}

// ---------------------------------------------------------------------------------------------

Ref<PixelBufferPool> PixelBufferPool::Create(int32_t width, int32_t height, uint32_t pixelFormat,
                                             int minimumBufferCount, bool surfaceBacked) {
  auto pool = Ref<PixelBufferPool>::Adopt(new PixelBufferPool());
  pool->width_ = width, pool->height_ = height, pool->pixelFormat_ = pixelFormat;
  pool->surfaceBacked_ = surfaceBacked;
  // Every minimum buffer is made up front, and one failure fails the whole pool.
  for (int i = 0; i < minimumBufferCount; ++i) {
    auto pb = PixelBuffer::Create(width, height, pixelFormat, surfaceBacked);
    if (!pb) return nullptr;
    pool->buffers_.push_back(std::move(pb));
  }
  // With no minimum buffers, a throwaway buffer without a surface is made just to check the size
  // and format; it is dropped at once.
  if (minimumBufferCount <= 0 && !PixelBuffer::Create(width, height, pixelFormat, false)) return nullptr;
  return pool;
}

Ref<PixelBuffer> PixelBufferPool::CreatePixelBuffer() {
  std::lock_guard lock(mutex_);
  // Returns the first idle buffer in creation order. Buffers are never removed, so the pool only
  // grows.
  for (auto& pb : buffers_) {
    if (pb->RetainCount() == 1) return pb;  // only the pool holds it
  }
  // A maximum of 0 means no limit. A full pool returns nullptr instead of waiting.
  if (maximum_ > 0 && int(buffers_.size()) >= maximum_) return nullptr;
  auto pb = PixelBuffer::Create(width_, height_, pixelFormat_, surfaceBacked_);
  if (pb) buffers_.push_back(pb);
  return pb;
}

void PixelBufferPool::SetMaximumBufferCount(int count) {
  std::lock_guard lock(mutex_);
  // A negative count clamps to 0, which means unlimited. Lowering the maximum below the current
  // count stops growth but frees nothing.
  maximum_ = count < 0 ? 0 : count;
}

int PixelBufferPool::BufferCount() const {
  std::lock_guard lock(mutex_);
  return int(buffers_.size());
}

// ---------------------------------------------------------------------------------------------

Ref<TextureCache> TextureCache::Create(Device* device, Ref<Error>* error) {
  // The device is only checked for null; the cache made here does not keep it.
  if (!device) {
    if (error) *error = Error::Make(kDeviceErrorDomain, -6661, "no device for the texture cache");
    return nullptr;
  }
  return Ref<TextureCache>::Adopt(new TextureCache());
}

Ref<Texture> TextureCache::CreateTextureFromImage(PixelBuffer* buffer, PixelFormat format, int32_t width,
                                                  int32_t height, uint32_t plane, Ref<Error>* error) {
  auto fail = [&](const char* why) {
    if (error) *error = Error::Make(kDeviceErrorDomain, -6661, why);
    return Ref<Texture>();
  };
  if (!buffer) return fail("no pixel buffer");
  if (plane >= buffer->PlaneCount()) return fail("the pixel buffer has no such plane");
  const int bpp = BytesPerPixel(format);
  // Expected bytes per pixel: 1 for a planar buffer's plane 0, 2 for its interleaved second plane,
  // and 4 otherwise. The format must match, and a bpp of 0 marks a format with no known size.
  const int planeBpp = buffer->IsPlanar() ? (plane == 0 ? 1 : 2) : 4;
  if (bpp == 0 || bpp != planeBpp) return fail("pixel format does not match the plane");
  // The texture may be smaller than the plane; it covers the top-left area, using the plane's row
  // stride.
  if (width <= 0 || height <= 0 || width > buffer->PlaneWidth(plane) || height > buffer->PlaneHeight(plane)) {
    return fail("size does not fit the plane");
  }
  auto t = Ref<Texture>::Adopt(new Texture());
  t->width_ = width, t->height_ = height, t->format_ = format;
  t->usage_ = kUsageShaderRead | kUsageShaderWrite;
  t->storage_ = StorageMode::Shared;
  // The texture uses the buffer's memory directly; no pixels are copied.
  t->bytesPerRow_ = buffer->BytesPerRow(plane);
  t->data_ = buffer->BaseAddress(plane);
  // References to the surface and the buffer keep the memory under data_ alive for as long as the
  // texture.
  t->surface_ = Ref<Surface>::Share(buffer->BackingSurface());
  t->keepAlive_ = Ref<const Object>::Share(buffer);
  return t;
}

}  // namespace pexon::soft
