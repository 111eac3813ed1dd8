// End to end: the engine loads its ink fonts at start-up from --font-dir and logs the outcome.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "ink/BitmapFont.h"
#include "support/EngineProcess.h"

using namespace std::chrono_literals;
using pexon::test::EngineOptions;
using pexon::test::EngineProcess;
using pexon::test::TempDir;
namespace fs = std::filesystem;

namespace {

// The tests copy this system font file, so it must exist on the machine that runs them.
const fs::path kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Starts the engine with `args`, waits for `line` and for the command port, then stops it.
std::string RunUntil(const std::vector<std::string>& args, const std::string& line) {
  EngineOptions options;
  options.args = args;
  EngineProcess engine(options);
  EXPECT_TRUE(engine.WaitForStdout(line, 60s)) << engine.Stdout();
  // Waiting for the listen line shows that the engine goes on to serve whatever the font outcome.
  EXPECT_TRUE(engine.WaitForStdout("the engine listens on 127.0.0.1:", 60s)) << engine.Stdout();
  // SIGTERM must end the engine with exit code 0 within 30 seconds.
  engine.Signal(SIGTERM);
  const auto status = engine.Wait(30s);
  EXPECT_TRUE(status && status->exited && status->code == 0);
  return engine.Stdout();
}

}  // namespace

TEST(InkStartup, WithoutAFontFolderTextDoesNotShowAndTheEngineServes) {
  const std::string out = RunUntil({}, "No --font-dir: ink text will not show");
  // The missing folder is logged at error level, and no load line follows.
  EXPECT_NE(out.find("[error] [general]"), std::string::npos);
  EXPECT_EQ(out.find("Ink: text fonts loaded"), std::string::npos);
}

TEST(InkStartup, AMainFontAloneLoadsWithTwoWarnings) {
  TempDir dir;
  // A real TrueType file under the main font's name loads, while both fallback fonts are absent.
  fs::copy_file(kDejaVuSans, dir.path() / "Excalifont-Regular.ttf");
  const std::string d = dir.path().string();
  const std::string out = RunUntil({"--font-dir", d}, "Ink: text fonts loaded from " + d);
  const auto poppins = out.find("Ink: text goes without the fallback font Poppins-Regular.ttf: cannot read " + d +
                                "/Poppins-Regular.ttf");
  const auto emoji = out.find("Ink: text goes without the fallback font NotoEmoji-Regular.ttf: cannot read " + d +
                              "/NotoEmoji-Regular.ttf");
  const auto loaded = out.find("Ink: text fonts loaded from " + d);
  ASSERT_NE(poppins, std::string::npos) << out;
  ASSERT_NE(emoji, std::string::npos) << out;
  // The two fallback warnings come in this order, and both come before the loaded line.
  EXPECT_LT(poppins, emoji);
  EXPECT_LT(emoji, loaded);
}

TEST(InkStartup, AMainFontThatIsNoFontLeavesTextInvisible) {
  // The text file fails in FreeType itself, while the bitmap font opens but has no outlines.
  // Either way, text stays unshown.
  const std::pair<std::string, std::string> cases[] = {
      {"this is not a font\n", "FreeType cannot read {D}/Excalifont-Regular.ttf"},
      {ink_test::kBitmapFont,
       "{D}/Excalifont-Regular.ttf has no outlines"},
  };
  for (const auto& [content, reasonTemplate] : cases) {
    TempDir dir;
    std::ofstream(dir.path() / "Excalifont-Regular.ttf") << content;
    const std::string d = dir.path().string();
    std::string reason = reasonTemplate;
    // "{D}" in each reason is replaced by the temporary folder's path.
    reason.replace(reason.find("{D}"), 3, d);
    const std::string out =
        RunUntil({"--font-dir", d}, "Ink: text will not show, its font did not load from " + d + ": " + reason);
    EXPECT_EQ(out.find("Ink: text fonts loaded"), std::string::npos);
  }
}

TEST(InkStartup, TheBuiltFontFolderLoadsWithoutWarnings) {
  // The fonts folder beside the built engine binary must load with no fallback warning.
  const fs::path fonts = EngineProcess::Binary().parent_path() / "fonts";
  const std::string out = RunUntil({"--font-dir", fonts.string()}, "Ink: text fonts loaded from " + fonts.string());
  EXPECT_EQ(out.find("without the fallback font"), std::string::npos) << out;
}
