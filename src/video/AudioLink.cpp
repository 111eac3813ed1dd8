/*
 * Keeps the process-wide audio link behind one mutex; each reader gets its own shared reference,
 * so rebinding cannot free a link in use.
 */
#include "video/AudioLink.h"

#include <mutex>

namespace pexon::video {
namespace {
std::mutex gLinkMutex;
std::shared_ptr<AudioLink> gLink;
}  // namespace

std::shared_ptr<AudioLink> CurrentAudioLink() {
  std::lock_guard lock(gLinkMutex);
  return gLink;
}

void BindAudioLink(std::shared_ptr<AudioLink> link) {
  std::lock_guard lock(gLinkMutex);
  gLink = std::move(link);
}

}  // namespace pexon::video
