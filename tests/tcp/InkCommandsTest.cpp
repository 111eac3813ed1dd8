// INK_STREAM in the command table: token-gated, and refused without a compositor.
#include <gtest/gtest.h>

#include <atomic>

#include "app/TCPServerContext.h"
#include "tcp/CommandTable.h"

using namespace pexon::tcp;

TEST(InkCommands, TheStreamNeedsTheTokenAndACompositor) {
  TCPServerContext context;
  context.authToken = "ink-token";
  std::atomic<bool> running{true};
  const ServerScope scope{&context, &running};
  CommandTable table;
  // AddInkCommands reads the scope built over this context. The context has a token but no
  // compositor, so a request carrying the token gets through the gate and is then refused by the
  // handler.
  AddInkCommands(table, scope);
  ASSERT_EQ(table.count("INK_STREAM"), 1u);
  EXPECT_EQ(table.at("INK_STREAM").gate, CommandGate::Token);

  // Without auth_token the gate answers kUnauthorizedReply before the handler runs. With the
  // matching token the handler runs and reports the uninitialised engine.
  EXPECT_EQ(DispatchCommand(table, scope, R"({"action":"INK_STREAM"})", -1, {}), std::string(kUnauthorizedReply));
  EXPECT_EQ(DispatchCommand(table, scope, R"({"action":"INK_STREAM","auth_token":"ink-token"})", -1, {}),
            R"({"success":false,"error":"Composite engine not initialized"})");
}
