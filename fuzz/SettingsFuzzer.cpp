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
#include <string>
#include <system_error>
#include <unistd.h>

#include "session/SessionConfig.h"

namespace {

namespace fs = std::filesystem;

// Each run starts from an empty storage folder of its own, in memory where the system has it
// (every replace syncs the file).
fs::path Storage() {
  const fs::path shared = "/dev/shm";
  const fs::path base = fs::is_directory(shared) ? shared : fs::temp_directory_path();
  const fs::path storage = base / ("pexon-fuzz-settings-" + std::to_string(::getpid()));
  ::setenv("PEXON_STORAGE_ROOT", storage.c_str(), 1);
  return storage;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path storage = Storage();
  if (size == 0) return 0;
  std::error_code ignored;
  fs::remove_all(storage, ignored);
  fs::create_directories(storage);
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
