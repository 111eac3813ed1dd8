#pragma once
// The extension's entry point: the stream IDs from the bundle's Info.plist, the provider, the
// service on the camera host, then the main thread waits until the process is ended.
#include <optional>
#include <string>
#include <utility>

struct PexonMacVCamEntryPoint {
  // The bundle folder: the folder of the running executable.
  static std::string bundlePath();
  // The source and sink stream IDs from the bundle's Info.plist; nullopt when either is missing
  // or not a UUID.
  static std::optional<std::pair<std::string, std::string>> streamUUIDs(const std::string& bundle);
  static int main(int argc, char** argv);
};
