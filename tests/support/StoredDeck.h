#pragma once
// Presentations stored in a storage folder before the engine starts, as the shell leaves them.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "config/TemplateConfig.h"
#include "presentation/PresentationRepository.h"
#include "presentation/SceneData.h"

namespace pexon::test {

// A deck of one "template2" slide in `storage` (templates read from `templates`): the
// presentation's id and the slide's id.
inline std::pair<std::string, std::string> StoreDeck(const std::filesystem::path& storage,
                                                     const std::filesystem::path& templates) {
  EXPECT_TRUE(TemplateConfigManager::getInstance().loadFromFile(templates));
  ::setenv("PEXON_STORAGE_ROOT", storage.c_str(), 1);
  PresentationRepository repository;
  auto deck = repository.Create("Deck");
  EXPECT_TRUE(deck);
  auto slide = deck ? repository.AddScene(deck->id, "template2") : std::nullopt;
  EXPECT_TRUE(slide);
  ::unsetenv("PEXON_STORAGE_ROOT");
  if (!deck || !slide) return {};
  return {deck->id, slide->id};
}

// Adds a layer to a stored slide.
inline void AddLayer(const std::filesystem::path& storage, const std::string& pid, const std::string& sid,
                     const SceneLayer& layer) {
  ::setenv("PEXON_STORAGE_ROOT", storage.c_str(), 1);
  {
    PresentationRepository repository;
    auto deck = repository.GetById(pid);
    EXPECT_TRUE(deck);
    if (deck) {
      for (SceneData& slide : deck->slides) {
        if (slide.id == sid) slide.layers.push_back(layer);
      }
      EXPECT_TRUE(repository.Save(*deck));
    }
  }
  ::unsetenv("PEXON_STORAGE_ROOT");
}

// A whiteboard-style layer of `width` x `height` over the frame showing page 1 of document `hash`.
inline SceneLayer WhiteboardLayer(const std::string& hash, const std::string& fileType, int width, int height) {
  SceneLayer layer;
  layer.layerId = "background";
  layer.fileType = fileType;
  layer.resourceHash = hash;
  layer.resourceExt = "png";
  layer.isMultipage = true;
  layer.currentPage = 1;
  layer.pageCount = 1;
  layer.width = width;
  layer.height = height;
  layer.zIndex = 100;
  layer.fit = 2;
  return layer;
}

}  // namespace pexon::test
