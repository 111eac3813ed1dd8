// The document renderer link of a running engine: SUBSCRIBE_DOCUMENT_PAGES keeps the connection
// without a reply, a second renderer is turned away, and the engine's stop ends the link.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "scene/TestDocumentRenderer.h"
#include "support/EngineProcess.h"
#include "support/Loopback.h"
#include "support/Wait.h"

using namespace std::chrono_literals;

namespace {

TEST(DocumentRendererEngine, OneRendererIsServedUntilTheEngineStops) {
  pexon::test::EngineOptions options;
  options.env["PEXON_TCP_AUTH_TOKEN"] = "doc-token";
  pexon::test::EngineProcess engine(std::move(options));
  const int port = pexon::test::ListeningPort(engine);
  ASSERT_NE(port, 0) << engine.Stderr();

  pexon::test::TestDocumentRenderer first(port, "doc-token");
  pexon::test::TestDocumentRenderer second(port, "doc-token");
  // Whichever subscription came second is turned away; the other one stays open.
  pexon::test::TestDocumentRenderer* refused = nullptr;
  pexon::test::Eventually([&] {
    if (second.Received().find("A document renderer is already connected") != std::string::npos) refused = &second;
    if (first.Received().find("A document renderer is already connected") != std::string::npos) refused = &first;
    return refused != nullptr;
  });
  ASSERT_NE(refused, nullptr);
  pexon::test::TestDocumentRenderer& served = refused == &second ? first : second;
  EXPECT_TRUE(refused->WaitClosed());
  EXPECT_EQ(served.Received(), "");

  engine.Signal(SIGTERM);
  EXPECT_TRUE(served.WaitClosed());
  const auto status = engine.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0) << engine.Stderr();
}

}  // namespace
