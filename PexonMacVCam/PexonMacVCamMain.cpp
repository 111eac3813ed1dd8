/*
 * Starts the extension process. It finds the bundle folder from the running executable, reads and
 * checks both stream UUIDs from its Info.plist, and builds the provider, which builds the device
 * and its streams. It then starts the host service, parks the main thread until an ending signal
 * arrives, and destroys the provider.
 */
#include "PexonMacVCamMain.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "PexonMacVCamProvider.h"
#include "linux_layer/UnifiedLog.h"
#include "util/PropertyList.h"

using pexon::vcam_ext::LogLevel;

namespace {
constexpr const char* kCategory = "Provider";
}

std::string PexonMacVCamEntryPoint::bundlePath() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When /proc/self/exe cannot be read, the current directory "." is used as the bundle folder.
  return ec ? std::string(".") : exe.parent_path().string();
}

std::optional<std::pair<std::string, std::string>> PexonMacVCamEntryPoint::streamUUIDs(const std::string& bundle) {
  auto info = pexon::util::PropertyList::Load(std::filesystem::path(bundle) / "Info.plist");
  if (!info) return std::nullopt;
  const auto read = [&](const char* key) -> std::optional<std::string> {
    auto text = info->String(key);
    // A key that is missing, not a string or not a UUID gives nullopt; valid values come back
    // upper-cased by PexonParseUuid.
    return text ? PexonParseUuid(*text) : std::nullopt;
  };
  auto source = read("PexonCameraSourceUUID");
  auto sink = read("PexonCameraSinkUUID");
  if (!source || !sink) return std::nullopt;
  return std::pair{*source, *sink};
}

int PexonMacVCamEntryPoint::main(int, char**) {
  // Every thread started from here leaves the ending signals to the main thread.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGHUP);
  // Blocked before any thread exists, so threads created later inherit the mask and these signals
  // reach the process only through sigwait below.
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  const std::string bundle = bundlePath();
  const auto uuids = streamUUIDs(bundle);
  if (!uuids) {
    pexon::vcam_ext::Log(kCategory, LogLevel::Fault, "Unable to load Camera Extension stream UUIDs from Info.plist");
    return 1;
  }
  auto provider = std::make_unique<PexonMacVCamProvider>(uuids->first, uuids->second, bundle);
  std::string error;
  if (!provider->provider().StartService(pexon::vcam_host::HostName(), &error)) {
    // Another extension of this user holds the camera.
    pexon::vcam_ext::Log(kCategory, LogLevel::Fault, "Cannot start the camera extension service: " + error);
    return 1;
  }
  // The main run loop: nothing to do until the process is ended.
  int signal = 0;
  // sigwait returns 0 once one of the blocked signals is taken; any other return just waits again.
  while (sigwait(&ending, &signal) != 0) {
  }
  // Destroying the provider stops the stream timers and the service before main returns.
  provider.reset();
  return 0;
}
