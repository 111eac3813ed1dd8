#pragma once
// A document renderer for tests. It connects to the command server on 127.0.0.1, subscribes with
// SUBSCRIBE_DOCUMENT_PAGES and then speaks the renderer protocol: every line the engine sends is
// recorded, and acquire requests are answered by the given answer function when there is one.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace pexon::test {

class TestDocumentRenderer {
 public:
  // The reply line (without "\n") for an acquire request, or none to stay silent.
  using Answer = std::function<std::optional<std::string>(const nlohmann::json& acquire)>;

  TestDocumentRenderer(int port, const std::string& token, Answer answer = {});
  ~TestDocumentRenderer();
  TestDocumentRenderer(const TestDocumentRenderer&) = delete;
  TestDocumentRenderer& operator=(const TestDocumentRenderer&) = delete;

  // Writes raw bytes to the engine.
  void Send(const std::string& bytes);
  // Hangs up.
  void Close();

  // The first received line (parsed) that satisfies `match`, waiting up to 10 s for it.
  std::optional<nlohmann::json> WaitFor(const std::function<bool(const nlohmann::json&)>& match);
  // Waits up to 10 s for the engine to close the connection; true when it did.
  bool WaitClosed();
  // Every byte received so far.
  std::string Received() const;
  // The received lines as they came, without their "\n".
  std::vector<std::string> Lines() const;

 private:
  void ReadLoop();

  int fd_ = -1;
  Answer answer_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string received_;
  std::vector<std::string> lines_;
  bool closed_ = false;
  std::thread reader_;
};

// An answer that writes a small page file into `cacheFolder` for every acquire and replies with
// its path.
TestDocumentRenderer::Answer PagesInto(const std::filesystem::path& cacheFolder);

// A free TCP port on 127.0.0.1 at the time of the call.
int FreeLoopbackPort();

// Request lines as the engine writes them.
std::string AcquireLine(bool foreground, const std::string& hash, const std::string& id, int page);
std::string ReleaseLine(const std::string& id);

}  // namespace pexon::test
