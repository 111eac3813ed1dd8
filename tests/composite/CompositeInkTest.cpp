// The ink layer in composed frames on the soft GPU: the last input, rebuilt only when the ink
// changed, dropped by a cleared cache; where document pages lie for contain, cover and fill; and
// the kept ink of a whiteboard page in the composed picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>

#include <opencv2/core.hpp>

#include "composite/CompositeEngine.h"
#include "CompositeFakes.h"
#include "composite/ResourceFixture.h"
#include "ink/InkArchive.h"
#include "main/factories/EngineGpu.h"
#include "main/factories/MetalEngineGpu.h"
#include "platform/gpu/soft/SoftGpu.h"

using pexon::test::HasLineContaining;
using pexon::test::RecordingCompositor;
namespace ink = pexon::ink;
namespace fs = std::filesystem;

namespace {

constexpr int kW = 160, kH = 120;

// Counts the sizes of the pictures uploaded (texture pools may hand out one texture again).
class CountingCompositor : public RecordingCompositor {
 public:
  using RecordingCompositor::RecordingCompositor;
  GPUTextureHandle uploadTexture(const cv::Mat& image) override {
    uploads.push_back(image.size());
    return RecordingCompositor::uploadTexture(image);
  }
  std::vector<cv::Size> uploads;
};

class CompositeInk : public pexon::test::ResourceFixture {
 protected:
  void SetUp() override {
    ResourceFixture::SetUp();
    pexon::soft::hooks::Reset();
    // The engine keeps its ink in this test's resources folder.
    engine.emplace(CompositeEngine::ImageLoader());
    engineGpu = pexon::gpu::OpenEngineGpu();
    auto recording = std::make_unique<CountingCompositor>(engineGpu->MakeCompositor());
    gpu = recording.get();
    engine->initialize(kW, kH, engineGpu->Device(), std::move(recording));
  }
  void TearDown() override {
    engine.reset();
    ResourceFixture::TearDown();
  }

  static SceneLayer Document(const std::string& hash, const std::string& fileType, cv::Rect r, int fit) {
    SceneLayer l;
    l.layerId = "doc";
    l.resourceHash = hash;
    l.resourceExt = "png";
    l.fileType = fileType;
    l.isMultipage = true;
    l.currentPage = 1;
    l.pageCount = 1;
    l.x = r.x, l.y = r.y, l.width = r.width, l.height = r.height, l.zIndex = 1, l.fit = fit;
    return l;
  }

  void Show(const SceneLayer& layer, const std::string& scene = "s1") {
    ASSERT_EQ(engine->updateAssets(Scene("p1", scene, {layer}), {}), 0u);
  }

  // One composed frame read back from the soft GPU, in R, G, B, A order.
  cv::Mat Compose(const cv::Mat& camera = cv::Mat()) {
    engine->setReadbackRequested(true);
    const auto result = engine->composite(camera, nullptr, true);
    EXPECT_EQ(result.kind, CompositeEngine::CompositeResult::ReadbackPending);
    auto frame = gpu->takeCompletedReadback(true);
    EXPECT_TRUE(frame.has_value());
    return frame ? frame->pixels.clone() : cv::Mat();
  }

  void Draw(const std::string& id, ink::Point from, ink::Point to, const std::string& scene = "s1") {
    ink::InkBoard& board = engine->inkBoard();
    board.Post(ink::Begin{ink::Tool::pen, id, {255, 0, 0}, 0.03f, ink::SceneKey("p1", scene), from});
    board.Post(ink::Extend{id, {to}, false, false});
    board.Post(ink::End{id, "", false});
    EXPECT_TRUE(engine->updateInk());
  }

  // How many pictures of the ink layer's size the compositor was given to upload.
  size_t InkUploads(cv::Size size) const {
    return size_t(std::count(gpu->uploads.begin(), gpu->uploads.end(), size));
  }

  std::optional<CompositeEngine> engine;
  std::unique_ptr<pexon::gpu::EngineGpu> engineGpu;
  CountingCompositor* gpu = nullptr;
};

// Opaque red in the composed picture (R, G, B, A order).
bool Red(const cv::Mat& picture, int x, int y) {
  const cv::Vec4b p = picture.at<cv::Vec4b>(y, x);
  return p[0] > 200 && p[1] < 60 && p[2] < 60;
}

}  // namespace

TEST_F(CompositeInk, TheInkIsTheLastInputAndIsRebuiltOnlyWhenItChanges) {
  WritePicture("bg", "page-01.png", Solid(80, 60, {255, 255, 255}));
  Show(Document("bg", "image", {0, 0, kW, kH}, 2));
  const uint64_t changes = engine->changeCounter();
  Draw("a", {0.2f, 0.5f}, {0.8f, 0.5f});
  EXPECT_GT(engine->changeCounter(), changes);
  EXPECT_FALSE(engine->updateInk()) << "nothing new";

  cv::Mat picture = Compose();
  const ink::InkLayer& layer = engine->inkBoard().layer();
  ASSERT_FALSE(layer.pixels.empty());
  ASSERT_GE(gpu->lastLayers.size(), 2u);
  const GPULayerInput ink = gpu->lastLayers.back();
  EXPECT_EQ(cv::Rect(ink.x, ink.y, ink.width, ink.height), layer.place);
  EXPECT_FLOAT_EQ(ink.opacity, 1.f);
  EXPECT_TRUE(Red(picture, kW / 2, kH / 2));
  EXPECT_EQ(InkUploads(layer.place.size()), 1u);

  Compose();
  Compose();
  EXPECT_EQ(InkUploads(layer.place.size()), 1u) << "an unchanged ink layer is uploaded once";

  // The cleared cache drops the ink source: the same ink is uploaded again.
  engine->clearCache({}, {}, std::nullopt);
  Show(Document("bg", "image", {0, 0, kW, kH}, 2));
  Compose();
  EXPECT_EQ(InkUploads(layer.place.size()), 2u);

  // Undoing the stroke empties the layer: no ink input.
  engine->inkBoard().Post(ink::Undo{});
  engine->updateInk();
  const size_t inputs = gpu->lastLayers.size();
  picture = Compose();
  EXPECT_EQ(gpu->lastLayers.size(), inputs - 1);
  EXPECT_FALSE(Red(picture, kW / 2, kH / 2));
}

TEST_F(CompositeInk, InkAloneStillComposesAFrame) {
  // No layer but the ink: the frame is composed only while the ink shows something.
  ASSERT_EQ(engine->updateAssets(Scene("p1", "s1", {}), {}), 0u);
  EXPECT_EQ(engine->composite(cv::Mat(), nullptr, true).kind, CompositeEngine::CompositeResult::CameraCopy);
  Draw("a", {0.2f, 0.5f}, {0.8f, 0.5f});
  const cv::Mat camera(kH, kW, CV_8UC4, cv::Scalar(0, 255, 0, 255));
  const cv::Mat picture = Compose(camera);
  EXPECT_TRUE(Red(picture, kW / 2, kH / 2));
  EXPECT_EQ(picture.at<cv::Vec4b>(10, 10), cv::Vec4b(0, 255, 0, 255)) << "the camera around the ink";
}

TEST_F(CompositeInk, PagesLieWhereTheirPictureIsDrawn) {
  // A 2:1 page in a square layer box.
  WritePicture("doc", "page-01.png", Solid(200, 100, {255, 255, 255}));
  struct Case {
    int fit;
    cv::Rect rect;
    cv::Rect visible;
  };
  const std::vector<Case> cases = {
      {0, {20, 35, 100, 50}, {20, 35, 100, 50}},     // contain
      {1, {-30, 10, 200, 100}, {20, 10, 100, 100}},  // cover
      {2, {20, 10, 100, 100}, {20, 10, 100, 100}},   // fill
  };
  for (const Case& c : cases) {
    Show(Document("doc", "whiteboard", {20, 10, 100, 100}, c.fit), "fit" + std::to_string(c.fit));
    Compose();
    const auto& pages = engine->inkBoard().view().pages;
    ASSERT_EQ(pages.size(), 1u) << c.fit;
    EXPECT_EQ(pages[0].key, "doc#1");
    EXPECT_EQ(pages[0].rect, c.rect) << c.fit;
    EXPECT_EQ(pages[0].visible, c.visible) << c.fit;
    EXPECT_TRUE(pages[0].keeps);
  }
}

TEST_F(CompositeInk, AWhiteboardPageShowsItsKeptInk) {
  WritePicture("wb1", "page-01.png", Solid(160, 120, {255, 255, 255}));
  {
    ink::InkArchive archive(resources);
    archive.Save("wb1", {ink::SavedMark{1, {255, 0, 0}, 0, ink::PenShape{0.03f, {{0.1f, 0.5f}, {0.9f, 0.5f}}}}});
  }
  // The same document as a pdf keeps no ink: nothing is loaded.
  Show(Document("wb1", "pdf", {0, 0, kW, kH}, 2));
  EXPECT_FALSE(Red(Compose(), kW / 2, kH / 2));
  EXPECT_TRUE(engine->inkBoard().marks().empty());

  Show(Document("wb1", "whiteboard", {0, 0, kW, kH}, 2));
  // The scene fades in over the last one: the ink shows fully once the crossfade is over.
  cv::Mat shown = Compose();
  for (int i = 0; i < 20 && engine->transitionRunning(); ++i) shown = Compose();
  EXPECT_TRUE(Red(shown, kW / 2, kH / 2));
  EXPECT_FALSE(Red(Compose(), kW / 2, kH / 4));
}

TEST_F(CompositeInk, UnreadableKeptInkIsMovedAsideAndNothingShows) {
  WritePicture("wb1", "page-01.png", Solid(160, 120, {255, 255, 255}));
  WriteText("wb1", "ink.json", R"({"version":3,"marks":[]})");
  Show(Document("wb1", "whiteboard", {0, 0, kW, kH}, 2));
  const cv::Mat picture = Compose();
  EXPECT_FALSE(Red(picture, kW / 2, kH / 2));
  EXPECT_TRUE(fs::exists(resources / "wb1" / "ink.unreadable.json"));
  EXPECT_FALSE(fs::exists(resources / "wb1" / "ink.json"));
  EXPECT_TRUE(HasLineContaining(log->Messages(), "Ink: the saved ink of document wb1 is unreadable (unknown version); moved aside to " +
                       (resources / "wb1" / "ink.unreadable.json").string()));
}
