/*
 * Turns the screen server's callback-based shareable-content query into a blocking call with a
 * time bound, and maps the server's desktop numbers to Space identifiers. ShareableContentSync
 * shares a heap-held answer with the completion, so a completion that arrives after the caller has
 * returned still writes into live memory. WindowSpaces::Read builds the desktop and full-screen
 * Space lists once, and `of` maps one window onto them, expanding a window that sits on all
 * desktops.
 */
#include "device/screen/ShareableContent.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "logging/Log.h"

namespace pexon::capture_platform {

std::optional<pexon::screen::Content> ShareableContentSync(pexon::screen::ScreenServer& server,
                                                           std::chrono::milliseconds bound) {
  // Shared with the completion, which may arrive after the wait has ended.
  struct Answer {
    std::mutex mutex;
    std::condition_variable done;
    bool arrived = false;
    std::optional<pexon::screen::Content> content;
    std::string error;
  };
  // The shared_ptr is captured by value in the completion, so the answer lives until whichever
  // side finishes last; a stack object would be gone once the wait timed out.
  auto answer = std::make_shared<Answer>();
  server.shareableContent([answer](std::optional<pexon::screen::Content> content,
                                   std::string error) {
    // Writing the fields and setting arrived under the lock means the waiter's predicate never
    // sees arrived true while content is half written.
    std::lock_guard lock(answer->mutex);
    answer->content = std::move(content);
    answer->error = std::move(error);
    answer->arrived = true;
    answer->done.notify_all();
  });
  std::unique_lock lock(answer->mutex);
  // The predicate covers spurious wakeups and a completion that ran before the wait began.
  // wait_for returns false only when the bound expired with arrived still false.
  if (!answer->done.wait_for(lock, bound, [&] { return answer->arrived; })) {
    PEXON_ERROR("video", "SCShareableContent query timed out (5s)");
    return std::nullopt;
  }
  // A completion without content is a failure; an empty error string is logged as "unknown error".
  if (!answer->content) {
    PEXON_ERROR("video", "SCShareableContent error: {}",
                answer->error.empty() ? std::string("unknown error") : answer->error);
    return std::nullopt;
  }
  return std::move(answer->content);
}

std::optional<WindowSpaces> WindowSpaces::Read(pexon::screen::ScreenServer& server) {
  const auto desktops = server.desktops();
  if (!desktops) {
    PEXON_WARN("video",
               "WindowSpaces: the window server's Space calls are missing; listing on-screen "
               "windows only");
    return std::nullopt;
  }
  // With no desktop count, a zero count or no current desktop, no Space list can be built.
  if (!desktops->count || *desktops->count == 0 || !desktops->current) {
    PEXON_WARN("video", "WindowSpaces: the window server listed no displays' Spaces");
    return std::nullopt;
  }
  WindowSpaces spaces;
  // Desktop numbers are 0-based and Spaces 1-based, so desktop 2 is Space 3. One current entry is
  // recorded whatever the number of displays.
  spaces.current.push_back(std::uint64_t{*desktops->current} + 1);
  // Bound the list: the count comes from another client's property.
  const std::uint32_t count = std::min<std::uint32_t>(*desktops->count, 1024);
  for (std::uint32_t d = 0; d < count; ++d) {
    spaces.desktops.push_back(std::uint64_t{d} + 1);
    // Full-screen Spaces start at 2^32, above any desktop Space built here; desktop 0's
    // full-screen Space is kFullscreenSpace itself.
    spaces.fullScreen.push_back(kFullscreenSpace + d);
  }
  return spaces;
}

std::vector<std::uint64_t> WindowSpaces::of(const pexon::screen::Window& window) const {
  std::vector<std::uint64_t> out;
  // A window with no desktop belongs to no Space.
  if (!window.desktop) return out;
  auto add = [&](std::uint64_t desktop) {
    // Example: a full-screen window on desktop 2 maps to kFullscreenSpace + 2, a normal one to
    // Space 3.
    out.push_back(window.fullscreen ? kFullscreenSpace + desktop : desktop + 1);
  };
  if (*window.desktop == pexon::screen::Window::kAllDesktops) {
    // A window on all desktops gets one Space per desktop in the list; with an empty list it gets
    // none.
    for (std::size_t d = 0; d < desktops.size(); ++d) add(d);
  } else {
    add(*window.desktop);
  }
  return out;
}

}  // namespace pexon::capture_platform
