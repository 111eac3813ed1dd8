// What both sides of the camera host share: the socket name, custom-property names, format
// descriptions on the wire and the host clock.
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "platform/vcam_host/VCamHost.h"
#include "platform/vcam_host/Wire.h"

namespace pexon::vcam_host {

// An empty PEXON_VCAM_HOST value counts as unset. Otherwise the name is per user: an effective uid
// of 1000 gives "pexon.vcam-host.1000".
std::string HostName() {
  const char* configured = std::getenv("PEXON_VCAM_HOST");
  if (configured != nullptr && configured[0] != '\0') return configured;
  return "pexon.vcam-host." + std::to_string(::geteuid());
}

// Accepts exactly 18 characters. The selector and scope are read as four bytes each, first
// character most significant, and the element as four decimal digits. For example, "…_0012" gives
// element 12.
std::optional<PropertyAddress> ParseCustomPropertyName(const std::string& name) {
  // 4cc_ssss_cccc_eeee
  if (name.size() != 18 || name.compare(0, 4, "4cc_") != 0 || name[8] != '_' || name[13] != '_') return std::nullopt;
  auto code = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | std::uint8_t(name[at + i]);
    return v;
  };
  std::uint32_t element = 0;
  for (std::size_t i = 14; i < 18; ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
    element = element * 10 + std::uint32_t(name[i] - '0');
  }
  return PropertyAddress{code(4), code(9), element};
}

// The inverse of ParseCustomPropertyName. The element is kept modulo 10000 and padded to four
// digits, so element 12345 is written as "2345" and reads back as 2345.
std::string CustomPropertyName(const PropertyAddress& address) {
  auto text = [](std::uint32_t v) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) s[std::size_t(i)] = char((v >> (24 - 8 * i)) & 0xFF);
    return s;
  };
  char element[8];
  std::snprintf(element, sizeof element, "%04u", address.element % 10000);
  return "4cc_" + text(address.selector) + "_" + text(address.scope) + "_" + element;
}

// Reuses the wire writer for its encoding and then strips the header. A Writer failure yields an
// empty vector.
std::vector<std::uint8_t> EncodeFormat(const FormatDescription& format) {
  wire::Writer w(0, 0);
  w.U32(format.mediaSubtype).I32(format.width).I32(format.height).U32(std::uint32_t(format.extensions.size()));
  for (const auto& [key, value] : format.extensions) w.Text(key).Text(value);
  auto bytes = w.Finish();
  if (bytes.empty()) return {};
  return std::vector<std::uint8_t>(bytes.begin() + wire::kHeaderSize, bytes.end());
}

// Rejects truncated input and input with trailing bytes. A key that appears twice keeps its last
// value.
std::optional<FormatDescription> DecodeFormat(std::span<const std::uint8_t> bytes) {
  wire::Reader r(bytes);
  FormatDescription f;
  f.mediaSubtype = r.U32();
  f.width = r.I32();
  f.height = r.I32();
  const std::uint32_t count = r.U32();
  for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
    std::string key = r.Text();
    f.extensions[key] = r.Text();
  }
  if (!r.ok() || !r.AtEnd()) return std::nullopt;
  return f;
}

// Reads the monotonic clock in nanoseconds. This is the same clock the V4L2 samples' `timeUs`
// uses.
std::uint64_t HostTimeNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1'000'000'000ull + std::uint64_t(ts.tv_nsec);
}

SourceSample::~SourceSample() { Release(); }

// The closure is taken out before it is called, so it runs at most once, even when Release is
// called explicitly and again by the destructor.
void SourceSample::Release() {
  if (release_) std::exchange(release_, nullptr)();
  pixelBuffer.reset();
}

}  // namespace pexon::vcam_host
