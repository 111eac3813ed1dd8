/*
 * Runs a service on one background thread. Start binds the listener, makes a wake eventfd and
 * moves the listener into a thread that runs Serve. Stop sets stop_, writes to the eventfd to end
 * the blocking poll and joins the thread. Each pass of Serve polls the eventfd, the listener and
 * every connection, drains each ready connection into the handler, drops the failed or closed ones
 * and then accepts pending connections. Connections live only in Serve's local vector, so they all
 * close when the thread ends.
 */
#include "platform/ipc/LocalService.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/Threads.h"

namespace pexon::ipc {

LocalService::~LocalService() { Stop(); }

bool LocalService::Start(Options options, Handler handler, int* error) {
  // Any running thread is stopped first, even if binding the new name then fails.
  Stop();
  std::optional<LocalListener> listener = LocalListener::Listen(options.name, options.backlog, error);
  if (!listener) return false;
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) {
    if (error) *error = errno;
    return false;
  }
  options_ = std::move(options);
  handler_ = std::move(handler);
  wake_ = std::move(wake);
  // Cleared here because a previous Stop left it true, and Serve would otherwise exit at once.
  stop_.store(false);
  thread_ = std::thread([this, l = std::move(*listener)]() mutable { Serve(std::move(l)); });
  return true;
}

void LocalService::Stop() {
  if (!thread_.joinable()) return;
  stop_.store(true);
  const uint64_t one = 1;
  // Adds 1 to the eventfd's counter, which makes it readable and ends the infinite poll.
  [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof(one));
  thread_.join();
  // Released only after the join, because Serve polls this descriptor until it returns.
  wake_.reset();
}

void LocalService::Serve(LocalListener listener) {
  if (!options_.threadName.empty()) pexon::platform::NameCurrentThread(options_.threadName, false);
  std::vector<LocalConnection> connections;
  std::vector<uint8_t> buffer(options_.receiveCapacity);
  std::vector<pollfd> polls;
  while (!stop_.load()) {
    polls.clear();
    // Slot 0 is the wake descriptor and slot 1 the listener; connection i sits at slot i+2.
    polls.push_back({wake_.get(), POLLIN, 0});
    polls.push_back({listener.fd(), POLLIN, 0});
    for (const LocalConnection& c : connections) polls.push_back({c.fd(), POLLIN, 0});
    const int r = ::poll(polls.data(), polls.size(), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Any poll error other than EINTR ends the thread.
      break;
    }
    if (stop_.load()) break;
    // Serve the connections that were ready, then take new ones.
    std::vector<bool> drop(connections.size(), false);
    for (size_t i = 0; i < connections.size(); ++i) {
      const short revents = polls[i + 2].revents;
      if (revents == 0) continue;
      const LocalConnection& connection = connections[i];
      // Everything queued on this connection, without blocking.
      while (!drop[i]) {
        ReceiveResult got = connection.Receive(buffer.data(), buffer.size(), options_.maxFds, 0);
        // TimedOut means nothing more is queued. Any other status that is not ok drops the
        // connection.
        if (got.status == IoStatus::TimedOut) break;
        if (!got.ok()) {
          drop[i] = true;
          break;
        }
        Request request;
        request.data = buffer.data();
        request.length = got.length;
        request.truncated = got.truncated;
        request.fds = &got.fds;
        request.peer = connection.Peer();
        if (handler_(connection, request) == Verdict::Close) drop[i] = true;
      }
      // A hangup or error with no input left to read drops the connection.
      if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && !(revents & POLLIN)) drop[i] = true;
    }
    // Erasing from the back keeps the lower indices valid while drop is read.
    for (size_t i = connections.size(); i-- > 0;) {
      if (drop[i]) connections.erase(connections.begin() + std::ptrdiff_t(i));
    }
    if (polls[1].revents & POLLIN) {
      while (std::optional<LocalConnection> accepted = listener.Accept()) {
        if (connections.size() >= options_.maxConnections) continue;  // closed as it goes
        connections.push_back(std::move(*accepted));
      }
    }
  }
}

}  // namespace pexon::ipc
