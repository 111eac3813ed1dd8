#pragma once
// The questions screen capture asks the screen server: what can be captured now (bounded to
// 5 s), and where a window sits among the desktops when it is not on screen.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/screen/ScreenServer.h"

namespace pexon::capture_platform {

// The shareable content, or none after logging why ("video").
std::optional<pexon::screen::Content> ShareableContentSync(
    pexon::screen::ScreenServer& server,
    std::chrono::milliseconds bound = std::chrono::seconds(5));

// The desktop layout at one moment. Desktop n is the Space n + 1; a window in full-screen state
// on desktop n sits on the full-screen Space kFullscreenSpace + n.
struct WindowSpaces {
  static constexpr std::uint64_t kFullscreenSpace = std::uint64_t{1} << 32;

  std::vector<std::uint64_t> current;     // the current Space of each display
  std::vector<std::uint64_t> fullScreen;  // full-screen Spaces
  std::vector<std::uint64_t> desktops;    // every desktop Space, in order (1-based desktop number)

  // None after a warning when no window manager publishes desktops.
  static std::optional<WindowSpaces> Read(pexon::screen::ScreenServer& server);
  // The Spaces holding the window.
  std::vector<std::uint64_t> of(const pexon::screen::Window& window) const;
};

}  // namespace pexon::capture_platform
