// The two settings files of the storage folder as start-up and the device commands read them.
// The first byte picks the file (even: ".devices.json", odd: ".session.json"), the rest is its
// content. Both files are loaded, the device choices are moved out of the session file, and a
// key-by-key update reads, changes and replaces the devices file: any bytes either read or fall
// back to defaults, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ScratchFolder.h"
#include "session/SessionConfig.h"

namespace {

// Each run starts from an empty storage folder of its own.
const pexon::fuzz::ScratchFolder& Storage() {
  static const pexon::fuzz::ScratchFolder folder("settings");
  ::setenv("PEXON_STORAGE_ROOT", folder.path().c_str(), 1);
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const pexon::fuzz::ScratchFolder& folder = Storage();
  const std::filesystem::path& storage = folder.path();
  if (size == 0) return 0;
  folder.Empty();
  std::filesystem::create_directories(storage);
  const char* name = (data[0] & 1) != 0 ? ".session.json" : ".devices.json";
  std::ofstream(storage / name, std::ios::binary).write(reinterpret_cast<const char*>(data + 1), std::streamsize(size - 1));

  SessionConfigLoader::MoveDevicesOutOfSession();
  (void)SessionConfigLoader::Load(SessionConfigLoader::GetDefaultSessionPath());
  (void)SessionConfigLoader::Load(SessionConfigLoader::GetDevicesPath());
  (void)SessionConfigLoader::UpdateCameraZoom(1.5f, 0.25f, -0.25f);
  (void)SessionConfigLoader::SetDefaultCamera("Camera", "camera-1");
  (void)SessionConfigLoader::Load(SessionConfigLoader::GetDevicesPath());
  return 0;
}
