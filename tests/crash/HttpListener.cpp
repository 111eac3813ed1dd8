#include "HttpListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

namespace pexon::test {
namespace {

int BindLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

std::string Lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  const auto end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

HttpListener::HttpListener(std::chrono::seconds lifetime) {
  fd_ = BindLoopback(&port_);
  if (::listen(fd_, 16) != 0) throw std::runtime_error("listen failed");
  deadline_ = std::chrono::steady_clock::now() + lifetime;
  thread_ = std::thread([this] { Run(); });
}

HttpListener::~HttpListener() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

std::string HttpListener::Dsn(const std::string& key) const {
  return "http://" + key + "@127.0.0.1:" + std::to_string(port_) + "/42";
}

int HttpListener::UnusedPort() {
  int port = 0;
  const int fd = BindLoopback(&port);
  ::close(fd);  // bound but never listening: connections are refused
  return port;
}

void HttpListener::Run() {
  while (!stop_.load() && std::chrono::steady_clock::now() < deadline_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    timeval tv{2, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    Serve(client);
    ::close(client);
  }
}

void HttpListener::Serve(int client) {
  std::string data;
  char buffer[8192];
  std::size_t headerEnd = std::string::npos;
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
    if (n <= 0) return;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  Request request;
  std::istringstream head(data.substr(0, headerEnd));
  std::string line;
  std::getline(head, line);
  std::istringstream first(line);
  first >> request.method >> request.path;
  while (std::getline(head, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    request.headers[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
  }
  std::size_t length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) length = std::stoul(it->second);
  request.body = data.substr(headerEnd + 4);
  while (request.body.size() < length) {
    const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
    if (n <= 0) return;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }
  const int status = status_.load();
  const std::string body = "{}";
  const std::string reply = "HTTP/1.1 " + std::to_string(status) + " Test\r\nContent-Type: application/json\r\n" +
                            "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  arrived_.notify_all();
  ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
}

std::vector<HttpListener::Request> HttpListener::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

nlohmann::json HttpListener::EventOfEnvelope(const std::string& envelope) {
  // Envelope header, item header, payload: one line each (the payload is compact JSON).
  std::istringstream lines(envelope);
  std::string header, item, payload;
  std::getline(lines, header);
  std::getline(lines, item);
  std::getline(lines, payload);
  const auto itemHeader = nlohmann::json::parse(item);
  if (itemHeader.value("type", "") != "event") return nullptr;
  return nlohmann::json::parse(payload);
}

std::vector<nlohmann::json> HttpListener::Events() const {
  std::vector<nlohmann::json> events;
  for (const auto& r : Requests()) events.push_back(EventOfEnvelope(r.body));
  return events;
}

bool HttpListener::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

}  // namespace pexon::test
