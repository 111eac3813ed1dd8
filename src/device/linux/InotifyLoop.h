#pragma once
// The reading loop of the Linux hot-plug monitors: waits on an inotify descriptor and a stop
// descriptor, and hands each event to `onEvents` as one batch, until the stop descriptor fires.
#include <sys/inotify.h>

#include <functional>

namespace pexon::device {

// `onEvent` is called for every event of a read; `onBatch`, when set, after each read.
void RunInotifyLoop(int inotifyFd, int stopFd, const std::function<void(const inotify_event&)>& onEvent,
                    const std::function<void()>& onBatch = {});

}  // namespace pexon::device
