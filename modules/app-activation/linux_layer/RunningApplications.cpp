/*
 * Builds the list of running applications from the X11 screen server's window list, and activates
 * an application through its windows. Windows are grouped into one entry per pid, in the order
 * each pid is first seen in that list. An entry is named by the desktop entry of its window's
 * executable, with the window's bundleId as the fallback.
 */
#include "linux_layer/RunningApplications.h"

#include <map>
#include <optional>

#include "platform/desktop/DesktopEntries.h"
#include "platform/screen/x11/X11Activation.h"
#include "platform/screen/x11/X11ScreenServer.h"

namespace pexon::app_activation {

std::vector<RunningApplication> RunningApplications() {
  std::vector<RunningApplication> applications;
  auto server = pexon::screen::X11ScreenServer::Create();
  std::map<pid_t, std::size_t> byPid;
  std::map<std::string, std::optional<std::string>> entryNames;  // by executable
  for (const auto& window : server->windows(false)) {
    // Skips windows with no pid, a pid of zero, or a value that turns negative as pid_t. `byPid`
    // holds each entry's index, so later windows of the same process join the existing entry.
    if (!window.pid || *window.pid == 0) continue;
    const auto pid = static_cast<pid_t>(*window.pid);
    if (pid <= 0) continue;
    if (auto known = byPid.find(pid); known != byPid.end()) {
      applications[known->second].windows.push_back(window.number);
      continue;
    }
    RunningApplication application;
    application.pid = pid;
    application.windows.push_back(window.number);
    if (!window.appPath.empty()) {
      auto cached = entryNames.find(window.appPath);
      // A miss is cached as nullopt as well, so each executable is looked up at most once per
      // call.
      if (cached == entryNames.end()) {
        std::optional<std::string> name;
        if (auto entry = pexon::desktop::FindEntryForExecutable(window.appPath)) name = entry->name;
        cached = entryNames.emplace(window.appPath, name).first;
      }
      if (cached->second) application.localizedName = *cached->second;
    }
    if (application.localizedName.empty()) application.localizedName = window.bundleId;
    byPid.emplace(pid, applications.size());
    applications.push_back(std::move(application));
  }
  return applications;
}

bool Activate(const RunningApplication& application) {
  // Tries the windows in stored order and stops at the first one ActivateWindow accepts. An
  // application with no windows gives false.
  for (std::uint32_t window : application.windows) {
    if (pexon::screen::x11::ActivateWindow(window)) return true;
  }
  return false;
}

}  // namespace pexon::app_activation
