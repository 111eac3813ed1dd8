// One request line through parsing, the token gate and dispatch, as the command server runs it.
// The configured token is "fuzz-token": inputs that carry it reach the guarded commands.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/TCPServerContext.h"
#include "chroma/ChromaKeyParams.h"
#include "pipeline/CameraView.h"
#include "tcp/CommandTable.h"

namespace {

struct Server {
  Server() {
    // Commands that store files write into a private folder, never the user's.
    const auto storage = std::filesystem::temp_directory_path() / "pexon-fuzz-request";
    std::filesystem::create_directories(storage);
    ::setenv("PEXON_STORAGE_ROOT", storage.c_str(), 1);
    context.authToken = "fuzz-token";
    // The engine-wide settings the commands change; devices, frame loop and compositor are absent.
    context.chromaLock = &chromaLock;
    context.chromaSettings = &chromaSettings;
    context.mirrorOff = &mirrorOff;
    context.cameraView = &cameraView;
    scope = pexon::tcp::ServerScope{&context, &running};
    table = pexon::tcp::BuildCommandTable(scope);
  }
  std::mutex chromaLock;
  ChromaKeyParams chromaSettings;
  std::atomic<bool> mirrorOff{false};
  pexon::frame::PublishedCameraView cameraView;
  TCPServerContext context;
  std::atomic<bool> running{true};
  pexon::tcp::ServerScope scope;
  pexon::tcp::CommandTable table;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server server;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = bytes.find('\n');
  const std::string line = bytes.substr(0, newline);
  const std::string payload = newline == std::string::npos ? std::string() : bytes.substr(newline + 1);
  (void)pexon::tcp::DispatchCommand(server.table, server.scope, line, -1, payload);
  return 0;
}
