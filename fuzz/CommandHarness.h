#pragma once
// What the request harnesses share: a context whose command token is "fuzz-token", the scope the
// handlers capture, a command table the harness fills, and one input's dispatch as the command
// server runs it (the request line up to the first newline, the rest as the line's payload).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/TCPServerContext.h"
#include "tcp/CommandTable.h"

namespace pexon::fuzz {

struct CommandHarness {
  CommandHarness() { context.authToken = "fuzz-token"; }
  CommandHarness(const CommandHarness&) = delete;
  CommandHarness& operator=(const CommandHarness&) = delete;

  void Dispatch(const std::uint8_t* data, std::size_t size) const {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = bytes.find('\n');
    const std::string line = bytes.substr(0, newline);
    const std::string payload = newline == std::string::npos ? std::string() : bytes.substr(newline + 1);
    (void)pexon::tcp::DispatchCommand(table, scope, line, -1, payload);
  }

  TCPServerContext context;
  std::atomic<bool> running{true};
  pexon::tcp::ServerScope scope{&context, &running};
  pexon::tcp::CommandTable table;
};

}  // namespace pexon::fuzz
