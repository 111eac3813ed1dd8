// A document's stored ink file as the archive reads it: any bytes either load as marks or are
// set aside, never a crash. The marks that load are stored again and read back.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <unistd.h>

#include "ink/InkArchive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  static const fs::path root = fs::temp_directory_path() / ("pexon-fuzz-ink-archive-" + std::to_string(::getpid()));
  std::error_code ignored;
  fs::remove_all(root, ignored);
  fs::create_directories(root / "doc");
  std::ofstream(root / "doc" / "ink.json", std::ios::binary).write(reinterpret_cast<const char*>(data), std::streamsize(size));

  pexon::ink::InkArchive archive(root);
  auto marks = archive.Load("doc");
  if (!marks.empty()) {
    archive.Save("doc", marks);
    archive.Flush();
    (void)archive.Load("doc");
  }
  return 0;
}
