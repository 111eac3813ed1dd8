#pragma once
// A storage folder of its own for compositor tests that read resource folders, with the lines the
// "composite" logger writes.
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "composite/DocumentPages.h"
#include "presentation/SceneData.h"
#include "logging/Logging.h"
#include "support/EngineProcess.h"

namespace pexon::test {

class CompositeLogCapture : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool Has(const std::string& text) {
    for (const auto& line : Lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  size_t Count(const std::string& text) {
    size_t n = 0;
    for (const auto& line : Lines())
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override { lines_.emplace_back(msg.payload.begin(), msg.payload.end()); }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

class ResourceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    pexon::logging::InitializeLogging(pexon::logging::LogTo::Stdout);
    log = std::make_shared<CompositeLogCapture>();
    spdlog::get("composite")->sinks().push_back(log);
    setenv("PEXON_STORAGE_ROOT", dir.path().c_str(), 1);
    resources = dir.path() / "Resources";
    std::filesystem::create_directories(resources);
  }
  void TearDown() override {
    auto& sinks = spdlog::get("composite")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), log), sinks.end());
    unsetenv("PEXON_STORAGE_ROOT");
    pexon::composite::SetDocumentPageHooks({});
  }

  // Writes a picture into Resources/<hash>/<name> (straight alpha, as the shell writes them).
  std::filesystem::path WritePicture(const std::string& hash, const std::string& name, const cv::Mat& picture) {
    const auto folder = resources / hash;
    std::filesystem::create_directories(folder);
    const auto path = folder / name;
    EXPECT_TRUE(cv::imwrite(path.string(), picture)) << path;
    return path;
  }
  std::filesystem::path WriteText(const std::string& hash, const std::string& name, const std::string& text) {
    const auto folder = resources / hash;
    std::filesystem::create_directories(folder);
    const auto path = folder / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // A scene of a presentation with the given layers.
  static SceneData Scene(const std::string& presentation, const std::string& id, std::vector<SceneLayer> layers) {
    SceneData s;
    s.presentationId = presentation;
    s.id = id;
    s.templateName = "t";
    s.layers = std::move(layers);
    return s;
  }
  // An opaque picture of one colour.
  static cv::Mat Solid(int w, int h, cv::Scalar bgr) {
    return cv::Mat(h, w, CV_8UC4, cv::Scalar(bgr[0], bgr[1], bgr[2], 255));
  }

  TempDir dir;
  std::filesystem::path resources;
  std::shared_ptr<CompositeLogCapture> log;
};

}  // namespace pexon::test
