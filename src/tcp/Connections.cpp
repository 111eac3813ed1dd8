/*
 * Keeps the registry behind one mutex that every method but the destructor takes, so phases,
 * given-up flags and the counts read from them change together. An entry starts Reading; LineRead
 * moves it to Running, EnterStream to Stream and Replied to Closing. CountCommands counts every
 * entry that is neither given up nor streaming, and CountLeaving counts every given-up one.
 * Sockets are closed by Close, after the entry is found in the list, and by the destructor.
 */
#include "tcp/Connections.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace pexon::tcp {

Connections::~Connections() {
  for (const auto& entry : entries_) ::close(entry->fd);
}

Connections::Admission Connections::Admit(int fd, std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mutex_);
  Admission admission = Admission::Admitted;
  // Example at 64 of 64: the oldest entry still Reading and not given up is marked and now counts
  // as leaving, so the newcomer keeps the commands at 64. With no such entry, or with leaving at
  // its bound, the newcomer is refused.
  if (CountCommands() >= maxCommands_) {
    if (CountLeaving() >= maxLeaving_) return Admission::Refused;
    const auto oldest = std::find_if(entries_.begin(), entries_.end(), [](const std::shared_ptr<Entry>& e) {
      return e->phase == Phase::Reading && !e->givenUp.load();
    });
    if (oldest == entries_.end()) return Admission::Refused;
    (*oldest)->givenUp.store(true);
    (void)::shutdown((*oldest)->fd, SHUT_RD);
    admission = Admission::AdmittedInPlaceOfAnother;
  }
  entry = entries_.emplace_back(std::make_shared<Entry>(fd));
  return admission;
}

bool Connections::LineRead(Entry& entry, bool wholeLine) {
  std::lock_guard lock(mutex_);
  // A given-up entry whose whole line arrived still runs, and it stays counted as leaving, not as
  // a command.
  if (entry.givenUp.load() && !wholeLine) return false;
  entry.phase = Phase::Running;
  return true;
}

bool Connections::EnterStream(Entry& entry) {
  std::lock_guard lock(mutex_);
  const auto streams = std::count_if(entries_.begin(), entries_.end(),
                                     [](const std::shared_ptr<Entry>& e) { return e->phase == Phase::Stream; });
  if (static_cast<std::size_t>(streams) >= maxStreams_) return false;
  entry.phase = Phase::Stream;
  return true;
}

void Connections::Replied(Entry& entry) {
  std::lock_guard lock(mutex_);
  entry.phase = Phase::Closing;
}

void Connections::Close(const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mutex_);
  const auto it = std::find(entries_.begin(), entries_.end(), entry);
  if (it == entries_.end()) return;
  ::close(entry->fd);
  entries_.erase(it);
}

std::size_t Connections::CountCommands() const {
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const std::shared_ptr<Entry>& e) {
    return !e->givenUp.load() && e->phase != Phase::Stream;
  }));
}

std::size_t Connections::CountLeaving() const {
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const std::shared_ptr<Entry>& e) { return e->givenUp.load(); }));
}

}  // namespace pexon::tcp
