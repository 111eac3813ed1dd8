// One request of the presentation store's actions as its handler answers it: the request line
// parsed as the command server parses it, then handled. Each run starts from the same storage:
// "p1", a Quick Recording session of three slides, and "p2", the same slides as an ordinary
// presentation. The dictionary manifest_action.dict names the actions and the members their
// requests read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "ScratchFolder.h"
#include "config/TemplateConfig.h"
#include "presentation/ManifestRequestHandler.h"
#include "util/BoundedJson.h"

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
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Store store;
  store.Reset();
  // The server reads the line as a NUL-terminated string up to its newline.
  std::string line(reinterpret_cast<const char*>(data), size);
  const std::size_t end = std::min(line.find('\n'), line.find('\0'));
  if (end != std::string::npos) line.resize(end);
  json request;
  try {
    request = pexon::util::ParseBoundedJson(line);
  } catch (const json::exception&) {
    return 0;  // the server's parse-error reply
  }
  (void)ManifestRequestHandler::HandleRequest(request);
  return 0;
}
