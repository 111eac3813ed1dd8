// Lines of an ink stream as the page sends them: every complete line is parsed and posted to a
// board as the stream does, then the board applies them and draws its layer as a frame does. One
// input is one connection: its lines act on one board in order.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

#include "ink/InkBoard.h"
#include "ink/InkStream.h"
#include "ink/InkText.h"

namespace {

using namespace pexon::ink;

// The three ink fonts, each a copy of one system font, in a private folder.
bool LoadFonts() {
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / ("pexon-fuzz-ink-fonts-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  for (const char* name : kFontFiles) {
    fs::copy_file(PEXON_FUZZ_FONT, folder / name, fs::copy_options::overwrite_existing);
  }
  const bool loaded = LoadInkFonts(folder);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool fonts = LoadFonts();
  (void)fonts;
  const SteadyTime start = SteadyTime{} + std::chrono::seconds(1000);
  // A small frame keeps each run short; the page's coordinates are fractions of it.
  const InkView view{SceneKey("p1", "s1"), {}, {320, 180}};
  InkBoard board(nullptr);
  board.Render(view, start);
  std::string buffer(reinterpret_cast<const char*>(data), size);
  (void)PostLines(buffer, board);
  board.Update(start);
  board.Render(view, start);
  (void)board.Animating(start);
  board.Update(start + std::chrono::seconds(1));
  board.Render(view, start + std::chrono::seconds(1));
  (void)board.outbox().Latest();
  return 0;
}
