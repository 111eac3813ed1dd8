#pragma once
// A storage folder of its own for compositor tests that read resource folders, with the lines the
// "composite" logger writes.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "composite/DocumentPages.h"
#include "presentation/SceneData.h"
#include "support/EngineProcess.h"
#include "support/LogCapture.h"

namespace pexon::test {

class ResourceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    log.emplace("composite");
    setenv("PEXON_STORAGE_ROOT", dir.path().c_str(), 1);
    resources = dir.path() / "Resources";
    std::filesystem::create_directories(resources);
  }
  void TearDown() override {
    log.reset();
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
  std::optional<LogCapture> log;  // the "composite" logger
};

}  // namespace pexon::test
