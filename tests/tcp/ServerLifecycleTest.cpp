// Starting and stopping the command server in this process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/AppContext.h"
#include "app/TCPServerContext.h"
#include "tcp/CommandServer.h"

TEST(CommandServerLifecycle, StopWakesTheStoreTheMatteReportAndBothBridgesAndASecondStopDoesNothing) {
  ::unsetenv("CPP_CAMERA_TCP_PORT");
  AppContext app;
  TCPServerContext context;
  context.app = &app;
  context.snapshotBridge = &app.snapshotBridge;
  context.sampleBridge = &app.sampleBridge;
  context.personMatteReport = app.personMatteReport;
  context.engineEvents = app.engineEvents;
  context.authToken = "t";

  ASSERT_TRUE(pexon::tcp::StartServer(context));
  EXPECT_FALSE(pexon::tcp::StartServer(context));  // one server at a time
  EXPECT_FALSE(app.store.IsShutdown());

  pexon::tcp::StopServer();
  EXPECT_TRUE(app.store.IsShutdown());
  EXPECT_TRUE(app.snapshotBridge.IsShutDown());
  EXPECT_TRUE(app.sampleBridge.IsShutDown());
  EXPECT_TRUE(app.personMatteReport->isShutdown());
  pexon::tcp::StopServer();

  // A stopped server leaves room for a new one.
  AppContext second;
  context = TCPServerContext{};
  context.app = &second;
  ASSERT_TRUE(pexon::tcp::StartServer(context));
  pexon::tcp::StopServer();
}

TEST(CommandServerLifecycle, ABadPortSettingFailsTheStart) {
  ::setenv("CPP_CAMERA_TCP_PORT", "80a", 1);
  TCPServerContext context;
  EXPECT_FALSE(pexon::tcp::StartServer(context));
  ::unsetenv("CPP_CAMERA_TCP_PORT");
  pexon::tcp::StopServer();  // nothing runs: nothing happens
}
