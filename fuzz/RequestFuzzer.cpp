// One request line through parsing, the token gate and dispatch, as the command server runs it.
// The configured token is "fuzz-token": inputs that carry it reach the guarded commands.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "CommandHarness.h"
#include "chroma/ChromaKeyParams.h"
#include "pipeline/CameraView.h"

namespace {

struct Server {
  Server() {
    // Commands that store files write into a private folder, never the user's.
    const auto storage = std::filesystem::temp_directory_path() / "pexon-fuzz-request";
    std::filesystem::create_directories(storage);
    ::setenv("PEXON_STORAGE_ROOT", storage.c_str(), 1);
    // The engine-wide settings the commands change; devices, frame loop and compositor are absent.
    TCPServerContext& context = harness.context;
    context.chromaLock = &chromaLock;
    context.chromaSettings = &chromaSettings;
    context.mirrorOff = &mirrorOff;
    context.cameraView = &cameraView;
    harness.table = pexon::tcp::BuildCommandTable(harness.scope);
  }
  std::mutex chromaLock;
  ChromaKeyParams chromaSettings;
  std::atomic<bool> mirrorOff{false};
  pexon::frame::PublishedCameraView cameraView;
  pexon::fuzz::CommandHarness harness;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Server server;
  server.harness.Dispatch(data, size);
  return 0;
}
