#pragma once
// The command server's open connections, oldest first, with their bounds: command connections
// (reading their line, running their command, or closing after the reply) and streams count
// separately. When every command slot is taken, the oldest connection still reading its request
// line gives way to the new one, so a crowd of idle or dripping clients cannot keep the shell out.
// A socket is closed only here, under the lock, so one told to give way is never confused with a
// later connection on the same descriptor.
#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

namespace pexon::tcp {

class Connections {
 public:
  static constexpr std::size_t kMaxCommands = 64;
  static constexpr std::size_t kMaxStreams = 64;
  // Connections told to give way whose threads have not ended yet.
  static constexpr std::size_t kMaxLeaving = 192;

  enum class Phase { Reading, Running, Stream, Closing };

  struct Entry {
    explicit Entry(int socket) : fd(socket) {}
    const int fd;
    Phase phase = Phase::Reading;      // under the registry's lock
    std::atomic<bool> givenUp{false};  // set under the lock; a reader waiting for buffer room watches it
  };

  enum class Admission { Admitted, AdmittedInPlaceOfAnother, Refused };

  Connections(std::size_t maxCommands = kMaxCommands, std::size_t maxStreams = kMaxStreams,
              std::size_t maxLeaving = kMaxLeaving)
      : maxCommands_(maxCommands), maxStreams_(maxStreams), maxLeaving_(maxLeaving) {}
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;
  ~Connections();  // closes what is still registered

  // Registers `fd` (set in `entry`); on refusal the caller still owns and closes `fd`. The
  // connection that gives way has its socket shut down for reading: its reader gets what the
  // client had already sent, then the end of the stream, at once.
  Admission Admit(int fd, std::shared_ptr<Entry>& entry);

  // The read has ended, with a whole line or without: false when the connection gave way and
  // has no whole line (it is closed without a reply). One whose whole line had arrived before it
  // gave way is still served.
  bool LineRead(Entry& entry, bool wholeLine);

  // The command turns the connection into a stream: false when the streams are at their bound.
  bool EnterStream(Entry& entry);

  // The command has ended (with or without a reply); the connection closes soon.
  void Replied(Entry& entry);

  // Closes the socket and forgets the connection.
  void Close(const std::shared_ptr<Entry>& entry);

 private:
  std::size_t CountCommands() const;
  std::size_t CountLeaving() const;

  const std::size_t maxCommands_;
  const std::size_t maxStreams_;
  const std::size_t maxLeaving_;
  mutable std::mutex mutex_;
  std::list<std::shared_ptr<Entry>> entries_;
};

// Closes its connection when it goes.
class ConnectionCloser {
 public:
  ConnectionCloser(Connections& connections, std::shared_ptr<Connections::Entry> entry)
      : connections_(connections), entry_(std::move(entry)) {}
  ~ConnectionCloser() { connections_.Close(entry_); }
  ConnectionCloser(const ConnectionCloser&) = delete;
  ConnectionCloser& operator=(const ConnectionCloser&) = delete;

 private:
  Connections& connections_;
  std::shared_ptr<Connections::Entry> entry_;
};

}  // namespace pexon::tcp
