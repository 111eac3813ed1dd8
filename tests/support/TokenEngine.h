// A running engine that requires a command token, for tests that speak to it over 127.0.0.1.
// It is stopped with SIGTERM when the test ends.
#pragma once

#include <signal.h>

#include <chrono>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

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

  // One request line, with the token unless `withToken` is false.
  std::string Line(nlohmann::json request, bool withToken = true) const {
    if (withToken) request["auth_token"] = token;
    return request.dump() + "\n";
  }
  // Sends one request and returns the reply as it came. An engine that closes without a reply
  // fails the test (see AskEngine).
  std::string Send(nlohmann::json request, bool withToken = true,
                   std::chrono::milliseconds quiet = std::chrono::seconds(20)) {
    return AskEngine(engine, port, Line(std::move(request), withToken), quiet);
  }
  // The reply parsed; a discarded value when it is not JSON.
  nlohmann::json Ask(nlohmann::json request, bool withToken = true) {
    return nlohmann::json::parse(Send(std::move(request), withToken), nullptr, false);
  }
  // The same for a request of `action` with the fields of `extra`.
  std::string SendAction(const std::string& action, nlohmann::json extra = nlohmann::json::object(),
                         bool withToken = true) {
    extra["action"] = action;
    return Send(std::move(extra), withToken);
  }
  nlohmann::json AskAction(const std::string& action, nlohmann::json extra = nlohmann::json::object(),
                           bool withToken = true) {
    extra["action"] = action;
    return Ask(std::move(extra), withToken);
  }

  std::string token;
  EngineProcess engine;
  int port = 0;
};

}  // namespace pexon::test
