/*
 * Takes still pictures of displays and windows for the source picker. PictureMonitors and
 * PictureWindows first fetch the shareable content, resolve each request against it and record an
 * error for any that cannot be resolved. TakeAll then sends the remaining screenshot requests
 * together and waits once, for all of them, up to the given bound. The result keeps one thumbnail
 * per request in request order, because each Shot carries the index of the thumbnail it fills.
 */
#include "device/screen/SourcePictures.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "device/screen/SCKCaptureSource.h"
#include "device/screen/ShareableContent.h"

namespace pexon::capture_platform::os {

namespace {

namespace screen = pexon::screen;

// One screenshot to take: position indexes its thumbnail, filter names the display or window, and
// size is the fitted picture size.
struct Shot {
  std::size_t position = 0;
  screen::Target filter;
  cv::Size size;
};

// Shared by the caller and every completion; the done flag turns late completions into no-ops.
struct Pictures {
  std::mutex mutex;
  std::condition_variable answered;
  std::vector<SourceThumbnail> thumbnails;
  // Completions still expected; the caller waits for this to reach zero.
  std::size_t outstanding = 0;
  bool done = false;
};

// Stamps the error on each thumbnail that has none yet, so a more specific earlier error is kept.
std::vector<SourceThumbnail> Failed(std::vector<SourceThumbnail> thumbnails,
                                    const std::string& error) {
  for (auto& thumbnail : thumbnails) {
    if (thumbnail.error.empty()) thumbnail.error = error;
  }
  return thumbnails;
}

std::vector<SourceThumbnail> TakeAll(screen::ScreenServer& server,
                                     std::vector<SourceThumbnail> thumbnails,
                                     const std::vector<Shot>& shots,
                                     std::chrono::milliseconds wait) {
  auto pictures = std::make_shared<Pictures>();
  pictures->thumbnails = std::move(thumbnails);
  // Set before any request is sent, so a completion that arrives at once decrements the full
  // count.
  pictures->outstanding = shots.size();
  for (const Shot& shot : shots) {
    const std::size_t position = shot.position;
    // The completion may run after this function has returned, so it captures only the shared
    // Pictures and the position, both by value.
    server.screenshot(shot.filter, shot.size.width, shot.size.height,
                      [pictures, position](cv::Mat picture, std::string error) {
                        std::lock_guard lock(pictures->mutex);
                        // Once the caller has stopped waiting, a late picture is discarded instead
                        // of being stored into state that is no longer read.
                        if (!pictures->done) {
                          SourceThumbnail& thumbnail = pictures->thumbnails[position];
                          thumbnail.picture = std::move(picture);
                          if (thumbnail.picture.empty()) {
                            // An empty picture counts as a failure even when no error string comes
                            // with it.
                            thumbnail.error = error.empty() ? std::string("no picture") : error;
                          }
                        }
                        // The guarded decrement keeps the count from wrapping below zero.
                        if (pictures->outstanding > 0) --pictures->outstanding;
                        pictures->answered.notify_all();
                      });
  }
  std::unique_lock lock(pictures->mutex);
  // The result is ignored: shots that did not finish are found below by having neither a picture
  // nor an error.
  pictures->answered.wait_for(lock, wait, [&] { return pictures->outstanding == 0; });
  // Set under the lock the completions take, so no completion changes a thumbnail after this
  // point.
  pictures->done = true;
  for (const Shot& shot : shots) {
    SourceThumbnail& thumbnail = pictures->thumbnails[shot.position];
    // Only shots with neither a picture nor an error are marked timed out; unresolved targets
    // already carry their own error.
    if (thumbnail.picture.empty() && thumbnail.error.empty()) thumbnail.error = "timed out";
  }
  // Returns a copy, since late completions still hold the shared Pictures.
  return pictures->thumbnails;
}

}  // namespace

// Scales uniformly to fit the bound, never enlarging, and rounds to the nearest pixel. Example:
// 3840x2160 into 320x240 gives scale min(1, 0.0833, 0.111) = 0.0833, so 320x180. Each side is at
// least 1, so a very thin source never yields a zero side.
cv::Size FitPicture(double w, double h, cv::Size bound) {
  // Content narrower or shorter than one unit gives 0x0.
  if (w < 1 || h < 1) return {0, 0};
  const double scale = std::min({1.0, bound.width / w, bound.height / h});
  const int width = static_cast<int>(w * scale + 0.5);
  const int height = static_cast<int>(h * scale + 0.5);
  return {std::max(1, width), std::max(1, height)};
}

std::vector<SourceThumbnail> PictureMonitors(screen::ScreenServer& server,
                                             const std::vector<int>& monitorIndexes,
                                             cv::Size maximum, std::chrono::milliseconds wait) {
  std::vector<SourceThumbnail> thumbnails;
  // Every request gets a thumbnail first, so failures are recorded in place; the index as text is
  // its id.
  for (int index : monitorIndexes) thumbnails.push_back({std::to_string(index), {}, false, {}});
  const auto content = ShareableContentSync(server);
  // Without content, every requested monitor gets the same error and no screenshot is taken.
  if (!content) return Failed(std::move(thumbnails), "no shareable content");
  const auto monitors = SCKCaptureSource::enumerateMonitors(server);
  std::vector<Shot> shots;
  for (std::size_t i = 0; i < monitorIndexes.size(); ++i) {
    const int index = monitorIndexes[i];
    // Negative or out-of-range indexes get an error instead of a shot.
    if (index < 0 || index >= static_cast<int>(monitors.size())) {
      thumbnails[i].error = "no such monitor";
      continue;
    }
    const MonitorInfo& monitor = monitors[static_cast<std::size_t>(index)];
    const auto display = std::find_if(
        content->displays.begin(), content->displays.end(),
        [&](const screen::Display& d) { return monitor.displayId && d.id == *monitor.displayId; });
    if (display == content->displays.end()) {
      thumbnails[i].error = "display not shareable";
      continue;
    }
    // The request position i, not the monitor index, is stored, because thumbnails follow request
    // order.
    shots.push_back({i, {screen::TargetKind::kDisplay, display->id},
                     FitPicture(monitor.width, monitor.height, maximum)});
  }
  return TakeAll(server, std::move(thumbnails), shots, wait);
}

std::vector<SourceThumbnail> PictureWindows(screen::ScreenServer& server,
                                            const std::vector<std::string>& windowHandles,
                                            cv::Size maximum, std::chrono::milliseconds wait) {
  std::vector<SourceThumbnail> thumbnails;
  for (const auto& handle : windowHandles) thumbnails.push_back({handle, {}, true, {}});
  const auto content = ShareableContentSync(server);
  if (!content) return Failed(std::move(thumbnails), "no shareable content");
  std::vector<Shot> shots;
  for (std::size_t i = 0; i < windowHandles.size(); ++i) {
    // Number 0 is treated as no window, even if the content listed one with that number.
    const std::uint32_t number = WindowNumberOf(windowHandles[i]);
    const auto window = std::find_if(content->windows.begin(), content->windows.end(),
                                     [&](const screen::Window& w) { return w.number == number; });
    if (number == 0 || window == content->windows.end()) {
      thumbnails[i].error = "window not shareable";
      continue;
    }
    // X11 windows are measured in pixels already: no points-to-pixels scale.
    shots.push_back({i, {screen::TargetKind::kWindow, number},
                     FitPicture(window->width, window->height, maximum)});
  }
  return TakeAll(server, std::move(thumbnails), shots, wait);
}

}  // namespace pexon::capture_platform::os
