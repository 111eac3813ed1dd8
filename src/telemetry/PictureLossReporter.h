#pragma once
// Counts frames lost on their way to the recording or the virtual camera, per output and reason:
// a warning line at the first loss and every 60th after it, a crash-report warning at the first.
#include <cstdint>
#include <map>
#include <string>

#include "telemetry/ReporterSinks.h"

namespace pexon::telemetry {

enum class PictureLossOutput : std::int32_t { Recording = 0, VirtualCamera = 1 };

// "virtual_camera" for 1, "recording" for every other value.
const char* PictureLossOutputText(PictureLossOutput output);

struct PictureLoss {
  PictureLossOutput output = PictureLossOutput::Recording;
  std::string reason;  // "camera_busy", "wrong_size", "write_failed", ...
};

class PictureLosses {
 public:
  virtual ~PictureLosses() = default;
  virtual void Report(const PictureLoss& loss) = 0;
};

// No lock: its only caller is the frame loop.
class PictureLossReporter : public PictureLosses {
 public:
  using SentryWarning = telemetry::SentryWarning;

  PictureLossReporter(std::string gpuName, SentryDestination sentry);

  void Report(const PictureLoss& loss) override;

 private:
  std::string gpu_name;
  SentryDestination sentry;
  std::map<std::string, std::uint64_t> losses_;
};

SentryDestination EnginePictureLossSentry();

}  // namespace pexon::telemetry
