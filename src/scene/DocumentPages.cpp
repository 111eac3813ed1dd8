/*
 * Runs the page protocol with the document renderer over a socket. Serve owns one connection: its
 * read loop matches newline-ended JSON replies to waiting requests while a writer thread drains
 * the shared outgoing queue. Acquire registers a request under a new id, queues an acquire line
 * and polls until a reply, cancellation or the deadline; the page handle sends a release line when
 * its last copy goes. All shared state sits in one Bridge under its mutex, and each connection
 * gets a new number so late work of an old connection is ignored.
 */
#include "scene/DocumentPages.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/Paths.h"
#include "platform/clock/Clock.h"
#include "scene/DocumentResources.h"
#include "session/SessionConfig.h"
#include "platform/SignalStack.h"
#include "util/BoundedJson.h"

namespace pexon::documents {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Acquire rechecks cancel and its deadline at this interval, and the receive timeout lets Serve
// recheck keepGoing and closing at least every 250 ms.
constexpr auto kPoll = std::chrono::milliseconds(25);
constexpr auto kAcquireDeadline = std::chrono::seconds(125);
constexpr long kReceiveTimeoutMs = 250;
constexpr long kSendTimeoutMs = 2000;
constexpr std::size_t kReadSize = 4096;
// Longest reply line accepted, without its newline; a longer line, or an unterminated fragment
// past this size, ends the connection.
constexpr std::size_t kMaxReplyLine = 16384;
constexpr std::size_t kMaxWaitingRequests = 128;
constexpr std::size_t kMaxQueuedForAcquire = 256;
// Releases get a larger outgoing limit than acquires, so a release still fits when acquires are
// already refused.
constexpr std::size_t kMaxQueuedForRelease = 512;
constexpr std::size_t kMaxIntentKeys = 128;

// One waiting Acquire.
struct Request {
  std::condition_variable cv;
  // done, path and error change only under the Bridge mutex, and done is set once, by a reply or
  // by FailWaiting.
  bool done = false;
  std::string path;
  std::string error;
};

// The renderer state of the process.
struct Bridge {
  std::mutex mutex;
  std::condition_variable cv;
  // Each Serve takes the next number; a disconnect, release or writer carrying an older number
  // does nothing.
  std::uint64_t connection = 0;
  bool connected = false;
  // Tells the writer and the read loop to stop; it stays set until the next Serve clears it.
  bool closing = false;
  std::deque<std::string> outgoing;
  std::map<std::string, std::shared_ptr<Request>> requests;
  // Ids are decimal strings from 1 upward, unique across connections.
  std::atomic<std::uint64_t> nextId{0};
};

Bridge& State() {
  static Bridge* bridge = new Bridge;  // lives for the process: page handles may outlive statics
  return *bridge;
}

// When set, Now reads this clock so tests can drive the deadlines.
std::atomic<pexon::platform::Clock*> g_testClock{nullptr};

std::chrono::steady_clock::time_point Now() {
  if (pexon::platform::Clock* clock = g_testClock.load()) return clock->SteadyNow();
  return pexon::platform::AppClock().SteadyNow();
}

// Ends every request still waiting with `error`. Caller holds the state lock.
void FailWaiting(Bridge& state, const std::string& error) {
  for (auto& [id, request] : state.requests) {
    if (request->done) continue;
    request->error = error;
    request->done = true;
    request->cv.notify_all();
  }
}

// Abandons the connection when it is still the current one.
void Disconnected(Bridge& state, std::uint64_t connection) {
  std::lock_guard lock(state.mutex);
  // A newer connection may already be served, and failing its requests here would end them
  // wrongly.
  if (state.connection != connection) return;
  state.connected = false;
  state.closing = true;
  state.outgoing.clear();
  FailWaiting(state, "Document renderer disconnected while preparing the page");
  state.cv.notify_all();
}

void Release(const std::string& id, std::uint64_t connection) {
  Bridge& state = State();
  std::lock_guard lock(state.mutex);
  // A release for a page of an earlier connection is dropped, since that renderer is gone.
  if (!state.connected || state.connection != connection) return;
  if (state.outgoing.size() < kMaxQueuedForRelease) {
    state.outgoing.push_back(json{{"id", id}, {"type", "release"}}.dump() + "\n");
    state.cv.notify_all();
    return;
  }
  // A full queue means the renderer is not reading, so the connection is dropped and every waiting
  // request fails rather than the release being lost silently.
  state.connected = false;
  state.closing = true;
  state.outgoing.clear();
  FailWaiting(state, "Document renderer could not keep up with page releases");
  state.cv.notify_all();
}

// Sends a release for its request when the last copy of a page's handle goes.
struct HeldPage {
  std::string id;
  std::uint64_t connection;
  HeldPage(std::string i, std::uint64_t c) : id(std::move(i)), connection(c) {}
  HeldPage(const HeldPage&) = delete;
  HeldPage& operator=(const HeldPage&) = delete;
  // A throwing destructor would terminate the process, so any error of Release is swallowed.
  ~HeldPage() {
    try {
      Release(id, connection);
    } catch (...) {
    }
  }
};

bool SendLine(int fd, const std::string& line) {
  std::size_t sent = 0;
  while (sent < line.size()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a send timeout or closed socket ends
    // the line as failed.
    const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void WriteLines(int fd, std::uint64_t connection) {
  Bridge& state = State();
  std::unique_lock lock(state.mutex);
  const auto abandoned = [&] { return state.closing || state.connection != connection; };
  for (;;) {
    state.cv.wait(lock, [&] { return abandoned() || !state.outgoing.empty(); });
    if (abandoned()) return;
    std::string line = std::move(state.outgoing.front());
    state.outgoing.pop_front();
    // The lock is released during the send so a slow socket does not hold up Acquire, Release or
    // reply handling.
    lock.unlock();
    if (!SendLine(fd, line)) {
      Disconnected(state, connection);
      return;
    }
    lock.lock();
  }
}

void SetTimeout(int fd, int option, long ms) {
  timeval tv{};
  // e.g. 2000 ms gives 2 s and 0 µs; 250 ms gives 0 s and 250000 µs.
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv));
}

// Handles one reply line of the renderer.
void HandleReply(Bridge& state, const std::string& text) {
  const json reply = pexon::util::ParseBoundedJson(text);
  // A reply without a string id throws, which ends the connection through Serve.
  const std::string id = reply.at("id").get<std::string>();
  bool empty = false;
  {
    std::lock_guard lock(state.mutex);
    const auto it = state.requests.find(id);
    // Replies for unknown ids, such as a request that timed out or was cancelled, are ignored.
    if (it == state.requests.end() || it->second->done) return;
    Request& request = *it->second;
    const auto path = reply.find("path");
    const auto error = reply.find("error");
    std::string pathText = path != reply.end() ? path->get<std::string>() : std::string();
    std::string errorText = error != reply.end() ? error->get<std::string>() : std::string();
    // A reply with neither a path nor an error is a protocol break; the throw waits until the lock
    // is released.
    if (pathText.empty() && errorText.empty()) {
      empty = true;
    } else {
      request.path = std::move(pathText);
      request.error = std::move(errorText);
      request.done = true;
      request.cv.notify_all();
    }
  }
  if (empty) throw std::runtime_error("Document renderer returned neither a page nor an error");
}

// Handles every complete line in `buffer`; throws on a protocol break.
void HandleLines(Bridge& state, std::string& buffer) {
  for (;;) {
    const std::size_t end = buffer.find('\n');
    if (end == std::string::npos) {
      if (buffer.size() > kMaxReplyLine) throw std::runtime_error("Overlong document renderer reply");
      return;
    }
    // With kMaxReplyLine 16384, a line of 16384 bytes passes and one of 16385 throws.
    if (end > kMaxReplyLine) throw std::runtime_error("Overlong document renderer reply");
    const std::string line = buffer.substr(0, end);
    buffer.erase(0, end + 1);
    HandleReply(state, line);
  }
}

std::string PageFileName(int page) {
  char name[32];
  // e.g. page 3 gives page-03.png and page 120 gives page-120.png.
  std::snprintf(name, sizeof(name), "page-%02d.png", page);
  return name;
}

// Maps each change key to the flag of its newest change; weak pointers let finished changes
// expire.
struct Intents {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<std::atomic<bool>>> byKey;
};

Intents& PageIntents() {
  static Intents* intents = new Intents;
  return *intents;
}

}  // namespace

namespace detail {
void UseClockForTesting(pexon::platform::Clock* clock) { g_testClock.store(clock); }
}  // namespace detail

void Serve(int socket, const std::function<bool()>& keepGoing) {
  Bridge& state = State();
  std::uint64_t connection = 0;
  {
    std::lock_guard lock(state.mutex);
    // Only one renderer is served at a time; a second caller gets an exception and its socket is
    // left untouched.
    if (state.connected) throw std::runtime_error("A document renderer is already connected");
    // Taking the next number first makes anything tied to the previous connection stale.
    connection = ++state.connection;
    state.connected = true;
    state.closing = false;
    // Wakes Acquire calls waiting for a renderer to connect.
    state.cv.notify_all();
  }
  SetTimeout(socket, SO_RCVTIMEO, kReceiveTimeoutMs);
  SetTimeout(socket, SO_SNDTIMEO, kSendTimeoutMs);
  std::thread writer;
  try {
    writer = std::thread([socket, connection] {
      pexon::platform::EnsureSignalStack();
      WriteLines(socket, connection);
    });
    std::string buffer;
    char chunk[kReadSize];
    while (keepGoing()) {
      const ssize_t n = ::recv(socket, chunk, sizeof(chunk), 0);
      if (n < 0) {
        // A receive timeout is no error: the loop rechecks keepGoing and whether this connection
        // was abandoned, e.g. by a failed send or an overflowing release queue.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          std::lock_guard lock(state.mutex);
          if (state.closing || state.connection != connection) break;
          continue;
        }
        break;
      }
      // 0 bytes means the renderer closed its side.
      if (n == 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      HandleLines(state, buffer);
    }
  } catch (...) {
    // Disconnected sets closing, which ends WriteLines, so the join cannot hang before the
    // exception goes on.
    Disconnected(state, connection);
    if (writer.joinable()) writer.join();
    throw;
  }
  Disconnected(state, connection);
  writer.join();
}

Page Acquire(const std::string& hash, int page, bool foreground, const std::function<bool()>& cancel) {
  if (page < 1) throw std::runtime_error("Document page must be positive");
  const std::optional<json> metadata = detail::Metadata(hash);
  // Documents that are not retained, including ones without metadata, use a stored page file; no
  // renderer is asked and the handle stays empty.
  if (!metadata || !metadata->is_object() || !metadata->contains("retained_pdf")) {
    Page result;
    result.path = (detail::Folder(hash) / PageFileName(page)).wstring();
    return result;
  }
  if (cancel && !cancel()) throw PageRequestCancelled("Document page request was superseded");

  const auto deadline = Now() + kAcquireDeadline;
  const std::string id = std::to_string(State().nextId.fetch_add(1) + 1);
  auto request = std::make_shared<Request>();
  Bridge& state = State();
  std::unique_lock lock(state.mutex);
  // Waits in 25 ms steps for a renderer, rechecking cancel; the same 125 s deadline then also
  // covers the reply.
  while (!state.connected) {
    if (cancel && !cancel()) {
      throw PageRequestCancelled("Document page request was cancelled before the renderer connected");
    }
    if (Now() >= deadline) throw std::runtime_error("Document renderer is unavailable");
    state.cv.wait_for(lock, kPoll);
  }
  if (state.requests.size() >= kMaxWaitingRequests) throw std::runtime_error("Too many pending document readers");
  const std::uint64_t connection = state.connection;
  state.requests.emplace(id, request);
  try {
    std::string line =
        json{{"foreground", foreground}, {"hash", hash}, {"id", id}, {"page", page}, {"type", "acquire"}}.dump() +
        "\n";
    if (!state.connected) throw std::runtime_error("Document renderer is disconnected");
    if (state.outgoing.size() >= kMaxQueuedForAcquire) {
      throw std::runtime_error("Too many pending document requests");
    }
    state.outgoing.push_back(std::move(line));
    state.cv.notify_all();
  } catch (...) {
    state.requests.erase(id);
    throw;
  }

  while (!request->done) {
    const bool cancelled = cancel && !cancel();
    // A release is still sent on cancel or timeout since the renderer may already hold the page;
    // the lock is dropped first because Release takes it.
    if (cancelled || Now() >= deadline) {
      state.requests.erase(id);
      lock.unlock();
      Release(id, connection);
      if (cancelled) throw PageRequestCancelled("Document page request was cancelled");
      throw std::runtime_error("Document page request timed out");
    }
    request->cv.wait_for(lock, kPoll);
  }
  state.requests.erase(id);
  // An error reply, or the error set by FailWaiting on disconnect, becomes an exception here,
  // before any handle exists.
  if (!request->error.empty()) throw std::runtime_error(request->error);
  lock.unlock();

  Page result;
  // The handle exists before the path checks, so a rejected path still releases the page when the
  // result is destroyed on the throw.
  result.handle = std::make_shared<HeldPage>(id, connection);
  const fs::path cache = fs::weakly_canonical(getPexonResourcesPath() / "cache" / "document-pages");
  const fs::path path = fs::canonical(fs::path(SessionConfigLoader::Utf8ToWide(request->path)));
  const fs::path relative = path.lexically_relative(cache);
  std::error_code ec;
  // The canonical path must lie inside the page cache and be a regular file, e.g.
  // cache/document-pages/a/p.png gives relative a/p.png and passes, while ../x.png fails.
  if (relative.empty() || relative.has_root_path() || *relative.begin() == ".." ||
      !fs::is_regular_file(path, ec)) {
    throw std::runtime_error("Document renderer returned an unsafe page path");
  }
  result.path = path.wstring();
  return result;
}

Page PrepareChange(const std::string& hash, int page, const std::string& key) {
  // Documents that are not retained need no renderer, so the Page is empty and has no wanted or
  // commit.
  if (!IsRetained(hash)) return Page{};
  auto intent = std::make_shared<std::atomic<bool>>(true);
  Intents& intents = PageIntents();
  {
    std::lock_guard lock(intents.mutex);
    auto& slot = intents.byKey[key];
    // A newer change under the same key clears the older flag, so the older Acquire gives up at
    // its next poll and its commit throws.
    if (auto older = slot.lock()) older->store(false);
    slot = intent;
    // Expired entries are pruned only once the map grows past 128 keys.
    if (intents.byKey.size() > kMaxIntentKeys) {
      std::erase_if(intents.byKey, [](const auto& entry) { return entry.second.expired(); });
    }
  }
  Page result = Acquire(hash, page, true, [intent] { return intent->load(); });
  result.wanted = [intent] { return intent->load(); };
  result.commit = [intent](const std::function<void()>& action) {
    // The check and the action run under the intents lock, so no newer change can clear this flag
    // between them.
    std::lock_guard lock(PageIntents().mutex);
    if (!intent->load()) throw std::runtime_error("Document page request was superseded before commit");
    action();
  };
  return result;
}

}  // namespace pexon::documents
