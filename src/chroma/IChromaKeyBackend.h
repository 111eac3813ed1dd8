#pragma once
// The GPU keyer behind ChromaKeyProcessor, and the values that pass through it.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chroma/ChromaKeyParams.h"
#include "platform/gpu/GpuTypes.h"
class IGPUDevice;
class PersonMatteReport;
namespace pexon::telemetry {
struct PersonMatteFailure;
}  // namespace pexon::telemetry

// A view of CPU pixels handed to the keyer.
struct RawImage {
  std::uint8_t* data = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t channels = 4;  // 3 (BGR) or 4 (BGRA)
  bool ownsData = false;       // the producer frees `data` with array delete after the call
};

// The requested starting size of the person matte (0 x 0 when not given) and the report the
// matte feeds.
struct PersonMatteStart {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::shared_ptr<PersonMatteReport> report;
};

struct PersonMatteMeasurement {
  std::array<std::int32_t, 2> measured{};  // width, height
  std::vector<double> runs_ms;
  double most_ms = 0.0;
  std::array<std::int32_t, 2> start{};     // width, height
  bool full = false;
};

class IChromaKeyBackend {
 public:
  virtual ~IChromaKeyBackend();

  virtual bool initialize(IGPUDevice* device) = 0;
  // Keys a CPU picture.
  virtual bool process(const RawImage& image, const ChromaKeyParams& params) = 0;
  // Keys a native camera pixel buffer without a CPU copy; `keepAlive` owns it.
  virtual bool processPixelBuffer(void* pixelBuffer, const std::shared_ptr<void>& keepAlive,
                                  const ChromaKeyParams& params) = 0;
  // Keys a picture that is already a GPU texture.
  virtual bool processTexture(const GPUTextureHandle& texture, const ChromaKeyParams& params) = 0;
  // Loads and starts the person matte; fills `failure` on false.
  virtual bool preparePersonMatte(const PersonMatteStart& start,
                                  pexon::telemetry::PersonMatteFailure& failure) = 0;
  // Nothing, with the reason "only the Windows person matte is measured", unless overridden.
  virtual std::optional<PersonMatteMeasurement> measurePersonMatte(std::string& reason);
  // The last keying failure text, "" when none.
  virtual std::string failure() const = 0;
  virtual std::uint64_t personMatteRuns() const = 0;
  virtual void advancePersonMatte() = 0;
  // The keyed picture of the last successful process call.
  virtual GPUTextureHandle getOutputHandle() const = 0;
  virtual int outputWidth() const = 0;
  virtual int outputHeight() const = 0;
};
