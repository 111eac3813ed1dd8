// The request handler over a library of 50 presentations of 40 slides, each beside its floor in
// the same run: reading and parsing the same manifests with the JSON library (for SET_LAYER also
// writing one back and renaming it into place).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/TemplateConfig.h"
#include "presentation/ManifestRequestHandler.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// 50 x 40 = 2,000 slides in all, each with a background image layer and a main video layer.
constexpr int kPresentations = 50;
constexpr int kSlides = 40;

// Creates a fresh temporary storage root, exports it as PEXON_STORAGE_ROOT and loads the templates
// before writing any manifest.
struct Library {
  Library() {
    char pattern[] = "/tmp/pexon-presentation-bench-XXXXXX";
    root = mkdtemp(pattern);
    setenv("PEXON_STORAGE_ROOT", root.c_str(), 1);
    TemplateConfigManager::getInstance().loadFromFile(PEXON_BENCH_TEMPLATES);
    for (int p = 0; p < kPresentations; ++p) {
      const std::string pid = "p" + std::to_string(p);
      json slides = json::array();
      for (int s = 0; s < kSlides; ++s) {
        const std::string sid = "s" + std::to_string(s);
        slides.push_back({{"id", sid},
                          {"template", "template2"},
                          {"meta", {{"notes", "Notes of slide " + sid}}},
                          {"layers",
                           {{{"layer_id", "background"}, {"file_type", "image"}, {"file_name", "bg.png"},
                             {"resource_hash", "0123456789abcdef0123456789abcdef"}, {"resource_ext", "png"}},
                            {{"layer_id", "main"}, {"file_type", "video"}, {"file_name", "clip.mp4"},
                             {"resource_hash", "fedcba9876543210fedcba9876543210"}, {"resource_ext", "mp4"},
                             {"size_preset", "large"}}}}});
      }
      const json manifest = {{"id", pid},           {"title", "Deck " + pid}, {"createdAt", 1.0},
                             {"updatedAt", 2.0},    {"lastOpenedAt", 3.0},    {"manifestVersion", 6},
                             {"scope", "library"},  {"workflowPolicy", "standard"}, {"slides", slides}};
      const fs::path folder = root / "presentations" / pid;
      fs::create_directories(folder);
      // The temporary stream closes at the end of the statement, so each manifest is complete on
      // disk before the next is written.
      std::ofstream(folder / "manifest.json") << manifest.dump(2) << "\n";
      // Pushed in creation order, so manifests[n] is the manifest of presentation "p" + n.
      manifests.push_back(folder / "manifest.json");
    }
  }
  // Runs at static destruction, after all benchmarks, removing the whole tree.
  ~Library() { fs::remove_all(root); }
  fs::path root;
  std::vector<fs::path> manifests;
};

// Built on the first call from whichever benchmark runs first, before its timed loop, so the
// library setup is never timed.
Library& TheLibrary() {
  static Library library;
  return library;
}

// Reads the whole file into memory and then parses it; json::parse throws on malformed text.
json ReadManifest(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

void BM_ListPresentations_Handler(benchmark::State& state) {
  TheLibrary();
  const json request = {{"action", "LIST_PRESENTATIONS"}};
  for (auto _ : state) benchmark::DoNotOptimize(ManifestRequestHandler::HandleRequest(request));
}
BENCHMARK(BM_ListPresentations_Handler)->Unit(benchmark::kMillisecond);

// Each iteration reads and parses all 50 manifests, the least work a full listing can do.
void BM_ListPresentations_FloorReadParse(benchmark::State& state) {
  const Library& library = TheLibrary();
  for (auto _ : state) {
    for (const fs::path& path : library.manifests) benchmark::DoNotOptimize(ReadManifest(path));
  }
}
BENCHMARK(BM_ListPresentations_FloorReadParse)->Unit(benchmark::kMillisecond);

void BM_SetLayer_Handler(benchmark::State& state) {
  TheLibrary();
  json request = {{"action", "SET_LAYER"}, {"pid", "p7"}, {"sid", "s20"}, {"layer_id", "background"}};
  int i = 0;
  for (auto _ : state) {
    // Alternates between two hashes (i = 0 gives the b-hash, i = 1 the a-hash), so successive
    // requests never set an identical layer.
    request["layer"] = {{"file_type", "image"}, {"file_name", "x.png"},
                        {"resource_hash", (i++ % 2) ? "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" : "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},
                        {"resource_ext", "png"}};
    benchmark::DoNotOptimize(ManifestRequestHandler::HandleRequest(request));
  }
}
BENCHMARK(BM_SetLayer_Handler)->Unit(benchmark::kMicrosecond);

void BM_SetLayer_FloorReadParseWriteRename(benchmark::State& state) {
  const Library& library = TheLibrary();
  // Index 8 is presentation p8, a different file from p7, which the handler benchmark writes.
  const fs::path& path = library.manifests[8];
  // Created next to the manifest, so the rename stays within one directory.
  const fs::path temporary = path.string() + ".floor";
  for (auto _ : state) {
    json manifest = ReadManifest(path);
    manifest["updatedAt"] = 4.0;
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << manifest.dump(2) << "\n";
    }
    // Replaces the existing manifest with the rewritten one, as the handler's rename does.
    fs::rename(temporary, path);
  }
}
BENCHMARK(BM_SetLayer_FloorReadParseWriteRename)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
