// A stored manifest as start-up and the slide loader read it: parsing, migration to the current
// schema, and mapping every slide to its scene.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "presentation/ManifestMapper.h"
#include "presentation/ManifestMigration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nlohmann::json;
  json document;
  try {
    document = json::parse(data, data + size);
  } catch (const json::exception&) {
    return 0;  // unreadable, as the storage reader treats it
  }
  try {
    (void)pexon::migration::UpgradeManifest(document);
  } catch (const json::exception&) {
    return 0;  // left unmigrated
  }
  try {
    const PresentationData presentation = ManifestMapper::ToPresentationData(document, "p1");
    (void)ManifestMapper::ToJson(presentation);
  } catch (const std::exception&) {
    // a manifest the loader refuses
  }
  return 0;
}
