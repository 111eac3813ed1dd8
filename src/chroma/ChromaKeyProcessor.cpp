/*
 * Forwards keying and person-matte calls to an optional GPU backend. The backend is absent when
 * none was given or its initialize returned false. In that case each call returns a neutral
 * result: false, an empty handle, zero sizes, or an explanatory reason. Person-matte start
 * failures are gathered in one failure record and handed to the reporter when one is set.
 */
#include "chroma/ChromaKeyProcessor.h"

#include "logging/Log.h"
#include "telemetry/PersonMatteFailureReporter.h"

namespace {
constexpr const char* kNoPipeline =
    "the GPU chroma pipeline is unavailable (initialize failed or not called)";
}

IChromaKeyBackend::~IChromaKeyBackend() = default;

// Default for backends without a person-matte measurement: always nullopt, with a fixed reason.
std::optional<PersonMatteMeasurement> IChromaKeyBackend::measurePersonMatte(std::string& reason) {
  reason = "only the Windows person matte is measured";
  return std::nullopt;
}

ChromaKeyProcessor::ChromaKeyProcessor() = default;

ChromaKeyProcessor::ChromaKeyProcessor(std::unique_ptr<IChromaKeyBackend> backend)
    : backend_(std::move(backend)) {}

ChromaKeyProcessor::~ChromaKeyProcessor() = default;

void ChromaKeyProcessor::initialize(IGPUDevice* device) {
  // A refusing backend is destroyed, so every later call takes the no-backend branch.
  if (backend_ && !backend_->initialize(device)) backend_.reset();
}

bool ChromaKeyProcessor::process(const RawImage& image, const ChromaKeyParams& params) {
  // Empty input is refused before the backend check, so it is logged even when there is no
  // backend.
  if (image.data == nullptr || image.width == 0 || image.height == 0) {
    PEXON_ERROR("chroma", "process() called with empty input");
    return false;
  }
  if (!backend_) {
    PEXON_ERROR("chroma", "process() called but backend is null (initialize failed or not called)");
    return false;
  }
  return backend_->process(image, params);
}

bool ChromaKeyProcessor::processPixelBuffer(void* pixelBuffer,
                                            const std::shared_ptr<void>& keepAlive,
                                            const ChromaKeyParams& params) {
  // Refuses without logging, unlike process and processTexture.
  if (pixelBuffer == nullptr || !backend_) return false;
  return backend_->processPixelBuffer(pixelBuffer, keepAlive, params);
}

bool ChromaKeyProcessor::processTexture(const GPUTextureHandle& texture,
                                        const ChromaKeyParams& params) {
  if (!backend_) {
    PEXON_ERROR("chroma",
                "processTexture() called but backend is null (initialize failed or not called)");
    return false;
  }
  return backend_->processTexture(texture, params);
}

std::string ChromaKeyProcessor::failure() const { return backend_ ? backend_->failure() : ""; }

bool ChromaKeyProcessor::preparePersonMatte(const PersonMatteStart& start, std::string& why) {
  // The record starts as a load failure with runtime "none". The backend receives it by reference
  // and can fill it when it fails.
  pexon::telemetry::PersonMatteFailure failure;
  failure.reason = pexon::telemetry::PersonMatteFailureReason::LoadFailed;
  failure.runtime = "none";
  if (!backend_) {
    failure.reason = pexon::telemetry::PersonMatteFailureReason::NoKeyer;
    failure.why = kNoPipeline;
  } else if (backend_->preparePersonMatte(start, failure)) {
    return true;
  }
  // Both failure paths copy the record's why to the caller, and report the record when a reporter
  // is set.
  why = failure.why;
  if (matteFailures_ != nullptr) matteFailures_->Report(failure);
  return false;
}

std::optional<PersonMatteMeasurement> ChromaKeyProcessor::measurePersonMatte(std::string& reason) {
  if (!backend_) {
    reason = kNoPipeline;
    return std::nullopt;
  }
  return backend_->measurePersonMatte(reason);
}

std::uint64_t ChromaKeyProcessor::personMatteRuns() const {
  return backend_ ? backend_->personMatteRuns() : 0;
}

void ChromaKeyProcessor::advancePersonMatte() {
  if (backend_) backend_->advancePersonMatte();
}

GPUTextureHandle ChromaKeyProcessor::getOutputHandle() const {
  return backend_ ? backend_->getOutputHandle() : GPUTextureHandle{};
}

int ChromaKeyProcessor::outputWidth() const { return backend_ ? backend_->outputWidth() : 0; }

int ChromaKeyProcessor::outputHeight() const { return backend_ ? backend_->outputHeight() : 0; }
