// A document's stored ink file as the archive reads it: any bytes either load as marks or are
// set aside, never a crash. The marks that load are stored again and read back.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "ScratchFolder.h"
#include "ink/InkArchive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const pexon::fuzz::ScratchFolder root("ink-archive");
  root.Empty();
  std::filesystem::create_directories(root.path() / "doc");
  std::ofstream(root.path() / "doc" / "ink.json", std::ios::binary)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));

  pexon::ink::InkArchive archive(root.path());
  auto marks = archive.Load("doc");
  if (!marks.empty()) {
    archive.Save("doc", marks);
    archive.Flush();
    (void)archive.Load("doc");
  }
  return 0;
}
