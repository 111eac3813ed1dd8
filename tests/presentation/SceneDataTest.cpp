/*
 * Pins the default state of SceneLayer, SceneData and PresentationData and two layout constants,
 * then checks value semantics. A copied scene owns its own nested tiles, variants, page clips,
 * effects and paths, and a move hands over the lists. The static_asserts fix two member types at
 * compile time, so changing either breaks the build rather than a test.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "presentation/SceneData.h"

TEST(SceneData, DefaultsAreThoseOfAnUnreadLayer) {
  const SceneLayer layer;
  EXPECT_TRUE(layer.hasPlacement);
  EXPECT_EQ(layer.width, 0);
  EXPECT_EQ(layer.height, 0);
  EXPECT_TRUE(layer.loopEnabled);
  EXPECT_EQ(layer.enter.durationMs, 300);
  EXPECT_EQ(layer.exit.durationMs, 300);
  EXPECT_EQ(layer.enter.delayMs, 0);
  EXPECT_TRUE(layer.enter.effect.empty());
  EXPECT_EQ(layer.currentPage, 0);
  EXPECT_EQ(layer.pageCount, 0);
  EXPECT_EQ(layer.kind, LayerType::Content);
  EXPECT_EQ(layer.fit, 0);
  EXPECT_FALSE(layer.generated || layer.chromaOnly || layer.flipH || layer.hasBinding || layer.hasCountdown ||
               layer.isMultipage || layer.isLowerThird);
  EXPECT_EQ(layer.targetEpochMs, 0);
  EXPECT_TRUE(layer.assetPath.empty() && layer.glyphAtlasPath.empty());

  const SceneData scene;
  EXPECT_FALSE(scene.hasWebcamRect);
  EXPECT_EQ(scene.webcamWidth, 0);
  EXPECT_TRUE(scene.layers.empty() && scene.keptGeneratedEntries.empty() && scene.type.empty());

  const PresentationData presentation;
  EXPECT_EQ(presentation.scope, "library");
  EXPECT_EQ(presentation.workflowPolicy, "standard");
  EXPECT_EQ(presentation.createdAt, 0.0);
  EXPECT_EQ(presentation.lastOpenedAt, 0.0);

  EXPECT_EQ(kTextTileMaxPx, 8192);
  EXPECT_EQ(pexon::layout::kDefaultAnchorPadding, 40);
  static_assert(std::is_same_v<decltype(SceneLayer::targetEpochMs), std::int64_t>);
  static_assert(std::is_same_v<decltype(SceneLayer::assetPath), std::wstring>);
}

TEST(SceneData, CopiesAreDeepAndIndependent) {
  SceneLayer layer;
  layer.layerId = "main";
  layer.tiles = {{"t0.png", 100, 40}, {"t1.png", 80, 40}};
  layer.variants = {LayerVariant{"no_chroma", 5, {}, {}, {}, {}, false}};
  layer.pageClips = {{1, 2}, {3, 1}};
  layer.enter.effect = "slide";
  layer.assetPath = L"/res/ab/content.png";
  SceneData scene;
  scene.id = "s1";
  scene.layers = {layer};
  scene.keptGeneratedEntries = {{0, R"({"kind":"x"})"}};

  // Each write below goes through a different nesting level of the copy, so a container shared at
  // any of those levels would show up as a changed value in the original.
  SceneData copy = scene;
  copy.layers[0].tiles[1].file = "changed.png";
  copy.layers[0].variants[0].width = 9;
  copy.layers[0].pageClips[1] = 7;
  copy.layers[0].enter.effect = "fade";
  copy.layers[0].assetPath += L"x";
  copy.keptGeneratedEntries[0].second = "{}";

  EXPECT_EQ(scene.layers[0].tiles[1].file, "t1.png");
  EXPECT_EQ(scene.layers[0].variants[0].width, 5);
  // at(1) reads the entry stored under key 1, which the copy overwrote with 7.
  EXPECT_EQ(scene.layers[0].pageClips.at(1), 2);
  EXPECT_EQ(scene.layers[0].enter.effect, "slide");
  EXPECT_EQ(scene.layers[0].assetPath, L"/res/ab/content.png");
  EXPECT_EQ(scene.keptGeneratedEntries[0].second, R"({"kind":"x"})");

  SceneLayer assigned;
  assigned = layer;
  EXPECT_EQ(assigned.tiles.size(), 2u);
  EXPECT_EQ(assigned.enter.effect, "slide");
}

TEST(SceneData, MovingAPresentationTakesItsLists) {
  PresentationData source;
  source.id = "p";
  source.slides.resize(3);
  source.tagIds = {"a", "b"};
  PresentationData target;
  target = std::move(source);
  EXPECT_EQ(target.slides.size(), 3u);
  EXPECT_EQ(target.tagIds.size(), 2u);
  // The check relies on the move assignment leaving the source vectors empty rather than copying
  // them.
  EXPECT_TRUE(source.slides.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(source.tagIds.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(SceneData, SceneWithoutLayersKeepsGeneratedEntries) {
  SceneData scene;
  // Both entries share the index 0 and both survive the move, so keptGeneratedEntries is a list of
  // pairs, not a map keyed by that number.
  scene.keptGeneratedEntries = {{0, "{}"}, {0, R"({"a":1})"}};
  SceneData moved = std::move(scene);
  EXPECT_TRUE(moved.layers.empty());
  ASSERT_EQ(moved.keptGeneratedEntries.size(), 2u);
  EXPECT_EQ(moved.keptGeneratedEntries[1].second, R"({"a":1})");
}
