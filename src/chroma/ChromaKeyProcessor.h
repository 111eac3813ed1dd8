#pragma once
// The engine-side front of the GPU keyer. Without a backend (no GPU keyer, or it failed to
// initialise) every call is a logged, harmless refusal. Used from the frame thread and from
// command threads; the backend serialises its own GPU state.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "chroma/IChromaKeyBackend.h"

namespace pexon::telemetry {
class PersonMatteFailures;
}  // namespace pexon::telemetry

class ChromaKeyProcessor {
 public:
  ChromaKeyProcessor();
  explicit ChromaKeyProcessor(std::unique_ptr<IChromaKeyBackend> backend);
  ~ChromaKeyProcessor();
  ChromaKeyProcessor(const ChromaKeyProcessor&) = delete;
  ChromaKeyProcessor& operator=(const ChromaKeyProcessor&) = delete;

  // Initialises the backend; a backend that refuses is destroyed for the rest of the run.
  void initialize(IGPUDevice* device);
  bool hasBackend() const { return backend_ != nullptr; }

  // Where person-matte start failures go; may be null. Set once at start-up.
  void setMatteFailures(pexon::telemetry::PersonMatteFailures* failures) {
    matteFailures_ = failures;
  }

  bool process(const RawImage& image, const ChromaKeyParams& params);
  bool processPixelBuffer(void* pixelBuffer, const std::shared_ptr<void>& keepAlive,
                          const ChromaKeyParams& params);
  bool processTexture(const GPUTextureHandle& texture, const ChromaKeyParams& params);
  std::string failure() const;

  // False with `why` set when the person matte cannot run; the failure goes to the reporter.
  bool preparePersonMatte(const PersonMatteStart& start, std::string& why);
  std::optional<PersonMatteMeasurement> measurePersonMatte(std::string& reason);
  std::uint64_t personMatteRuns() const;
  void advancePersonMatte();

  GPUTextureHandle getOutputHandle() const;
  int outputWidth() const;
  int outputHeight() const;

 private:
  std::unique_ptr<IChromaKeyBackend> backend_;
  pexon::telemetry::PersonMatteFailures* matteFailures_ = nullptr;
};
