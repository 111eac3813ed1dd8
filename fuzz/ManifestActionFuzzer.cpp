// One request line of the presentation store's actions, through parsing, the token gate and the
// handler, as the command server runs it (the follow-ups that need a running engine find none).
// Each run starts from the same storage: "p1", a Quick Recording session of three slides, and
// "p2", the same slides as an ordinary presentation. The token is "fuzz-token"; the dictionary
// manifest_action.dict names the actions and the members their requests read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "CommandHarness.h"
#include "ScratchFolder.h"
#include "config/TemplateConfig.h"
#include "tcp/PresentationCommands.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Store {
  Store() {
    ::setenv("PEXON_STORAGE_ROOT", root.path().c_str(), 1);
    (void)TemplateConfigManager::getInstance().loadFromFile(PEXON_FUZZ_FIXTURES "/template_config.json");
    session = ReadWhole(PEXON_FUZZ_FIXTURES "/full.manifest.json");
    json plain = json::parse(session);
    plain["id"] = "p2";
    for (const char* key : {"scope", "sessionId", "workflowPolicy"}) plain.erase(key);
    presentation = plain.dump(2);

    using pexon::tcp::ManifestFollowUp;
    pexon::tcp::CommandTable& table = harness.table;
    const TCPServerContext* context = &harness.context;
    pexon::tcp::RegisterManifestActions(table, context, pexon::tcp::kSelfContainedManifestActions, ManifestFollowUp::None);
    pexon::tcp::RegisterManifestActions(table, context, pexon::tcp::kPresentationEditManifestActions,
                                        ManifestFollowUp::ReconcilePresentation);
    pexon::tcp::RegisterManifestActions(table, context, pexon::tcp::kSceneEditManifestActions,
                                        ManifestFollowUp::RefreshEditedScene);
  }

  void Reset() const {
    root.Empty();
    for (const auto& [pid, text] : {std::pair{"p1", &session}, std::pair{"p2", &presentation}}) {
      fs::create_directories(root.path() / "presentations" / pid);
      std::ofstream(root.path() / "presentations" / pid / "manifest.json", std::ios::binary) << *text;
    }
  }

  pexon::fuzz::ScratchFolder root{"manifest-action"};
  std::string session;
  std::string presentation;
  pexon::fuzz::CommandHarness harness;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Store store;
  store.Reset();
  store.harness.Dispatch(data, size);
  return 0;
}
