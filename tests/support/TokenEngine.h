// A running engine that requires a command token, for tests that speak to it over 127.0.0.1.
// It is stopped with SIGTERM when the test ends.
#pragma once

#include <signal.h>

#include <chrono>
#include <string>
#include <utility>

#include "support/EngineProcess.h"
#include "support/Loopback.h"

namespace pexon::test {

struct TokenEngine {
  TokenEngine(EngineOptions options, std::string commandToken)
      : token(std::move(commandToken)), engine(WithToken(std::move(options), token)) {
    port = ListeningPort(engine);
  }
  ~TokenEngine() {
    engine.Signal(SIGTERM);
    engine.Wait(std::chrono::seconds(20));
  }
  TokenEngine(const TokenEngine&) = delete;
  TokenEngine& operator=(const TokenEngine&) = delete;

  static EngineOptions WithToken(EngineOptions options, const std::string& token) {
    options.env["PEXON_TCP_AUTH_TOKEN"] = token;
    return options;
  }

  std::string token;
  EngineProcess engine;
  int port = 0;
};

}  // namespace pexon::test
