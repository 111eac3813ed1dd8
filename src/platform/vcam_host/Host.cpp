// The provider side of the camera host: one thread accepts clients, answers their requests and
// keeps track of the buffers they enqueued and the samples sent to them.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "logging/Log.h"
#include "platform/ipc/LocalSocket.h"
#include "platform/vcam_host/VCamHost.h"
#include "platform/vcam_host/Wire.h"
#include "platform/SignalStack.h"

namespace pexon::vcam_host {

namespace {

using pexon::ipc::LocalConnection;
using pexon::ipc::LocalListener;
using pexon::soft::PixelBuffer;
using pexon::soft::Ref;
using pexon::soft::Surface;

// Bounds on what one client can make the host keep.
constexpr std::size_t kMaxClients = 32;
// Caps how many distinct sink buffers one client may have imported, and how many source surfaces
// are remembered as already sent to it.
constexpr std::size_t kMaxBuffersPerClient = 64;
// Caps source holds across all clients. Once the cap is reached, Send skips the remaining clients
// for that sample.
constexpr std::size_t kMaxHolds = 1024;

// Builds a random UUID string in upper-case hex. The version nibble is set to 4 and the variant
// bits to 10, as for random UUIDs.
std::string RandomUuid() {
  std::random_device random;
  std::uint8_t b[16];
  for (auto& v : b) v = std::uint8_t(random());
  b[6] = std::uint8_t((b[6] & 0x0F) | 0x40);
  b[8] = std::uint8_t((b[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

// Prefers the base name of the process's executable link. If that link cannot be read, it falls
// back to the first line of its comm file, which is empty when both fail.
std::string ExecutableName(pid_t pid) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (!ec) return exe.filename().string();
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

std::vector<std::uint8_t> TextBytes(const std::string& s) { return {s.begin(), s.end()}; }
// Little-endian: 0x01020304 gives the bytes 04 03 02 01, which is what Client::ReadObjectList
// decodes.
std::vector<std::uint8_t> U32Bytes(std::uint32_t v) {
  return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}

struct Queued {
  std::uint32_t bufferId = 0;
  SampleBuffer sample;
};

// Per-client state. Host::Impl's mutex guards all of it, and the Conn is shared so the serving
// loop can keep it alive across a disconnect.
struct Conn {
  LocalConnection socket;
  ClientInfo info;
  std::map<ObjectId, int> starts;                     // stream -> starts not yet stopped
  std::map<std::uint32_t, Ref<PixelBuffer>> buffers;  // sink buffers the client named
  std::map<std::uint32_t, ObjectId> outstanding;      // enqueued, not yet told reusable
  std::map<ObjectId, std::deque<Queued>> queues;      // per sink stream, oldest first
  std::map<std::uint32_t, bool> sentSurfaces;         // source buffers the client has seen
};

// Keeps a source buffer referenced for one client until that client releases it or `until` passes.
struct Hold {
  std::string clientId;
  ObjectId stream = 0;
  std::uint32_t bufferId = 0;
  Ref<PixelBuffer> buffer;
  std::chrono::steady_clock::time_point until;
};

struct Device {
  DeviceDescription description;
  DeviceSource* source = nullptr;
  std::vector<ObjectId> streams;
};

struct Stream {
  ObjectId device = 0;
  StreamDescription description;
  StreamSource* source = nullptr;
  std::uint64_t sequence = 0;
  // The sequence number and host time last reported through NotifyScheduledOutput; both are 0
  // before any report.
  std::pair<std::uint64_t, std::uint64_t> scheduled{0, 0};
};

}  // namespace

struct Host::Impl {
  ProviderSource* provider = nullptr;
  ProviderDescription description;
  LocalListener listener;
  int wakeRead = -1, wakeWrite = -1;

  mutable std::mutex m;
  // Device and stream ids are drawn from this one counter, starting at 2, so no device and stream
  // share an id.
  ObjectId nextObject = 2;
  std::map<ObjectId, Device> devices;
  std::map<ObjectId, Stream> streams;
  std::map<std::string, std::shared_ptr<Conn>> conns;
  std::vector<Hold> holds;
  HostCounters counters;
  std::atomic<bool> stopping{false};
  std::thread thread;

  ~Impl() {
    if (wakeRead >= 0) ::close(wakeRead);
    if (wakeWrite >= 0) ::close(wakeWrite);
  }

  // Writes one byte to the non-blocking pipe so a poll in progress returns early.
  void Wake() {
    const char c = 1;
    (void)!::write(wakeWrite, &c, 1);
  }

  // Sends without waiting; a client that does not read loses the notice, never the host's time.
  static void SendTo(Conn& conn, std::vector<std::uint8_t> bytes, int fd = -1) {
    if (bytes.empty()) return;
    if (fd >= 0) {
      const int fds[1] = {fd};
      conn.socket.Send(bytes.data(), bytes.size(), fds, 0);
    } else {
      conn.socket.Send(bytes.data(), bytes.size(), {}, 0);
    }
  }

  // Each pass rebuilds the poll set. The listener sits at index 0, the wake pipe at 1, and
  // connections from 2 on, in `order`. The 50 ms poll time-out makes housekeeping run regularly
  // even when nothing arrives.
  void Run() {
    std::vector<std::uint8_t> buffer(wire::kMaxMessage + 1);
    while (!stopping.load()) {
      std::vector<pollfd> fds;
      std::vector<std::shared_ptr<Conn>> order;
      fds.push_back({listener.fd(), POLLIN, 0});
      fds.push_back({wakeRead, POLLIN, 0});
      {
        std::lock_guard lock(m);
        for (auto& [id, conn] : conns) {
          fds.push_back({conn->socket.fd(), POLLIN, 0});
          // Holding shared pointers keeps each Conn alive through this pass even if it is
          // disconnected meanwhile.
          order.push_back(conn);
        }
      }
      const int ready = ::poll(fds.data(), fds.size(), 50);
      if (stopping.load()) break;
      if (ready > 0 && (fds[1].revents & POLLIN)) {
        char drain[64];
        (void)!::read(wakeRead, drain, sizeof drain);
      }
      if (ready > 0 && (fds[0].revents & POLLIN)) AcceptAll();
      for (std::size_t i = 0; ready > 0 && i < order.size(); ++i) {
        // Any event counts, including hang-up or error. ServeOne's receive then fails and
        // disconnects the client.
        if (fds[i + 2].revents == 0) continue;
        ServeOne(order[i], buffer);
      }
      HouseKeeping();
    }
  }

  // Accepts until no connection is pending. It refuses unknown peers, other users and connections
  // beyond kMaxClients. A new client gets its greeting with its id before it becomes visible in
  // `conns`.
  void AcceptAll() {
    while (auto accepted = listener.Accept()) {
      auto peer = accepted->Peer();
      std::unique_lock lock(m);
      if (!peer || peer->uid != ::geteuid() || conns.size() >= kMaxClients) {
        ++counters.refusedPeers;
        lock.unlock();
        if (peer && peer->uid != ::geteuid()) {
          PEXON_WARN("general", "  VCam host: refused a client of another user (uid {})", peer->uid);
        }
        continue;  // closed as it goes out of scope
      }
      auto conn = std::make_shared<Conn>();
      conn->socket = std::move(*accepted);
      conn->info = ClientInfo{RandomUuid(), ExecutableName(peer->pid), peer->pid, peer->uid};
      SendTo(*conn, wire::Writer(wire::kHello, 0).Text(conn->info.id).Finish());
      conns[conn->info.id] = conn;
      ClientInfo info = conn->info;
      // The provider is told after unlocking. A provider that calls back into Host, which takes
      // the same non-recursive mutex, would otherwise deadlock.
      lock.unlock();
      provider->ClientConnected(info);
    }
  }

  void Disconnect(const std::shared_ptr<Conn>& conn) {
    std::map<ObjectId, int> starts;
    {
      std::lock_guard lock(m);
      // A connection already removed is left alone, so disconnecting twice stops nothing twice.
      if (conns.erase(conn->info.id) == 0) return;
      starts = conn->starts;
      std::erase_if(holds, [&](const Hold& h) { return h.clientId == conn->info.id; });
      conn->socket.close();
    }
    // Whatever the client started is stopped for it, once per start.
    for (const auto& [streamId, count] : starts) {
      StreamSource* source = StreamSourceOf(streamId);
      // Sources are called outside the lock. Two starts without a stop produce two StopStream
      // calls.
      for (int i = 0; source != nullptr && i < count; ++i) source->StopStream(conn->info);
    }
    provider->ClientDisconnected(conn->info);
  }

  StreamSource* StreamSourceOf(ObjectId id) {
    std::lock_guard lock(m);
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.source;
  }

  void ServeOne(const std::shared_ptr<Conn>& conn, std::vector<std::uint8_t>& buffer) {
    // Uses a zero time-out because poll has already reported the socket.
    auto got = conn->socket.Receive(buffer.data(), buffer.size(), 1, 0);
    if (got.status == pexon::ipc::IoStatus::TimedOut) return;
    if (!got.ok()) return Disconnect(conn);
    wire::Header header;
    const std::span<const std::uint8_t> datagram(buffer.data(), got.length);
    if (got.truncated || got.fdsTruncated || !ParseHeader(datagram, header) ||
        !Handle(*conn, header, datagram.subspan(wire::kHeaderSize), got.fds)) {
      {
        std::lock_guard lock(m);
        ++counters.malformedMessages;
      }
      PEXON_WARN("general", "  VCam host: a malformed message from client {} closed its connection", conn->info.pid);
      Disconnect(conn);
    }
  }

  // The host's own answer for a standard property, or nullopt when the object has no such one.
  std::optional<std::vector<std::uint8_t>> Standard(ObjectId object, const PropertyAddress& a, PropertySource*& source) {
    std::lock_guard lock(m);
    source = nullptr;
    if (object == kSystemObject) {
      source = provider;
      if (a.selector == kSystemDevices) {
        std::vector<std::uint8_t> out;
        // The device list is every device id in ascending order, packed as little-endian words.
        for (const auto& [id, d] : devices) {
          auto b = U32Bytes(id);
          out.insert(out.end(), b.begin(), b.end());
        }
        return out;
      }
      if (a.selector == kObjectName) return TextBytes(description.name);
      if (a.selector == kProviderManufacturer) return TextBytes(description.manufacturer);
      return std::nullopt;
    }
    if (auto d = devices.find(object); d != devices.end()) {
      source = d->second.source;
      const auto& desc = d->second.description;
      switch (a.selector) {
        case kDeviceUid: return TextBytes(desc.uid);
        case kObjectName: return TextBytes(desc.name);
        case kDeviceModel: return TextBytes(desc.model);
        case kDeviceTransport: return U32Bytes(desc.transport);
        case kDeviceStreams: {
          std::vector<std::uint8_t> out;
          for (ObjectId id : d->second.streams) {
            auto b = U32Bytes(id);
            out.insert(out.end(), b.begin(), b.end());
          }
          return out;
        }
        default: return std::nullopt;
      }
    }
    if (auto s = streams.find(object); s != streams.end()) {
      source = s->second.source;
      const auto& desc = s->second.description;
      switch (a.selector) {
        case kStreamDirection: return U32Bytes(desc.direction);
        case kStreamFormat: return EncodeFormat(desc.format);
        case kObjectName: return TextBytes(desc.name);
        case kStreamFormatIndex: return U32Bytes(desc.formatIndex);
        case kStreamFrameDuration: {
          // Encodes the frame duration as a 64-bit value followed by a 32-bit timescale, with the
          // writer's header removed.
          auto out = wire::Writer(0, 0).I64(desc.frameDuration.value).I32(desc.frameDuration.timescale).Finish();
          return std::vector<std::uint8_t>(out.begin() + wire::kHeaderSize, out.end());
        }
        case kStreamSinkQueueSize: return U32Bytes(desc.sinkBufferQueueSize);
        case kStreamBuffersForStartup: return U32Bytes(desc.buffersRequiredForStartup);
        default: return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // The value of any property: standard ones first, then the object's source. Status in `status`.
  std::optional<std::vector<std::uint8_t>> Read(ObjectId object, const PropertyAddress& a, std::int32_t& status) {
    PropertySource* source = nullptr;
    auto value = Standard(object, a, source);
    if (value) {
      status = kStatusOk;
      return value;
    }
    if (source == nullptr) {
      status = kStatusBadObject;
      return std::nullopt;
    }
    value = source->GetProperty(a);
    status = value ? kStatusOk : kStatusUnknownProperty;
    return value;
  }

  bool Handle(Conn& conn, const wire::Header& header, std::span<const std::uint8_t> payload,
              std::vector<pexon::ipc::UniqueFd>& fds) {
    wire::Reader r(payload);
    const std::uint16_t replyType = std::uint16_t(header.type | wire::kReplyBit);
    auto address = [&] {
      ObjectId object = r.U32();
      PropertyAddress a{r.U32(), r.U32(), r.U32()};
      return std::pair{object, a};
    };
    // Only an enqueue that names a new buffer may carry a descriptor.
    if (!fds.empty() && header.type != wire::kEnqueue) return false;
    switch (header.type) {
      case wire::kGetPropertySize:
      case wire::kGetProperty:
      case wire::kHasProperty: {
        auto [object, a] = address();
        // Only a get carries a capacity. Every request shape must end exactly after its fields and
        // carry a non-zero request id, or the connection is closed.
        const std::uint32_t capacity = header.type == wire::kGetProperty ? r.U32() : 0;
        if (!r.ok() || !r.AtEnd() || header.requestId == 0) return false;
        std::int32_t status = kStatusOk;
        auto value = Read(object, a, status);
        wire::Writer w(replyType, header.requestId);
        w.I32(status);
        if (header.type == wire::kGetPropertySize) w.U32(value ? std::uint32_t(value->size()) : 0);
        if (header.type == wire::kGetProperty) {
          std::vector<std::uint8_t> data = value.value_or(std::vector<std::uint8_t>{});
          if (data.size() > capacity) data.resize(capacity);
          // Data too large to fit in one reply is sent as empty, while the status stays as Read
          // gave it.
          if (data.size() > wire::kMaxMessage - wire::kHeaderSize - 16) data.clear();
          w.Bytes(data);
        }
        std::lock_guard lock(m);
        SendTo(conn, w.Finish());
        return true;
      }
      case wire::kSetProperty: {
        auto [object, a] = address();
        auto data = r.Bytes();
        if (!r.ok() || !r.AtEnd() || header.requestId == 0) return false;
        PropertySource* source = nullptr;
        std::int32_t status = kStatusIllegal;  // the host's own properties are read-only
        // Standard is used only to find out whether the property is the host's own and to locate
        // the source. Writes to the host's own properties are refused.
        if (!Standard(object, a, source)) status = source ? source->SetProperty(a, data) : kStatusBadObject;
        std::lock_guard lock(m);
        SendTo(conn, wire::Writer(replyType, header.requestId).I32(status).Finish());
        return true;
      }
      case wire::kStartStream:
      case wire::kStopStream: {
        const ObjectId device = r.U32(), streamId = r.U32();
        if (!r.ok() || !r.AtEnd() || header.requestId == 0) return false;
        std::int32_t status = StartOrStop(conn, device, streamId, header.type == wire::kStartStream);
        std::lock_guard lock(m);
        SendTo(conn, wire::Writer(replyType, header.requestId).I32(status).Finish());
        return true;
      }
      case wire::kEnqueue: return Enqueue(conn, header, r, fds);
      // Removes one matching hold. A release that matches no hold, for example one that expired,
      // is ignored. Releases get no reply.
      case wire::kReleaseSource: {
        const ObjectId streamId = r.U32();
        const std::uint32_t bufferId = r.U32();
        if (!r.ok() || !r.AtEnd()) return false;
        std::lock_guard lock(m);
        auto it = std::find_if(holds.begin(), holds.end(), [&](const Hold& h) {
          return h.clientId == conn.info.id && h.stream == streamId && h.bufferId == bufferId;
        });
        if (it != holds.end()) holds.erase(it);
        return true;
      }
      default: return false;
    }
  }

  // Checks that the stream belongs to the named device. A stop without an outstanding start by
  // this client is refused. The source itself is called without the lock.
  std::int32_t StartOrStop(Conn& conn, ObjectId device, ObjectId streamId, bool start) {
    StreamSource* source = nullptr;
    {
      std::lock_guard lock(m);
      auto s = streams.find(streamId);
      if (s == streams.end() || s->second.device != device) return kStatusBadObject;
      source = s->second.source;
      if (!start && conn.starts[streamId] == 0) return kStatusIllegal;
    }
    if (start) {
      if (!source->AuthorizedToStart(conn.info)) return kStatusNotAuthorized;
      // The client receives from the moment the source starts: the source's first sample (its
      // discontinuity) may be sent before StartStream returns.
      {
        std::lock_guard lock(m);
        ++conn.starts[streamId];
      }
      const std::int32_t status = source->StartStream(conn.info);
      // A failed start undoes its count. When a stream's count reaches zero, its sink queue for
      // this client is discarded too.
      if (status != kStatusOk) {
        std::lock_guard lock(m);
        if (--conn.starts[streamId] <= 0) {
          conn.starts.erase(streamId);
          conn.queues.erase(streamId);
        }
      }
      return status;
    }
    const std::int32_t status = source->StopStream(conn.info);
    std::lock_guard lock(m);
    if (--conn.starts[streamId] <= 0) {
      conn.starts.erase(streamId);
      conn.queues.erase(streamId);
    }
    return status;
  }

  // A wrong stream or a non-sink direction is answered with kStatusBadObject and keeps the
  // connection. Only a malformed message returns false.
  bool Enqueue(Conn& conn, const wire::Header& header, wire::Reader& r, std::vector<pexon::ipc::UniqueFd>& fds) {
    const ObjectId streamId = r.U32();
    const std::uint32_t bufferId = r.U32();
    const bool hasLayout = r.U8() != 0;
    const pexon::soft::SurfaceLayout layout = hasLayout ? r.Layout() : pexon::soft::SurfaceLayout{};
    SampleBuffer sample;
    sample.presentationTime = Time{r.I64(), r.I32()};
    sample.duration = Time{r.I64(), r.I32()};
    auto format = DecodeFormat(r.Bytes());
    if (!r.ok() || !r.AtEnd() || header.requestId == 0 || !format || hasLayout != (fds.size() == 1)) return false;
    sample.format = std::move(*format);
    std::lock_guard lock(m);
    auto s = streams.find(streamId);
    std::int32_t status = kStatusOk;
    if (s == streams.end() || s->second.description.direction != 0) {
      SendTo(conn, wire::Writer(wire::kEnqueue | wire::kReplyBit, header.requestId).I32(kStatusBadObject).Finish());
      return true;
    }
    Ref<PixelBuffer> pb;
    if (hasLayout) {
      std::string why;
      // A new buffer id is imported only while the client has fewer than kMaxBuffersPerClient. A
      // known id can be imported again, replacing its mapping.
      auto surface = conn.buffers.size() < kMaxBuffersPerClient || conn.buffers.count(bufferId)
                         ? Surface::Import(fds[0].get(), layout, &why)
                         : Ref<Surface>();
      pb = surface ? PixelBuffer::WithSurface(surface) : Ref<PixelBuffer>();
      if (pb) {
        conn.buffers[bufferId] = pb;
      } else {
        ++counters.refusedBuffers;
        status = kStatusBadBuffer;
      }
    } else if (auto b = conn.buffers.find(bufferId); b != conn.buffers.end()) {
      pb = b->second;
    } else {
      status = kStatusBadBuffer;
    }
    auto& queue = conn.queues[streamId];
    // The queue bound is the stream's sinkBufferQueueSize. With a size of 4 and four samples
    // queued, a fifth enqueue gets kStatusQueueFull, although a newly imported buffer stays
    // stored.
    if (status == kStatusOk && queue.size() >= s->second.description.sinkBufferQueueSize) status = kStatusQueueFull;
    if (status == kStatusOk) {
      sample.pixelBuffer = pb;
      queue.push_back(Queued{bufferId, std::move(sample)});
      // Marks the buffer so housekeeping tells the client when it can be reused.
      conn.outstanding[bufferId] = streamId;
    }
    SendTo(conn, wire::Writer(wire::kEnqueue | wire::kReplyBit, header.requestId).I32(status).Finish());
    return true;
  }

  // Lets go of expired source holds and tells clients which sink buffers they may reuse.
  void HouseKeeping() {
    std::lock_guard lock(m);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(holds, [&](const Hold& h) { return h.until <= now; });
    for (auto& [id, conn] : conns) {
      // A queued sample still holds its own reference, so a buffer cannot be reported reusable
      // before it is consumed and the provider lets go of it.
      for (auto it = conn->outstanding.begin(); it != conn->outstanding.end();) {
        auto b = conn->buffers.find(it->first);
        // Only the host's own reference left: the provider and every source client let go.
        if (b == conn->buffers.end() || b->second->RetainCount() == 1) {
          SendTo(*conn, wire::Writer(wire::kReusable, 0).U32(it->second).U32(it->first).Finish());
          it = conn->outstanding.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
};

Host::Host(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Binds the listener with a backlog of 16, makes the wake pipe and starts the serving thread. If
// the pipe fails, the listener closes as `impl` goes out of scope.
std::unique_ptr<Host> Host::Start(ProviderSource& provider, const ProviderDescription& description,
                                  const std::string& name, std::string* error) {
  int err = 0;
  auto listener = LocalListener::Listen(name, 16, &err);
  if (!listener) {
    if (error) *error = "cannot bind " + name + ": " + std::to_string(err);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->provider = &provider;
  impl->description = description;
  impl->listener = std::move(*listener);
  int pipeFds[2];
  // The pipe is non-blocking, so Wake never stalls a caller and the drain read in Run never stalls
  // the loop.
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (error) *error = "cannot make the wake pipe";
    return nullptr;
  }
  impl->wakeRead = pipeFds[0];
  impl->wakeWrite = pipeFds[1];
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    pexon::platform::EnsureSignalStack();
    raw->Run();
  });
  return std::unique_ptr<Host>(new Host(std::move(impl)));
}

// Stops and joins the serving thread first. Disconnecting the remaining clients afterwards stops
// each of their starts and reports them to the provider without racing the loop.
Host::~Host() {
  impl_->stopping.store(true);
  impl_->Wake();
  impl_->thread.join();
  std::vector<std::shared_ptr<Conn>> left;
  {
    std::lock_guard lock(impl_->m);
    for (auto& [id, conn] : impl_->conns) left.push_back(conn);
  }
  for (auto& conn : left) impl_->Disconnect(conn);
}

ObjectId Host::AddDevice(const DeviceDescription& description, DeviceSource& source) {
  std::lock_guard lock(impl_->m);
  const ObjectId id = impl_->nextObject++;
  impl_->devices[id] = Device{description, &source, {}};
  return id;
}

// Returns 0 when the device is unknown.
ObjectId Host::AddStream(ObjectId device, const StreamDescription& description, StreamSource& source) {
  std::lock_guard lock(impl_->m);
  auto d = impl_->devices.find(device);
  if (d == impl_->devices.end()) return 0;
  const ObjectId id = impl_->nextObject++;
  impl_->streams[id] = Stream{device, description, &source, 0, {0, 0}};
  d->second.streams.push_back(id);
  return id;
}

// Notifies after unlocking, because NotifyPropertiesChanged takes the same mutex.
void Host::SetStreamFormat(ObjectId stream, const FormatDescription& format) {
  {
    std::lock_guard lock(impl_->m);
    auto s = impl_->streams.find(stream);
    if (s == impl_->streams.end()) return;
    s->second.description.format = format;
  }
  NotifyPropertiesChanged(stream, {PropertyAddress{kStreamFormat}});
}

std::vector<ClientInfo> Host::Clients() const {
  std::lock_guard lock(impl_->m);
  std::vector<ClientInfo> out;
  for (const auto& [id, conn] : impl_->conns) out.push_back(conn->info);
  return out;
}

// Takes the oldest sample the client queued on the stream, or returns an empty result. The
// sequence number counts per stream across all clients, so for example two consumes from different
// clients get 1 and 2.
ConsumedBuffer Host::ConsumeSampleBuffer(ObjectId stream, const std::string& clientId) {
  ConsumedBuffer out;
  std::lock_guard lock(impl_->m);
  auto c = impl_->conns.find(clientId);
  auto s = impl_->streams.find(stream);
  if (c == impl_->conns.end() || s == impl_->streams.end()) return out;
  auto& queue = c->second->queues[stream];
  if (queue.empty()) return out;
  Queued q = std::move(queue.front());
  queue.pop_front();
  out.sample = std::move(q.sample);
  out.sequenceNumber = ++s->second.sequence;
  out.moreBuffers = !queue.empty();
  Impl::SendTo(*c->second, wire::Writer(wire::kConsumed, 0).U32(stream).U32(q.bufferId).Finish());
  // Wakes the loop so housekeeping soon checks whether the consumed buffer has become reusable.
  impl_->Wake();
  return out;
}

void Host::NotifyScheduledOutput(ObjectId stream, std::uint64_t sequenceNumber, std::uint64_t hostTimeNs) {
  std::lock_guard lock(impl_->m);
  if (auto s = impl_->streams.find(stream); s != impl_->streams.end()) s->second.scheduled = {sequenceNumber, hostTimeNs};
}

std::pair<std::uint64_t, std::uint64_t> Host::LastScheduledOutput(ObjectId stream) const {
  std::lock_guard lock(impl_->m);
  auto s = impl_->streams.find(stream);
  return s == impl_->streams.end() ? std::pair<std::uint64_t, std::uint64_t>{0, 0} : s->second.scheduled;
}

// Sends to each client that has a start outstanding on the stream. A surface not yet sent to a
// client travels with its layout and descriptor, and later samples name it by id.
void Host::Send(ObjectId stream, const SampleBuffer& sample, std::uint64_t hostTimeNs, std::uint32_t discontinuity) {
  if (!sample.pixelBuffer || sample.pixelBuffer->BackingSurface() == nullptr) return;
  Surface* surface = sample.pixelBuffer->BackingSurface();
  const std::uint32_t bufferId = surface->Id();
  std::lock_guard lock(impl_->m);
  for (auto& [id, conn] : impl_->conns) {
    auto started = conn->starts.find(stream);
    if (started == conn->starts.end() || started->second <= 0) continue;
    if (impl_->holds.size() >= kMaxHolds) break;
    const bool first = !conn->sentSurfaces.count(bufferId);
    wire::Writer w(wire::kSourceSample, 0);
    w.U32(stream).U32(bufferId).U8(first ? 1 : 0);
    if (first) w.Layout(surface->Layout());
    w.I64(sample.presentationTime.value).I32(sample.presentationTime.timescale).U64(hostTimeNs).U32(discontinuity);
    auto bytes = w.Finish();
    const int fd = first ? surface->Fd() : -1;
    const int fds[1] = {fd};
    auto sent = first ? conn->socket.Send(bytes.data(), bytes.size(), fds, 0)
                      : conn->socket.Send(bytes.data(), bytes.size(), {}, 0);
    // A failed send adds no hold and leaves the surface unmarked, so the next sample tries the
    // descriptor again.
    if (!sent.ok()) continue;
    // Past kMaxBuffersPerClient surfaces are no longer remembered, so each sample on such a
    // surface carries its descriptor again.
    if (first && conn->sentSurfaces.size() < kMaxBuffersPerClient) conn->sentSurfaces[bufferId] = true;
    // The hold keeps the buffer referenced until the client releases it or kSourceHoldLimit has
    // passed.
    impl_->holds.push_back(Hold{conn->info.id, stream, bufferId, sample.pixelBuffer,
                                std::chrono::steady_clock::now() + kSourceHoldLimit});
  }
}

// Encodes the notice once and sends it to every connected client without waiting.
void Host::NotifyPropertiesChanged(ObjectId object, const std::vector<PropertyAddress>& addresses) {
  wire::Writer w(wire::kPropertiesChanged, 0);
  w.U32(object).U32(std::uint32_t(addresses.size()));
  for (const auto& a : addresses) w.U32(a.selector).U32(a.scope).U32(a.element);
  auto bytes = w.Finish();
  std::lock_guard lock(impl_->m);
  for (auto& [id, conn] : impl_->conns) Impl::SendTo(*conn, bytes);
}

HostCounters Host::Counters() const {
  std::lock_guard lock(impl_->m);
  return impl_->counters;
}

}  // namespace pexon::vcam_host
