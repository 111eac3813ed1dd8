#pragma once
// The camera extension inside a test: its log lines, a bundle folder of the test's own, and the
// provider published on a host name of its own.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "PexonMacVCamProvider.h"
#include "linux_layer/UnifiedLog.h"
#include "support/EngineProcess.h"
#include "support/Wait.h"
#include "vcam/TestProvider.h"

namespace pexon::test {

inline constexpr const char* kSourceUUID = "DC9EC321-B6B3-46DA-86EC-4D58DAD2C951";
inline constexpr const char* kSinkUUID = "1AE8D575-CF0F-40AB-957A-892783D99EEF";

// Every line the extension logs while the object lives, as "<Category>: <text>".
class ExtensionLog {
 public:
  ExtensionLog() {
    pexon::vcam_ext::SetLogObserverForTesting([this](const std::string& category, pexon::vcam_ext::LogLevel,
                                                     const std::string& text) {
      std::lock_guard lock(mutex_);
      lines_.push_back(category + ": " + text);
    });
  }
  ~ExtensionLog() { pexon::vcam_ext::SetLogObserverForTesting({}); }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t Count(const std::string& line) const {
    auto lines = Lines();
    return std::size_t(std::count(lines.begin(), lines.end(), line));
  }
  // Whether the line was logged; lines written on the extension's own queues may come a little
  // after the call that caused them, so this waits for it.
  bool Has(const std::string& line) const {
    return Eventually([&] { return Count(line) > 0; }, std::chrono::seconds(10));
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A bundle folder; with a logo when one is given.
class Bundle {
 public:
  Bundle() = default;
  explicit Bundle(const cv::Mat& logo) { cv::imwrite((dir_.path() / "pexon-app-not-running.png").string(), logo); }
  std::string Path() const { return dir_.path().string(); }

 private:
  TempDir dir_;
};

// The provider with its device, published on a host of its own.
struct RunningExtension {
  explicit RunningExtension(const std::string& bundle = Bundle().Path())
      : name(UniqueHostName("macvcam")),
        provider(std::make_unique<PexonMacVCamProvider>(kSourceUUID, kSinkUUID, bundle)) {
    std::string error;
    started = provider->provider().StartService(name, &error);
  }
  PexonMacVCamDevice& device() { return provider->device(); }

  std::string name;
  std::unique_ptr<PexonMacVCamProvider> provider;
  bool started = false;
};

}  // namespace pexon::test
