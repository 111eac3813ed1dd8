#pragma once
// Running applications on this desktop: the processes that own top-level X11 windows (with a
// _NET_WM_PID), front to back, named by their desktop entry or their window class. Without a
// display there are none.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pexon::app_activation {

struct RunningApplication {
  pid_t pid = 0;
  std::string localizedName;
  std::vector<std::uint32_t> windows;  // the application's windows, front to back
};

// One entry per process, in the order of its front-most window.
std::vector<RunningApplication> RunningApplications();

// Brings the application's front-most window to the front with the keyboard focus; true when
// the focus is on it afterwards.
bool Activate(const RunningApplication& application);

}  // namespace pexon::app_activation
