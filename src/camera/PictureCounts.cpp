/*
 * Implements the picture accounting. Loss kinds map to fixed names through one table indexed by
 * the enum value. PictureCounts turns two readings into the counts gained between them, and into a
 * JSON report. CameraGapCounter turns successive timestamps into a count of missing pictures. It
 * keeps the last timestamp between calls, so each Observe depends on the one before it.
 */
#include "camera/PictureCounts.h"

#include <nlohmann/json.hpp>

namespace pexon::camera {

namespace {
// Ordered exactly as the PictureLoss values 0 to 11. ToJson also takes the "lost_by" keys from
// here, so reordering the table renames counters in the report.
constexpr std::string_view kLossNames[kPictureLossKinds] = {
    "short_sample", "wrong_size", "decode_failed", "gpu_decoder_probe",
    "no_decoder",   "wrap_failed", "os_late",      "os_out_of_buffers",
    "os_discontinuity", "os_unknown", "replaced",  "closed"};

// Floored at 0, so a counter that went back (3 after 5) counts as no gain instead of wrapping.
std::uint64_t Gain(std::uint64_t now, std::uint64_t earlier) {
  return now > earlier ? now - earlier : 0;
}
}  // namespace

std::string_view PictureLossName(PictureLoss loss) {
  const auto index = static_cast<std::size_t>(loss);
  return index < kPictureLossKinds ? kLossNames[index] : std::string_view("unknown");
}

bool IsOsDrop(PictureLoss loss) {
  const auto value = static_cast<int>(loss);
  // Values 6 to 9 are OsLate, OsOutOfBuffers, OsDiscontinuity and OsUnknown.
  return value >= 6 && value <= 9;
}

std::uint64_t PictureCounts::Lost() const {
  std::uint64_t sum = 0;
  for (auto n : lost) sum += n;
  return sum;
}

std::uint64_t PictureCounts::OsDropped() const {
  return Loss(PictureLoss::OsLate) + Loss(PictureLoss::OsOutOfBuffers) +
         Loss(PictureLoss::OsDiscontinuity) + Loss(PictureLoss::OsUnknown);
}

PictureCounts PictureCounts::Since(const PictureCounts& earlier) const {
  PictureCounts gained;
  gained.arrived = Gain(arrived, earlier.arrived);
  gained.published = Gain(published, earlier.published);
  gained.taken = Gain(taken, earlier.taken);
  gained.waiting = waiting;
  gained.camera_gap = Gain(camera_gap, earlier.camera_gap);
  for (std::size_t i = 0; i < kPictureLossKinds; ++i) gained.lost[i] = Gain(lost[i], earlier.lost[i]);
  const std::uint64_t decodeNow = Loss(PictureLoss::DecodeFailed);
  const std::uint64_t decodeBefore = earlier.Loss(PictureLoss::DecodeFailed);
  // Example: decode_failed fell from 5 to 3, a decrease of 2. A gpu_decoder_probe gain of 7 is
  // then reported as 5, and a gain of 1 as 0.
  if (decodeBefore > decodeNow) {
    const std::uint64_t decrease = decodeBefore - decodeNow;
    auto& probe = gained.Loss(PictureLoss::GpuDecoderProbe);
    probe = probe > decrease ? probe - decrease : 0;
  }
  return gained;
}

nlohmann::json PictureCounts::ToJson() const {
  nlohmann::json lostBy = nlohmann::json::object();
  for (std::size_t i = 0; i < kPictureLossKinds; ++i) lostBy[std::string(kLossNames[i])] = lost[i];
  // "sent" adds the operating-system drops to what arrived.
  return {{"sent", arrived + OsDropped()},
          {"arrived", arrived},
          {"published", published},
          {"taken", taken},
          {"waiting", waiting},
          {"lost", Lost()},
          {"lost_by", std::move(lostBy)},
          {"camera_gap", camera_gap}};
}

std::uint64_t CameraGapCounter::Observe(std::optional<std::int64_t> timestampUs) {
  if (!hasPrevious_ || !timestampUs) {
    // Nothing to measure against: remember this picture's timestamp, if it has one.
    hasPrevious_ = timestampUs.has_value();
    previous_ = timestampUs.value_or(0);
    return 0;
  }
  const std::int64_t previous = previous_;
  const std::int64_t now = *timestampUs;
  // A timestamp that does not move forward discards the stored one, so the next picture measures
  // nothing.
  if (now <= previous) {
    hasPrevious_ = false;
    previous_ = 0;
    return 0;
  }
  previous_ = now;
  const std::int64_t gap = now - previous;
  // Only gaps beyond 1.5 periods count, rounded to whole periods. With period 100: a gap of 150
  // gives 0, 151 gives (151 + 50) / 100 - 1 = 1, and 300 gives 2.
  if (period_ > 0 && 2 * gap > 3 * period_) {
    return static_cast<std::uint64_t>((gap + period_ / 2) / period_ - 1);
  }
  return 0;
}

}  // namespace pexon::camera
