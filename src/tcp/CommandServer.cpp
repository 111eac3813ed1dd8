#include "tcp/CommandServer.h"

#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/AppContext.h"
#include "app/TCPServerContext.h"
#include "conversion/DocumentConverter.h"
#include "logging/EngineLog.h"
#include "logging/Log.h"
#include "logging/Logging.h"
#include "pipeline/FrameBridges.h"
#include "platform/Threads.h"
#include "scene/SceneSync.h"
#include "tcp/CommandTable.h"
#include "tcp/Connections.h"
#include "tcp/ErrnoText.h"
#include "tcp/SocketIO.h"

namespace pexon::tcp {

namespace {

std::int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Errors that a pending connection hands to accept() on Linux (the connection died before it
// was accepted, or a signal arrived); the next accept is unaffected.
bool AcceptCanRetry(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Errors that say the process or system is short of descriptors or memory for now: the listener
// backs off and keeps accepting, since connections finishing free what it needs.
bool AcceptIsShortOfResources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// The bytes that unanswered request lines may hold across the server (each line holds up to
// LineBudget::kFreeLineBytes on its own): room for two lines at the cap. The gate reads a line in
// place; only a line that passed it has its value built.
constexpr std::uint64_t kLineBudgetBytes = std::uint64_t{128} << 20;

constexpr std::size_t kTrimAfterLineBytes = std::size_t{8} << 20;

constexpr auto kResourceBackoff = std::chrono::milliseconds(100);
constexpr std::int64_t kGiveWayLogEveryMs = 1000;

class CommandServer {
 public:
  CommandServer(const TCPServerContext& ctx, LoopbackListener l)
      : context(ctx), listener(std::move(l)), table(BuildCommandTable(ServerScope{&context, &running})) {}

  ~CommandServer() {
    running.store(false);
    if (listenerThread.joinable()) listenerThread.join();
  }

  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  void RegisterPing() {
    Register(table, "PING", CommandGate::Open, [this](const Command&) -> std::optional<std::string> {
      const std::int64_t last = lastAcceptMs.load();
      nlohmann::json reply;
      reply["status"] = "ok";
      reply["handlers_active"] = handlers.Active();
      reply["accepted_total"] = acceptedTotal.load();
      reply["last_accept_ms_ago"] = last == 0 ? std::int64_t{-1} : SteadyNowMs() - last;
      return reply.dump();
    });
  }

  void AcceptLoop();
  void Serve(const std::shared_ptr<Connections::Entry>& entry);
  std::optional<std::string> ReadAndRun(Connections::Entry& entry, std::size_t& lineBytes);
  void NoteGiveWay();

  TCPServerContext context;
  std::atomic<bool> running{true};
  std::atomic<std::uint64_t> acceptedTotal{0};
  std::atomic<std::int64_t> lastAcceptMs{0};
  LoopbackListener listener;
  CommandTable table;
  Connections connections;
  LineBudget lineBudget{kLineBudgetBytes};
  HandlerThreads handlers;  // joined before the connections and the budget go
  std::int64_t lastGiveWayLogMs = 0;  // listener thread only
  std::uint64_t giveWaysUnlogged = 0;  // listener thread only
  std::thread listenerThread;
};

std::unique_ptr<CommandServer> g_server;

void CommandServer::AcceptLoop() {
  platform::NameCurrentThread("tcp-listener", true);
  bool shortOfResources = false;
  while (running.load()) {
    try {
      pollfd pfd{listener.fd, POLLIN, 0};
      const int ready = ::poll(&pfd, 1, 200);
      if (ready == 0) continue;
      int err = 0;
      if (ready < 0) {
        if (errno == EINTR) continue;
        err = errno;
      } else if ((pfd.revents & POLLNVAL) != 0) {
        err = EBADF;
      }
      int client = -1;
      if (err == 0) {
        client = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
          if (AcceptCanRetry(errno)) continue;
          err = errno;
          if (AcceptIsShortOfResources(err)) {
            // Logged once per shortage, not at every retry.
            if (!shortOfResources) PEXON_WARN("tcp", "accept() failed with error: {}; retrying", ErrnoText(err));
            shortOfResources = true;
            std::this_thread::sleep_for(kResourceBackoff);
            continue;
          }
        }
      }
      if (err != 0) {
        PEXON_ERROR("tcp", "accept() failed with error: {}", ErrnoText(err));
        break;
      }

      shortOfResources = false;
      acceptedTotal.fetch_add(1);
      lastAcceptMs.store(SteadyNowMs());
      std::shared_ptr<Connections::Entry> entry;
      const Connections::Admission admission = connections.Admit(client, entry);
      if (admission == Connections::Admission::Refused) {
        // Refused at once: a flood of connections cannot take every thread and descriptor.
        ::close(client);
        PEXON_WARN("tcp", "Refused a connection: {} connections are open", Connections::kMaxCommands);
        continue;
      }
      if (admission == Connections::Admission::AdmittedInPlaceOfAnother) NoteGiveWay();
      try {
        handlers.Spawn([this, entry] { Serve(entry); });
      } catch (const std::exception& e) {
        connections.Close(entry);
        PEXON_ERROR("tcp", "TCP listener failed to spawn handler thread: {}; retrying", e.what());
        std::this_thread::sleep_for(kResourceBackoff);
      }
    } catch (const std::exception& e) {
      PEXON_ERROR("tcp", "Fatal exception in listener thread: {}", e.what());
      break;
    } catch (...) {
      PEXON_ERROR("tcp", "Fatal unknown exception in listener thread");
      break;
    }
  }
  handlers.JoinAll();
}

void CommandServer::NoteGiveWay() {
  ++giveWaysUnlogged;
  const std::int64_t now = SteadyNowMs();
  if (now - lastGiveWayLogMs < kGiveWayLogEveryMs) return;
  PEXON_WARN("tcp", "Closed {} connection(s) without a whole request line: {} connections are open",
             giveWaysUnlogged, Connections::kMaxCommands);
  giveWaysUnlogged = 0;
  lastGiveWayLogMs = now;
}

void CommandServer::Serve(const std::shared_ptr<Connections::Entry>& entry) {
  platform::NameCurrentThread("tcp-handler", false);
  ConnectionCloser closer(connections, entry);
  SetUpConnection(entry->fd);
  // The line, its charge and the parsed request are gone before the wait for the client's close.
  std::size_t lineBytes = 0;
  const std::optional<std::string> reply = ReadAndRun(*entry, lineBytes);
  connections.Replied(*entry);
  // A large line and its parse leave freed blocks in this thread's malloc arena, which other
  // threads' arenas cannot reuse: they are handed back to the system.
  if (lineBytes >= kTrimAfterLineBytes) (void)::malloc_trim(0);
  if (reply && !reply->empty()) SendReplyAndAwaitClose(entry->fd, *reply, kReplyCloseTimeoutMs, running);
}

std::optional<std::string> CommandServer::ReadAndRun(Connections::Entry& entry, std::size_t& lineBytes) {
  const int fd = entry.fd;
  LineCharge charge(&lineBudget);
  bool tooLong = false;
  std::string line =
      ReadCommandLine(fd, kReadIdleTimeoutMs, running, kReadLineDeadlineMs, &tooLong, &charge, &entry.givenUp);
  lineBytes = line.size();
  // The line is parsed where it was read; only the few payload bytes that came with it move.
  const std::size_t newline = line.find('\n');
  if (!connections.LineRead(entry, newline != std::string::npos)) return std::nullopt;  // it gave way
  if (tooLong) return ErrorReply("Dropped a command line longer than " + std::to_string(kMaxCommandLineBytes) + " bytes");
  std::string payload;
  if (newline != std::string::npos) {
    payload.assign(line, newline + 1);
    line.resize(newline);
  }
  if (line.empty()) {
    PEXON_WARN("tcp", "No data received!");
    // A client that sent an empty line still gets the parse error; one that sent nothing does not.
    if (newline == std::string::npos) return std::nullopt;
  }
  const auto admitStream = [this, &entry] {
    if (connections.EnterStream(entry)) return true;
    PEXON_WARN("tcp", "Refused a stream: {} streams are open", Connections::kMaxStreams);
    return false;
  };
  return DispatchCommand(table, ServerScope{&context, &running}, line, fd, payload, admitStream);
}

}  // namespace

HandlerThreads::~HandlerThreads() {
  for (auto& handler : handlers_) {
    if (handler.thread.joinable()) handler.thread.join();
  }
}

void HandlerThreads::Spawn(std::function<void()> fn) {
  JoinFinished();
  Handler& handler = handlers_.emplace_back();
  active_.fetch_add(1);
  try {
    handler.thread = std::thread([this, &handler, fn = std::move(fn)] {
      try {
        fn();
      } catch (const std::exception& e) {
        PEXON_ERROR("tcp", "Connection handler failed: {}", e.what());
      } catch (...) {
        PEXON_ERROR("tcp", "Connection handler failed with an unknown exception");
      }
      active_.fetch_sub(1);
      handler.finished.store(true);
    });
  } catch (...) {
    active_.fetch_sub(1);
    handlers_.pop_back();
    throw;
  }
}

void HandlerThreads::JoinFinished() {
  for (auto it = handlers_.begin(); it != handlers_.end();) {
    if (it->finished.load()) {
      if (it->thread.joinable()) it->thread.join();
      it = handlers_.erase(it);
    } else {
      ++it;
    }
  }
}

void HandlerThreads::JoinAll() {
  for (auto& handler : handlers_) {
    if (handler.thread.joinable()) handler.thread.join();
  }
  handlers_.clear();
}

bool StartServer(const TCPServerContext& context) {
  std::uint16_t port = 0;
  std::unique_ptr<CommandServer> server;
  try {
    if (g_server) throw std::logic_error("the command server is already running");
    port = ParsePort(std::getenv("CPP_CAMERA_TCP_PORT"));
    LoopbackListener listener = LoopbackListener::Open(port);
    port = listener.port;
    server = std::make_unique<CommandServer>(context, std::move(listener));
    server->RegisterPing();
    CommandServer* running = server.get();
    server->listenerThread = std::thread([running] { running->AcceptLoop(); });
    g_server = std::move(server);
  } catch (const std::exception& e) {
    PEXON_ERROR("tcp", "TCP listener failed to start on 127.0.0.1:{}: {}", port, e.what());
    server.reset();
    return false;
  }
  if (context.authToken.empty()) {
    PEXON_WARN("tcp", "No TCP auth token is configured; every command except PING is refused");
  }
  PEXON_INFO("tcp", "Listening on 127.0.0.1:{}", port);
  logging::TellHost(std::string(engine_log::kListening) + std::to_string(port));
  return true;
}

void StopServer() {
  if (!g_server) return;
  CommandServer& server = *g_server;
  server.running.store(false);
  if (server.context.app != nullptr) server.context.app->store.Shutdown();
  if (server.context.personMatteReport) server.context.personMatteReport->shutdown();
  if (server.context.snapshotBridge != nullptr) server.context.snapshotBridge->Shutdown();
  if (server.context.sampleBridge != nullptr) server.context.sampleBridge->Shutdown();
  if (server.context.sceneSync != nullptr) server.context.sceneSync->Shutdown();
  // A connection blocked on a running LibreOffice ends once its process group is killed.
  pexon::conversion::Shutdown();
  if (server.listenerThread.joinable()) server.listenerThread.join();
  g_server.reset();
  PEXON_INFO("general", "TCP listener stopped");
}

}  // namespace pexon::tcp
