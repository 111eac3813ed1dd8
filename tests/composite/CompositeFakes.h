#pragma once
// Fakes shared by the layer-source and frame-composition tests: a GPU compositor that counts its
// textures, one that records what a real compositor was given, and a scriptable capture source.
#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "device/CaptureSource.h"
#include "support/FakeCaptureSource.h"
#include "composite/gpu/IGPUCompositor.h"

namespace pexon::test {

// A compositor without pixels: textures are numbered tokens; it counts uploads and checks that
// every texture it made is released exactly once and borrowed ones never reach it.
class FakeCompositor : public IGPUCompositor {
 public:
  bool initialize(int32_t w, int32_t h) override {
    width = w, height = h;
    return true;
  }
  bool isInitialized() const override { return true; }
  GPUTextureHandle uploadTexture(const cv::Mat& image) override {
    ++uploads;
    if (failUploads || image.empty()) return {};
    return Make(image.cols, image.rows);
  }
  void releaseTexture(GPUTextureHandle& h) override {
    if (h.borrowed == 0 && h.native) {
      if (!live.erase(h.native)) ++badReleases;
      ++releases;
    }
    h = {};
  }
  GPUTextureHandle wrapCaptureTexture(const ICaptureSource* source) override {
    ++wraps;
    if (!captureTexture.native) return {};
    return captureTexture;
  }
  GPUTextureHandle createTextureFromHWFrame(const pexon::video::HWFrameHandle& frame) override {
    ++hwFrames;
    if (failHwFrames) return {};
    return Make(frame.width, frame.height);
  }
  bool composite(const std::vector<GPULayerInput>& layers, const std::vector<GPULayerInput>* outgoing, float blend,
                 cv::Mat& output, bool readback) override {
    ++composites;
    lastTargets.push_back(&output);
    lastLayers = layers;
    lastOutgoing = outgoing ? *outgoing : std::vector<GPULayerInput>{};
    for (const auto& in : layers) lastTextures.push_back(in.texture ? *in.texture : GPUTextureHandle{});
    if (throwText) throw std::runtime_error(throwText);
    if (drawSync) output = cv::Mat(syncHeight, syncWidth, CV_8UC4, cv::Scalar(1, 2, 3, 255));
    if (emptyOutput) output.release();
    return compositeResult;
  }
  bool asyncCpuReadback() const override { return async; }
  bool setNextReadbackMeta(const GPUReadbackMeta&) override { return true; }
  std::optional<GPUCompletedReadback> takeCompletedReadback(bool) override { return std::nullopt; }
  bool waitForReadback(std::chrono::steady_clock::time_point) override { return false; }
  void* lastResultNativeTexture(int32_t& w, int32_t& h) const override {
    w = width, h = height;
    return const_cast<int*>(&resultToken);
  }

  GPUTextureHandle Make(int w, int h) {
    GPUTextureHandle t;
    t.native = reinterpret_cast<void*>(++nextToken);
    t.width = w, t.height = h;
    live.insert(t.native);
    return t;
  }

  int32_t width = 0, height = 0;
  bool failUploads = false, failHwFrames = false;
  bool compositeResult = true, async = true, drawSync = false, emptyOutput = false;
  int syncWidth = 0, syncHeight = 0;
  const char* throwText = nullptr;
  GPUTextureHandle captureTexture;  // what wrapCaptureTexture hands out (borrowed)
  int uploads = 0, releases = 0, badReleases = 0, wraps = 0, hwFrames = 0, composites = 0;
  std::vector<GPULayerInput> lastLayers, lastOutgoing;
  std::vector<GPUTextureHandle> lastTextures;
  std::vector<const cv::Mat*> lastTargets;  // the output picture of every composite
  std::set<void*> live;
  uintptr_t nextToken = 0x1000;
  int resultToken = 0;
};

// A capture source that hands its pictures over on the CPU.
struct ScriptedCapture : FakeCaptureSource {
  ScriptedCapture() { memory = static_cast<int>(CapturePictureMemory::kCpuPictures); }
};

// Forwards to the engine's real compositor and remembers each uploaded picture and the inputs
// of the last frame, so the frame can be drawn again on the CPU.
class RecordingCompositor : public IGPUCompositor {
 public:
  explicit RecordingCompositor(std::unique_ptr<IGPUCompositor> real) : real_(std::move(real)) {}
  bool initialize(int32_t w, int32_t h) override { return real_->initialize(w, h); }
  bool isInitialized() const override { return real_->isInitialized(); }
  GPUTextureHandle uploadTexture(const cv::Mat& image) override {
    GPUTextureHandle h = real_->uploadTexture(image);
    if (h.native) pictures[h.native] = image.clone();
    return h;
  }
  void releaseTexture(GPUTextureHandle& h) override { real_->releaseTexture(h); }
  GPUTextureHandle wrapCaptureTexture(const ICaptureSource* s) override { return real_->wrapCaptureTexture(s); }
  GPUTextureHandle createTextureFromHWFrame(const pexon::video::HWFrameHandle& f) override {
    return real_->createTextureFromHWFrame(f);
  }
  bool composite(const std::vector<GPULayerInput>& layers, const std::vector<GPULayerInput>* outgoing, float blend,
                 cv::Mat& output, bool readback) override {
    // The frame's own textures are released after the frame: keep copies the inputs point at.
    lastHandles.clear();
    lastLayers = layers;
    lastOutgoing = outgoing ? *outgoing : std::vector<GPULayerInput>{};
    lastBlend = blend;
    for (auto* list : {&lastLayers, &lastOutgoing}) {
      for (auto& in : *list) {
        lastHandles.push_back(in.texture ? *in.texture : GPUTextureHandle{});
        in.texture = &lastHandles.back();
      }
    }
    return real_->composite(layers, outgoing, blend, output, readback);
  }
  bool asyncCpuReadback() const override { return real_->asyncCpuReadback(); }
  bool setNextReadbackMeta(const GPUReadbackMeta& m) override { return real_->setNextReadbackMeta(m); }
  std::optional<GPUCompletedReadback> takeCompletedReadback(bool wait) override {
    return real_->takeCompletedReadback(wait);
  }
  bool waitForReadback(std::chrono::steady_clock::time_point d) override { return real_->waitForReadback(d); }
  void* lastResultNativeTexture(int32_t& w, int32_t& h) const override { return real_->lastResultNativeTexture(w, h); }

  std::map<void*, cv::Mat> pictures;
  std::vector<GPULayerInput> lastLayers, lastOutgoing;  // of the last frame
  float lastBlend = 0.f;
  std::deque<GPUTextureHandle> lastHandles;

 private:
  std::unique_ptr<IGPUCompositor> real_;
};

}  // namespace pexon::test
