#pragma once
// A screen or window capture source for tests: its answers are fields the test sets, and it
// counts what is done to it. Picture memory and sound keep the interface's own answers unless a
// test sets them. The counters, state and answers read by engine threads are atomics; the
// picture, its size and the viewport are set while no engine thread asks for them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include <opencv2/core/mat.hpp>

#include "device/CaptureSource.h"

namespace pexon::test {

class FakeCaptureSource : public ICaptureSource {
 public:
  // What initializeMonitor and initializeWindow answer; a success moves the state to 1.
  std::atomic<bool> initializes{true};
  std::atomic<int> stateValue{static_cast<int>(CaptureState::kCapturing)};
  std::atomic<bool> alive{true};
  std::atomic<std::uint64_t> seq{0};
  std::atomic<CaptureTargetKind> kind{CaptureTargetKind::kMonitor};
  // -1: the interface's own answer.
  std::atomic<int> memory{-1};
  cv::Mat frame;  // what getLatestFrame returns
  int width = 0;  // the canvas and capture size
  int height = 0;
  ContentViewport viewport;
  // Runs first in startCapture, pauseCapture and shutdown with the call's name, e.g. to probe a
  // lock the caller might hold.
  std::function<void(const std::string& call)> onCall;

  std::atomic<int> starts{0};
  std::atomic<int> pauses{0};
  std::atomic<int> shutdowns{0};
  std::atomic<int> refreshes{0};
  mutable std::atomic<int> frameTakes{0};
  std::string window;  // the handle of the last initializeWindow

  // The picture and, with it, the canvas and capture size.
  void SetFrame(cv::Mat picture) {
    frame = std::move(picture);
    width = frame.cols;
    height = frame.rows;
  }

  bool initializeMonitor(IGPUDevice*, int, int, int) override { return Initialize(CaptureTargetKind::kMonitor); }
  bool initializeWindow(IGPUDevice*, const std::string& handle, int, int) override {
    window = handle;
    return Initialize(CaptureTargetKind::kWindow);
  }
  void startCapture() override {
    Call("startCapture");
    ++starts;
    stateValue = static_cast<int>(CaptureState::kCapturing);
  }
  void pauseCapture() override {
    Call("pauseCapture");
    ++pauses;
    stateValue = static_cast<int>(CaptureState::kPaused);
  }
  void shutdown() override {
    Call("shutdown");
    ++shutdowns;
    stateValue = static_cast<int>(CaptureState::kUninitialized);
  }
  int state() const override { return stateValue; }
  int refreshState() override {
    ++refreshes;
    return stateValue;
  }
  int pictureMemory() const override {
    const int m = memory;
    return m >= 0 ? m : ICaptureSource::pictureMemory();
  }
  cv::Mat getLatestFrame() const override {
    ++frameTakes;
    return frame;
  }
  bool hasNewFrame() const override { return false; }
  bool isTargetAlive() const override { return alive; }
  std::uint64_t frameSeq() const override { return seq; }
  int canvasWidth() const override { return width; }
  int canvasHeight() const override { return height; }
  CaptureTargetKind targetKind() const override { return kind; }
  int captureWidth() const override { return width; }
  int captureHeight() const override { return height; }
  ContentViewport contentViewport() const override { return viewport; }

 private:
  bool Initialize(CaptureTargetKind k) {
    kind = k;
    if (!initializes) return false;
    stateValue = static_cast<int>(CaptureState::kPaused);
    return true;
  }
  void Call(const std::string& name) {
    if (onCall) onCall(name);
  }
};

}  // namespace pexon::test
