#pragma once
// Application focus on X11: which process owns the active window, and bringing a window to the
// front with the keyboard focus. Each call opens its own connection to the display named by
// DISPLAY; without a display nothing is active and nothing can be activated.
#include <cstdint>
#include <optional>

namespace pexon::screen::x11 {

// The _NET_WM_PID of the window named by the root's _NET_ACTIVE_WINDOW; nullopt when there is
// no display, no active window or no pid on it.
std::optional<std::uint32_t> ActiveWindowPid();

// Raises the window, asks the window manager to activate it (_NET_ACTIVE_WINDOW) and gives it
// the input focus; true when the focus is on the window afterwards.
bool ActivateWindow(std::uint32_t window);

}  // namespace pexon::screen::x11
