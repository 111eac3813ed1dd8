#pragma once
// The byte layout of camera host messages: a fixed little-endian header and payload fields
// written and read in order. A reader that runs past the payload marks itself failed and then
// yields zeros, so a parser checks `ok()` once at the end.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/gpu/soft/SoftGpu.h"

namespace pexon::vcam_host::wire {

inline constexpr std::uint8_t kMagic[4] = {'P', 'X', 'V', 'H'};
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kMaxMessage = 64 * 1024;
inline constexpr std::uint16_t kReplyBit = 0x80;

enum Type : std::uint16_t {
  // Requests of a client; each is answered by the same type with kReplyBit and the same id.
  kGetPropertySize = 1,
  kGetProperty = 2,
  kHasProperty = 3,
  kSetProperty = 4,
  kStartStream = 5,
  kStopStream = 6,
  kEnqueue = 7,
  // Notices of a client (request id 0, no reply).
  kReleaseSource = 8,
  // Notices of the host.
  kHello = 16,
  kPropertiesChanged = 17,
  kConsumed = 18,
  kReusable = 19,
  kSourceSample = 20,
};

class Writer {
 public:
  Writer(std::uint16_t type, std::uint32_t requestId) : bytes_(kHeaderSize, 0) {
    std::memcpy(bytes_.data(), kMagic, 4);
    Put16(4, kVersion);
    Put16(6, type);
    Put32(8, requestId);
  }
  Writer& U8(std::uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  Writer& U32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(std::uint8_t(v >> (8 * i)));
    return *this;
  }
  Writer& I32(std::int32_t v) { return U32(std::uint32_t(v)); }
  Writer& U64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(std::uint8_t(v >> (8 * i)));
    return *this;
  }
  Writer& I64(std::int64_t v) { return U64(std::uint64_t(v)); }
  Writer& Bytes(std::span<const std::uint8_t> b) {
    U32(std::uint32_t(b.size()));
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  Writer& Text(const std::string& s) {
    return Bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  }
  Writer& Layout(const pexon::soft::SurfaceLayout& l) {
    U32(l.pixelFormat).I32(l.width).I32(l.height).U32(l.planeCount);
    for (const auto& p : l.planes) U64(p.offset).I32(p.width).I32(p.height).I32(p.bytesPerElement).U64(p.bytesPerRow);
    return U64(l.allocationSize);
  }
  // The finished message; empty when it would exceed kMaxMessage.
  std::vector<std::uint8_t> Finish() {
    if (bytes_.size() > kMaxMessage) return {};
    Put32(12, std::uint32_t(bytes_.size() - kHeaderSize));
    return bytes_;
  }

 private:
  void Put16(std::size_t at, std::uint16_t v) {
    bytes_[at] = std::uint8_t(v);
    bytes_[at + 1] = std::uint8_t(v >> 8);
  }
  void Put32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
  }
  std::vector<std::uint8_t> bytes_;
};

struct Header {
  std::uint16_t type = 0;
  std::uint32_t requestId = 0;
  std::uint32_t length = 0;
};

// The header of a received datagram; false when the magic, version or length do not match.
inline bool ParseHeader(std::span<const std::uint8_t> datagram, Header& header) {
  if (datagram.size() < kHeaderSize || datagram.size() > kMaxMessage) return false;
  if (std::memcmp(datagram.data(), kMagic, 4) != 0) return false;
  auto u16 = [&](std::size_t at) { return std::uint16_t(datagram[at] | (datagram[at + 1] << 8)); };
  auto u32 = [&](std::size_t at) {
    return std::uint32_t(datagram[at]) | (std::uint32_t(datagram[at + 1]) << 8) |
           (std::uint32_t(datagram[at + 2]) << 16) | (std::uint32_t(datagram[at + 3]) << 24);
  };
  if (u16(4) != kVersion) return false;
  header.type = u16(6);
  header.requestId = u32(8);
  header.length = u32(12);
  return header.length == datagram.size() - kHeaderSize;
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> payload) : p_(payload) {}
  bool ok() const { return ok_; }
  bool AtEnd() const { return at_ == p_.size(); }
  std::uint8_t U8() { return std::uint8_t(Take(1)); }
  std::uint32_t U32() { return std::uint32_t(Take(4)); }
  std::int32_t I32() { return std::int32_t(U32()); }
  std::uint64_t U64() { return Take(8); }
  std::int64_t I64() { return std::int64_t(U64()); }
  std::vector<std::uint8_t> Bytes() {
    const std::uint32_t n = U32();
    if (!ok_ || n > p_.size() - at_) {
      ok_ = false;
      return {};
    }
    std::vector<std::uint8_t> out(p_.begin() + std::ptrdiff_t(at_), p_.begin() + std::ptrdiff_t(at_ + n));
    at_ += n;
    return out;
  }
  std::string Text() {
    auto b = Bytes();
    return std::string(b.begin(), b.end());
  }
  pexon::soft::SurfaceLayout Layout() {
    pexon::soft::SurfaceLayout l;
    l.pixelFormat = U32();
    l.width = I32();
    l.height = I32();
    l.planeCount = U32();
    for (auto& p : l.planes) {
      p.offset = U64();
      p.width = I32();
      p.height = I32();
      p.bytesPerElement = I32();
      p.bytesPerRow = U64();
    }
    l.allocationSize = U64();
    return l;
  }

 private:
  std::uint64_t Take(std::size_t n) {
    if (!ok_ || n > p_.size() - at_) {
      ok_ = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t(p_[at_ + i]) << (8 * i);
    at_ += n;
    return v;
  }
  std::span<const std::uint8_t> p_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace pexon::vcam_host::wire
