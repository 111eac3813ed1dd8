/*
 * Client side of the test renderer. The constructor connects a blocking TCP socket to the loopback
 * port, sends the subscribe line and starts a reader thread. ReadLoop records each chunk and
 * splits complete lines into lines_ under mutex_, wakes waiters, and then answers acquire lines
 * outside the lock through Send. WaitFor and WaitClosed sleep on changed_ until a line matches or
 * the reader sets closed_. Free helpers pick a loopback port and build acquire and release lines.
 */
#include "scene/TestDocumentRenderer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

namespace pexon::test {

namespace {
// The shared time limit for WaitFor and WaitClosed.
constexpr auto kWait = std::chrono::seconds(10);

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure fd_ becomes -1. Later calls check it, so Send does nothing and ReadLoop exits at
  // once, marking the connection closed.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
}  // namespace

TestDocumentRenderer::TestDocumentRenderer(int port, const std::string& token, Answer answer)
    : fd_(ConnectLoopback(port)), answer_(std::move(answer)) {
  const nlohmann::json subscribe = {{"action", "SUBSCRIBE_DOCUMENT_PAGES"}, {"auth_token", token}};
  Send(subscribe.dump() + "\n");
  // Started last because the thread reads fd_ and answer_, which are set above.
  reader_ = std::thread([this] { ReadLoop(); });
}

TestDocumentRenderer::~TestDocumentRenderer() {
  // shutdown wakes the reader's blocking recv so join returns; the descriptor is closed only after
  // the join, so the reader never uses a closed or reused fd.
  Close();
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
}

void TestDocumentRenderer::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    // MSG_NOSIGNAL turns writing to a closed peer into an error instead of a SIGPIPE that would
    // end the test process. On an error, the rest of the bytes is dropped silently.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void TestDocumentRenderer::Close() {
  // The descriptor stays open until the destructor, so the reader sees end of stream rather than a
  // closed fd.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TestDocumentRenderer::ReadLoop() {
  char chunk[4096];
  std::string pending;
  for (;;) {
    const ssize_t n = fd_ >= 0 ? ::recv(fd_, chunk, sizeof(chunk), 0) : 0;
    if (n <= 0) break;
    std::vector<std::string> complete;
    {
      std::lock_guard lock(mutex_);
      received_.append(chunk, static_cast<std::size_t>(n));
      // pending carries a partial line across chunks: chunks "a\nb" then "c\n" give the lines "a"
      // and "bc". Text after the last newline at end of stream reaches only received_.
      pending.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        complete.push_back(pending.substr(0, end));
        lines_.push_back(complete.back());
        pending.erase(0, end + 1);
      }
    }
    changed_.notify_all();
    for (const std::string& line : complete) {
      if (!answer_) continue;
      // Lines that are not JSON are skipped, because parsing does not throw. Replies go out on
      // this reader thread.
      const auto message = nlohmann::json::parse(line, nullptr, false);
      if (message.is_object() && message.value("type", "") == "acquire") {
        if (auto reply = answer_(message)) Send(*reply + "\n");
      }
    }
  }
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::optional<nlohmann::json> TestDocumentRenderer::WaitFor(const std::function<bool(const nlohmann::json&)>& match) {
  std::unique_lock lock(mutex_);
  std::optional<nlohmann::json> found;
  // Every wake re-parses all lines from the start, so this returns the first match ever received,
  // including lines from before the call. It gives nullopt on timeout or on closure without a
  // match.
  changed_.wait_for(lock, kWait, [&] {
    for (const std::string& line : lines_) {
      const auto message = nlohmann::json::parse(line, nullptr, false);
      if (!message.is_discarded() && match(message)) {
        found = message;
        return true;
      }
    }
    return closed_;
  });
  return found;
}

bool TestDocumentRenderer::WaitClosed() {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kWait, [&] { return closed_; });
}

std::string TestDocumentRenderer::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<std::string> TestDocumentRenderer::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

TestDocumentRenderer::Answer PagesInto(const std::filesystem::path& cacheFolder) {
  return [cacheFolder](const nlohmann::json& acquire) -> std::optional<std::string> {
    std::filesystem::create_directories(cacheFolder);
    const std::string id = acquire.at("id").get<std::string>();
    // Hash, page and id together make a distinct file per acquire: hash h, page 3 and id 7 give
    // "h-3-7.png".
    const auto file = cacheFolder / (acquire.at("hash").get<std::string>() + "-" +
                                     std::to_string(acquire.at("page").get<int>()) + "-" + id + ".png");
    std::ofstream(file, std::ios::binary) << "page";
    return nlohmann::json{{"id", id}, {"path", file.string()}}.dump();
  };
}

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // Stays 0 if bind or getsockname fails. Once the socket is closed, another process can take the
  // port.
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::string AcquireLine(bool foreground, const std::string& hash, const std::string& id, int page) {
  // Keys are in alphabetical order with no spaces, the layout nlohmann::json's dump gives an
  // object. Hash and id are inserted unescaped, so they must not contain quotes.
  return std::string(R"({"foreground":)") + (foreground ? "true" : "false") + R"(,"hash":")" + hash +
         R"(","id":")" + id + R"(","page":)" + std::to_string(page) + R"(,"type":"acquire"})";
}

std::string ReleaseLine(const std::string& id) { return R"({"id":")" + id + R"(","type":"release"})"; }

}  // namespace pexon::test
