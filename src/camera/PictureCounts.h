#pragma once
// Camera picture accounting: what arrived, what reached the frame loop, and why pictures were
// lost; and the gap counter that turns timestamp gaps into missing pictures.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pexon::camera {

// Why a camera picture was lost.
enum class PictureLoss : std::uint8_t {
  ShortSample = 0,
  WrongSize = 1,
  DecodeFailed = 2,
  GpuDecoderProbe = 3,
  NoDecoder = 4,
  WrapFailed = 5,
  OsLate = 6,
  OsOutOfBuffers = 7,
  OsDiscontinuity = 8,
  OsUnknown = 9,
  Replaced = 10,
  Closed = 11,
};

inline constexpr std::size_t kPictureLossKinds = 12;

// "short_sample" ... "closed"; "unknown" above 11.
std::string_view PictureLossName(PictureLoss loss);

// Pictures the operating system dropped before delivery (kinds 6 to 9).
bool IsOsDrop(PictureLoss loss);

struct PictureCounts {
  std::uint64_t arrived = 0;     // pictures that reached the engine
  std::uint64_t published = 0;   // made available to the frame loop
  std::uint64_t taken = 0;       // taken by the frame loop
  std::uint64_t waiting = 0;     // waiting to be taken now (a level, not a count)
  std::uint64_t camera_gap = 0;  // missing according to timestamp gaps
  std::array<std::uint64_t, kPictureLossKinds> lost{};  // one counter per PictureLoss

  std::uint64_t& Loss(PictureLoss loss) { return lost[static_cast<std::size_t>(loss)]; }
  std::uint64_t Loss(PictureLoss loss) const { return lost[static_cast<std::size_t>(loss)]; }

  // Sum of all loss counters.
  std::uint64_t Lost() const;
  // Sum of the four operating-system kinds.
  std::uint64_t OsDropped() const;

  // The counts gained since an earlier reading: each counter is this minus earlier, floored at
  // 0, except waiting, which is this reading's level. When decode_failed went down, the
  // gpu_decoder_probe gain is reduced by that decrease (floored at 0).
  PictureCounts Since(const PictureCounts& earlier) const;

  // {"sent", "arrived", "published", "taken", "waiting", "lost", "lost_by", "camera_gap"}.
  nlohmann::json ToJson() const;

  friend bool operator==(const PictureCounts&, const PictureCounts&) = default;
};

// Counts the pictures missing before each one from its timestamp and the expected period. Not
// locked: its owner calls it under its own lock.
class CameraGapCounter {
 public:
  // Expected frame period in microseconds; 0 or less disables counting.
  void SetPeriod(std::int64_t periodUs) { period_ = periodUs; }
  std::int64_t Period() const { return period_; }

  // Forgets the previous timestamp (a new capture session starts).
  void Reset() {
    hasPrevious_ = false;
    previous_ = 0;
  }

  // Returns the number of pictures missing before the picture with this timestamp.
  std::uint64_t Observe(std::optional<std::int64_t> timestampUs);

 private:
  std::int64_t period_ = 0;
  bool hasPrevious_ = false;
  std::int64_t previous_ = 0;
};

}  // namespace pexon::camera
