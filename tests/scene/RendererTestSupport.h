#pragma once
// The command server of this process with a document renderer link, for the document page tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/TCPServerContext.h"
#include "scene/DocumentPages.h"
#include "scene/SceneTestSupport.h"
#include "scene/TestDocumentRenderer.h"
#include "tcp/CommandServer.h"

namespace scene_test {

inline constexpr const char* kToken = "renderer-token";

class RendererTest : public StorageTest {
 protected:
  void SetUp() override {
    port_ = pexon::test::FreeLoopbackPort();
    portEnv_ = std::make_unique<ScopedEnv>("CPP_CAMERA_TCP_PORT", std::to_string(port_));
    TCPServerContext context;
    context.authToken = kToken;
    ASSERT_TRUE(pexon::tcp::StartServer(context));
  }
  void TearDown() override {
    renderers_.clear();
    pexon::tcp::StopServer();
    pexon::documents::detail::UseClockForTesting(nullptr);
  }

  // A renderer subscribed with the right token; it lives until the test ends.
  pexon::test::TestDocumentRenderer& Renderer(pexon::test::TestDocumentRenderer::Answer answer = {},
                                              const std::string& token = kToken) {
    renderers_.push_back(std::make_unique<pexon::test::TestDocumentRenderer>(port_, token, std::move(answer)));
    return *renderers_.back();
  }
  pexon::test::TestDocumentRenderer::Answer Pages() const { return pexon::test::PagesInto(PageCache()); }
  int Port() const { return port_; }

 private:
  int port_ = 0;
  std::unique_ptr<ScopedEnv> portEnv_;
  std::vector<std::unique_ptr<pexon::test::TestDocumentRenderer>> renderers_;
};

// Matches an acquire line for `page`.
inline auto AcquireOf(int page) {
  return [page](const nlohmann::json& m) { return m.value("type", "") == "acquire" && m.value("page", 0) == page; };
}
// Matches the release line of request `id`.
inline auto ReleaseOf(const std::string& id) {
  return [id](const nlohmann::json& m) { return m.value("type", "") == "release" && m.value("id", "") == id; };
}

}  // namespace scene_test
