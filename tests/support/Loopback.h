#pragma once
// Talking to a running engine over its loopback command port.
#include <string>

namespace pexon::test {

class EngineProcess;

// Sends `bytes` to 127.0.0.1:`port` and reads the reply until the engine closes (20 s at most).
std::string SendToEngine(int port, const std::string& bytes);

// The port of the engine's "the engine listens on 127.0.0.1:" line; 0 when it did not come up.
int ListeningPort(EngineProcess& engine);

}  // namespace pexon::test
