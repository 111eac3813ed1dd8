/*
 * Counts picture losses per output and reason in a map that only grows, and logs a warning on the
 * 1st, 61st, 121st and later losses of each pair. It also sends one crash-report warning on the
 * first loss of each pair. The engine's crash-report destination routes picture_lost warnings to
 * the frame category, with output and reason copied into the breadcrumb.
 */
#include "telemetry/PictureLossReporter.h"

#include "logging/Log.h"

namespace pexon::telemetry {
namespace {
constexpr const char* kReport = "picture_lost";
constexpr std::uint64_t kLogEvery = 60;
}  // namespace

const char* PictureLossOutputText(PictureLossOutput output) {
  return output == PictureLossOutput::VirtualCamera ? "virtual_camera" : "recording";
}

PictureLossReporter::PictureLossReporter(std::string gpuName, SentryDestination sentryDestination)
    : gpu_name(std::move(gpuName)), sentry(std::move(sentryDestination)) {}

void PictureLossReporter::Report(const PictureLoss& loss) {
  const char* output = PictureLossOutputText(loss.output);
  const std::string key = std::string(output) + " " + loss.reason;
  // operator[] creates the entry at zero on a pair's first loss, so before is 0 then and count
  // becomes 1; the log line shows the count after this loss.
  std::uint64_t& count = losses_[key];
  const std::uint64_t before = count++;
  if (before % kLogEvery == 0) {
    PEXON_WARN("frame", "picture_lost: {} {} {} lost so far", output, loss.reason, count);
  }
  // Sent only when this call made the count 1, and skipped when the destination is an empty
  // function.
  if (count != 1 || !sentry) return;
  SentryWarning warning;
  warning.message = std::string(kReport) + ": " + key;
  warning.fields = {{"output", output}, {"reason", loss.reason}, {"gpu_name", gpu_name}};
  warning.extras = {{kReport, {{"output", output}, {"reason", loss.reason}, {"gpu_name", gpu_name}}}};
  sentry(warning);
}

SentryDestination EnginePictureLossSentry() {
  return [](const SentryWarning& warning) {
    static constexpr const char* kCrumb[] = {"output", "reason"};
    static constexpr detail::SentryRoute kRoute{kReport, "frame", kCrumb, std::size(kCrumb), "frame.picture_lost",
                                                "frame"};
    detail::SendToSentry(kRoute, warning);
  };
}

}  // namespace pexon::telemetry
