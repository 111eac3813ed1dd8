/*
 * Blocks in poll on both descriptors with no timeout. It returns when the stop descriptor shows
 * any activity, or when poll fails with anything other than EINTR.
 */
#include "device/linux/InotifyLoop.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace pexon::device {

void RunInotifyLoop(int inotifyFd, int stopFd, const std::function<void(const inotify_event&)>& onEvent,
                    const std::function<void()>& onBatch) {
  // The buffer is aligned for inotify_event because events are read in place from it.
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const ssize_t length = ::read(inotifyFd, buffer, sizeof buffer);
    // A nonblocking read with nothing ready, or a failed read, simply returns to polling.
    if (length <= 0) continue;
    for (ssize_t offset = 0; offset < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      // Each record is the fixed header plus `len` bytes of name, so the next event starts that
      // far on.
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      onEvent(*event);
    }
    if (onBatch) onBatch();
  }
}

}  // namespace pexon::device
