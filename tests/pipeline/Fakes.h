/*
 * Test doubles that record every call and can be made to fail, for the camera canvas, the chroma
 * key backend and the camera keying failure sink. Public flags and a shared Mode pick each call's
 * outcome. The recorded vectors and counters show what was called, in what order and with which
 * arguments.
 */
#pragma once
// Stand-ins for the GPU canvas, the GPU keyer and the keying failure reporter.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "chroma/ChromaKeyProcessor.h"
#include "pipeline/ICameraCanvas.h"
#include "telemetry/CameraKeyingFailureReporter.h"
#include "telemetry/PersonMatteFailureReporter.h"

class FakeCanvas : public pexon::frame::ICameraCanvas {
 public:
  // The checks run in a fixed order: a generic exception wins over a GPU stall, which wins over a
  // plain refusal, so when several flags are set the earliest one applies. Only an accepted frame
  // is recorded.
  bool Upload(const CameraFrame& frame, std::string& reason) override {
    if (uploadThrows) throw std::runtime_error("upload threw");
    if (stall) throw pexon::gpu::GpuStalled("the GPU did not finish the upload within 250 ms");
    if (!uploadOk) {
      reason = "upload refused";
      return false;
    }
    uploaded.push_back(frame);
    return true;
  }
  bool Draw(const pexon::frame::CameraCanvasGeometry& geometry, std::string& reason) override {
    if (!drawOk) {
      reason = "draw refused";
      return false;
    }
    draws.push_back(geometry);
    return true;
  }
  // There is no handle until a draw has succeeded. The handle points at the texture field and
  // takes its width and height from the last recorded geometry's output.
  GPUTextureHandle Output() const override {
    if (emptyOutput || draws.empty()) return {};
    return {const_cast<int*>(&texture), draws.back().output.width, draws.back().output.height, 1};
  }
  std::string Name() const override { return "fake"; }

  bool uploadOk = true;
  bool uploadThrows = false;
  bool stall = false;
  bool drawOk = true;
  bool emptyOutput = false;
  int texture = 0;
  std::vector<CameraFrame> uploaded;
  std::vector<pexon::frame::CameraCanvasGeometry> draws;
};

// Held behind a shared_ptr so the counts stay readable after the keyer itself has been handed
// over.
struct KeyerLog {
  int calls = 0;
  int pixelBufferCalls = 0;
  std::vector<ChromaKeyParams> params;
  std::vector<std::uint32_t> channels;
};

class FakeKeyer : public IChromaKeyBackend {
 public:
  // The mode is read through a shared_ptr on every key, so changing the shared value switches the
  // outcome of the next key.
  enum class Mode { Keys, Fails, Throws, Stalls };
  FakeKeyer(std::shared_ptr<KeyerLog> log, std::shared_ptr<Mode> mode)
      : log_(std::move(log)), mode_(std::move(mode)) {}

  bool initialize(IGPUDevice*) override { return true; }
  bool process(const RawImage& image, const ChromaKeyParams& params) override {
    log_->channels.push_back(image.channels);
    return Key(params);
  }
  // This path is counted but never keyed: it returns false without touching calls or params, so
  // every logged key came through process or processTexture.
  bool processPixelBuffer(void*, const std::shared_ptr<void>&, const ChromaKeyParams&) override {
    log_->pixelBufferCalls += 1;
    return false;  // like a keyer that takes no native buffers of this kind
  }
  bool processTexture(const GPUTextureHandle&, const ChromaKeyParams& params) override { return Key(params); }
  bool preparePersonMatte(const PersonMatteStart&, pexon::telemetry::PersonMatteFailure&) override { return false; }
  // Only Fails gives failure text. A key that throws or stalls leaves the text empty.
  std::string failure() const override { return *mode_ == Mode::Fails ? "kernel failed" : ""; }
  std::uint64_t personMatteRuns() const override { return 0; }
  void advancePersonMatte() override {}
  GPUTextureHandle getOutputHandle() const override { return {const_cast<int*>(&output_), 8, 8, 1}; }
  int outputWidth() const override { return 8; }
  int outputHeight() const override { return 8; }
  const void* OutputTexture() const { return &output_; }

 private:
  // Each key is logged before the mode decides the outcome, so keys that throw or stall are still
  // counted.
  bool Key(const ChromaKeyParams& params) {
    log_->calls += 1;
    log_->params.push_back(params);
    switch (*mode_) {
      case Mode::Keys: return true;
      case Mode::Fails: return false;
      case Mode::Throws: throw std::runtime_error("the keyer threw");
      case Mode::Stalls: throw pexon::gpu::GpuStalled("the GPU did not finish the keying within 250 ms");
    }
    return false;
  }
  std::shared_ptr<KeyerLog> log_;
  std::shared_ptr<Mode> mode_;
  int output_ = 0;
};

class RecordingKeyingFailures : public pexon::telemetry::CameraKeyingFailures {
 public:
  // events keeps all three kinds of notification in arrival order, while failures holds details of
  // Failed calls only.
  void Failed(const pexon::telemetry::CameraKeyingFailure& failure) override {
    failures.push_back(failure);
    events.push_back("failed");
  }
  void KeyedAgain() override { events.push_back("keyed_again"); }
  void NotAsked() override { events.push_back("not_asked"); }
  std::vector<pexon::telemetry::CameraKeyingFailure> failures;
  std::vector<std::string> events;
};
