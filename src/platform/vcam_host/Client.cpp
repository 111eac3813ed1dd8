// The client side of the camera host: requests wait for their answer at most kReplyDeadline;
// one receiving thread takes answers and the host's notices.
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "platform/ipc/LocalSocket.h"
#include "platform/vcam_host/VCamHost.h"
#include "platform/vcam_host/Wire.h"
#include "platform/SignalStack.h"

namespace pexon::vcam_host {

namespace {
using pexon::soft::PixelBuffer;
using pexon::soft::Ref;
using pexon::soft::Surface;

// Caps how many distinct source buffers the client keeps mapped. Once 64 are cached, a new buffer
// is still handed to the callback but not cached. A later sample that names it without a
// descriptor then finds nothing and is released unused.
constexpr std::size_t kMaxSourceBuffers = 64;

// Identifies a buffer within a stream. Ids are only unique per stream, so the ordering compares
// the stream first and the buffer id second.
struct BufferKey {
  ObjectId stream;
  std::uint32_t id;
  bool operator<(const BufferKey& o) const { return stream != o.stream ? stream < o.stream : id < o.id; }
};
}  // namespace

// The client's state. The calling threads and the receiving thread share it. Every field below `m`
// is guarded by `m`, except the link, which has its own mutex.
struct Client::Impl {
  pexon::ipc::LocalConnection socket;
  // Points at the owning Client's flag. It must be set before the receiving thread starts, because
  // MarkGone dereferences it.
  std::atomic<bool>* alive = nullptr;
  std::atomic<bool> stopping{false};
  std::thread receiver;

  std::mutex m;
  std::condition_variable answered;
  std::uint32_t nextRequest = 1;
  // Maps each request id to its answer slot. The slot is empty while the request waits and holds
  // the reply payload once the receiving thread fills it.
  std::map<std::uint32_t, std::optional<std::vector<std::uint8_t>>> pending;
  std::string id;
  bool hello = false;
  std::map<BufferKey, Ref<PixelBuffer>> held;             // sink buffers the host still uses
  std::map<std::uint32_t, bool> layoutSent;               // surfaces whose memory the host has
  std::map<ObjectId, std::weak_ptr<SimpleQueue>> queues;  // sink queues by stream
  std::map<BufferKey, Ref<PixelBuffer>> sourceBuffers;    // source buffers seen so far
  ClientCounters counters;
  std::function<void(ObjectId, const std::vector<PropertyAddress>&)> onChanged;
  std::function<void(std::shared_ptr<SourceSample>)> onSample;

  // Marks the host as gone. It clears every held sink buffer and wakes every waiting request so
  // that each one returns at once instead of waiting out its deadline.
  void MarkGone() {
    alive->store(false);
    std::lock_guard lock(m);
    held.clear();
    answered.notify_all();
  }

  // Sends a request and waits for its answer's payload; nullopt when the host is gone or silent.
  std::optional<std::vector<std::uint8_t>> Request(wire::Writer& w, std::uint32_t requestId, int fd = -1) {
    // Once the host is gone, no request is sent, and every later call fails fast.
    if (!alive->load()) return std::nullopt;
    auto bytes = w.Finish();
    if (bytes.empty()) return std::nullopt;
    std::unique_lock lock(m);
    // The slot is created before sending, so an answer that arrives quickly still finds its entry
    // in Handle.
    pending[requestId];
    const int fds[1] = {fd};
    auto sent = fd >= 0 ? socket.Send(bytes.data(), bytes.size(), fds, int(kReplyDeadline.count()))
                        : socket.Send(bytes.data(), bytes.size(), {}, int(kReplyDeadline.count()));
    // A send failure is treated like a dead host. The slot is dropped, and the lock is released
    // before MarkGone, which takes `m` itself.
    if (!sent.ok()) {
      pending.erase(requestId);
      lock.unlock();
      MarkGone();
      return std::nullopt;
    }
    const bool got = answered.wait_for(lock, kReplyDeadline, [&] {
      return !alive->load() || pending[requestId].has_value();
    });
    // The slot is always erased here, whether the wait succeeded or not, so `pending` only holds
    // requests that are in flight.
    auto answer = std::move(pending[requestId]);
    pending.erase(requestId);
    if (!got || !answer) {
      lock.unlock();
      MarkGone();  // a host that does not answer counts as absent
      return std::nullopt;
    }
    return answer;
  }

  // A request whose answer is one status.
  std::int32_t StatusRequest(wire::Writer& w, std::uint32_t requestId) {
    auto answer = Request(w, requestId);
    if (!answer) return kStatusNoHost;
    wire::Reader r(*answer);
    const std::int32_t status = r.I32();
    return r.ok() ? status : kStatusNoHost;
  }

  // Start and stop share one wire shape: the device id, then the stream id, answered by a status.
  std::int32_t StreamRequest(std::uint16_t type, ObjectId device, ObjectId stream) {
    const std::uint32_t id = NewId();
    wire::Writer w(type, id);
    w.U32(device).U32(stream);
    return StatusRequest(w, id);
  }

  // Ids start at 1 and increase under the lock. Each request gets its own id, and the host rejects
  // requests whose id is 0.
  std::uint32_t NewId() {
    std::lock_guard lock(m);
    return nextRequest++;
  }

  void Receive() {
    // The buffer has room for one byte more than the largest message.
    std::vector<std::uint8_t> buffer(wire::kMaxMessage + 1);
    while (!stopping.load()) {
      // Receiving times out, so the stopping flag is checked again even when the host is silent.
      auto got = socket.Receive(buffer.data(), buffer.size(), 1, 100);
      if (got.status == pexon::ipc::IoStatus::TimedOut) continue;
      if (!got.ok()) break;
      wire::Header header;
      const std::span<const std::uint8_t> datagram(buffer.data(), got.length);
      if (got.truncated || !ParseHeader(datagram, header) ||
          !Handle(header, datagram.subspan(wire::kHeaderSize), got.fds)) {
        break;  // a host that speaks nonsense is no host
      }
    }
    // The socket stays open (and unused) until the client goes, so no release can reach a reused descriptor.
    MarkGone();
  }

  bool Handle(const wire::Header& header, std::span<const std::uint8_t> payload,
              std::vector<pexon::ipc::UniqueFd>& fds) {
    wire::Reader r(payload);
    // Answers are matched to requests by id. An answer for a request that has already timed out
    // finds no slot and is dropped. An answer that carries a descriptor counts as malformed and
    // ends the connection.
    if (header.type & wire::kReplyBit) {
      std::lock_guard lock(m);
      auto it = pending.find(header.requestId);
      if (it != pending.end()) it->second = std::vector<std::uint8_t>(payload.begin(), payload.end());
      answered.notify_all();
      return fds.empty();
    }
    switch (header.type) {
      case wire::kHello: {
        std::string text = r.Text();
        if (!r.ok()) return false;
        std::lock_guard lock(m);
        id = std::move(text);
        hello = true;
        answered.notify_all();
        return true;
      }
      // Reads the object, then `count` property addresses of three words each. Any bytes left
      // after them make the whole message invalid.
      case wire::kPropertiesChanged: {
        const ObjectId object = r.U32();
        const std::uint32_t count = r.U32();
        std::vector<PropertyAddress> addresses;
        for (std::uint32_t i = 0; i < count && r.ok(); ++i) addresses.push_back({r.U32(), r.U32(), r.U32()});
        if (!r.ok() || !r.AtEnd()) return false;
        // The callback is copied under the lock but called outside it. A callback can then replace
        // itself, or make requests, without deadlocking on `m`.
        decltype(onChanged) callback;
        {
          std::lock_guard lock(m);
          callback = onChanged;
        }
        if (callback) callback(object, addresses);
        return true;
      }
      // The host consumed one sample from this sink stream. The loop lowers the queue's count by
      // one without letting it drop below zero. For example, a count of 3 becomes 2, and a count
      // of 0 stays 0.
      case wire::kConsumed: {
        const ObjectId stream = r.U32();
        r.U32();
        if (!r.ok()) return false;
        std::lock_guard lock(m);
        if (auto q = queues[stream].lock()) {
          std::uint32_t n = q->count_.load();
          while (n > 0 && !q->count_.compare_exchange_weak(n, n - 1)) {
          }
        }
        return true;
      }
      // The host has let go of this sink buffer. Dropping the held reference lets the sender's
      // pixel buffer be freed or reused.
      case wire::kReusable: {
        const ObjectId stream = r.U32();
        const std::uint32_t buffer = r.U32();
        if (!r.ok()) return false;
        std::lock_guard lock(m);
        held.erase(BufferKey{stream, buffer});
        return true;
      }
      case wire::kSourceSample: return SourceSampleArrived(r, fds);
      default: return false;
    }
  }

  // Reads the stream, buffer id, optional layout, presentation time, host time and discontinuity.
  // A layout must come with exactly one descriptor and a descriptor only with a layout; otherwise
  // the message is malformed.
  bool SourceSampleArrived(wire::Reader& r, std::vector<pexon::ipc::UniqueFd>& fds) {
    auto sample = std::make_shared<SourceSample>();
    sample->stream = r.U32();
    sample->bufferId = r.U32();
    const bool hasLayout = r.U8() != 0;
    const auto layout = hasLayout ? r.Layout() : pexon::soft::SurfaceLayout{};
    sample->presentationTime = Time{r.I64(), r.I32()};
    sample->hostTimeNs = r.U64();
    sample->discontinuity = r.U32();
    if (!r.ok() || !r.AtEnd() || hasLayout != (fds.size() == 1)) return false;
    const BufferKey key{sample->stream, sample->bufferId};
    decltype(onSample) callback;
    {
      std::lock_guard lock(m);
      if (hasLayout) {
        // Memory a peer could still shrink, or smaller than its layout, is never mapped.
        auto surface = Surface::Import(fds[0].get(), layout);
        auto pb = surface ? PixelBuffer::WithSurface(surface) : Ref<PixelBuffer>();
        if (!pb) {
          ++counters.refusedBuffers;
        } else if (sourceBuffers.size() < kMaxSourceBuffers || sourceBuffers.count(key)) {
          sourceBuffers[key] = pb;
        }
        sample->pixelBuffer = pb;
      } else if (auto it = sourceBuffers.find(key); it != sourceBuffers.end()) {
        sample->pixelBuffer = it->second;
      }
      callback = onSample;
    }
    // The release captures the shared link rather than the client, so it can run after the client
    // is gone. Sending with a zero time-out keeps a release from ever blocking the thread that
    // drops the sample.
    std::shared_ptr<ReleaseLink> release = link;
    const ObjectId stream = sample->stream;
    const std::uint32_t bufferId = sample->bufferId;
    sample->release_ = [release, stream, bufferId] {
      auto bytes = wire::Writer(wire::kReleaseSource, 0).U32(stream).U32(bufferId).Finish();
      std::lock_guard lock(release->mutex);
      if (release->socket != nullptr) release->socket->Send(bytes.data(), bytes.size(), {}, 0);
    };
    if (!sample->pixelBuffer || !callback) return true;  // released as it goes
    callback(std::move(sample));
    return true;
  }

  // Samples may outlive the client: their release reaches the socket only while it exists.
  struct ReleaseLink {
    std::mutex mutex;
    const pexon::ipc::LocalConnection* socket = nullptr;
  };
  // Shared with every release closure. The destructor clears the socket pointer under the link's
  // mutex, so releases stop touching the socket.
  std::shared_ptr<ReleaseLink> link = std::make_shared<ReleaseLink>();
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Refuses hosts run by another user. It then starts the receiving thread and waits for the host's
// greeting, which carries this client's id.
std::unique_ptr<Client> Client::Connect(const std::string& name, std::string* error) {
  int err = 0;
  auto socket = pexon::ipc::LocalConnection::Connect(name, &err);
  if (!socket) {
    if (error) *error = "no camera host at " + name;
    return nullptr;
  }
  auto peer = socket->Peer();
  if (!peer || peer->uid != ::geteuid()) {
    // Abstract names belong to nobody: a host of another user never sees our frames.
    if (error) *error = "the camera host runs under another user";
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->socket = std::move(*socket);
  // The link points at the socket only after the socket has been moved into place inside Impl.
  // Impl is heap-allocated, so this address stays fixed.
  impl->link->socket = &impl->socket;
  std::unique_ptr<Client> client(new Client(std::move(impl)));
  Impl* raw = client->impl_.get();
  // Set before the thread starts, because Receive's MarkGone stores through this pointer.
  raw->alive = &client->alive_;
  raw->receiver = std::thread([raw] {
    pexon::platform::EnsureSignalStack();
    raw->Receive();
  });
  // Waits for the greeting, or for the receiving thread to report the host gone, bounded by
  // kReplyDeadline.
  std::unique_lock lock(raw->m);
  if (!raw->answered.wait_for(lock, kReplyDeadline, [&] { return raw->hello || !client->alive_.load(); }) ||
      !raw->hello) {
    if (error) *error = "the camera host did not greet within its deadline";
    // The lock is released before `client` is destroyed. Otherwise the destructor's join could
    // wait on a receiving thread that is blocked taking `m` in MarkGone.
    lock.unlock();
    return nullptr;
  }
  client->id_ = raw->id;
  return client;
}

// Stops the receiving thread. Clearing the link and shutting the socket down happen under the
// link's mutex, so no release can be mid-send while the socket shuts down. The shutdown also ends
// a Receive that is in progress.
Client::~Client() {
  impl_->stopping.store(true);
  {
    std::lock_guard lock(impl_->link->mutex);
    impl_->link->socket = nullptr;
    ::shutdown(impl_->socket.fd(), SHUT_RDWR);
  }
  if (impl_->receiver.joinable()) impl_->receiver.join();
}

namespace {
// Every property request starts with the object followed by the three words of the address. The
// caller appends any extra fields before sending.
wire::Writer AddressRequest(std::uint16_t type, std::uint32_t id, ObjectId object, const PropertyAddress& a) {
  wire::Writer w(type, id);
  w.U32(object).U32(a.selector).U32(a.scope).U32(a.element);
  return w;
}
}  // namespace

// True only when the answer is well formed and its status is ok. A missing host counts as false.
bool Client::HasProperty(ObjectId object, const PropertyAddress& address) {
  const std::uint32_t id = impl_->NewId();
  auto w = AddressRequest(wire::kHasProperty, id, object, address);
  auto answer = impl_->Request(w, id);
  if (!answer) return false;
  wire::Reader r(*answer);
  return r.I32() == kStatusOk && r.ok();
}

std::int32_t Client::GetPropertyDataSize(ObjectId object, const PropertyAddress& address, std::uint32_t& size) {
  const std::uint32_t id = impl_->NewId();
  auto w = AddressRequest(wire::kGetPropertySize, id, object, address);
  auto answer = impl_->Request(w, id);
  if (!answer) return kStatusNoHost;
  wire::Reader r(*answer);
  const std::int32_t status = r.I32();
  size = r.U32();
  return r.ok() ? status : kStatusNoHost;
}

// The reply's bytes are cut to the requested capacity even if the host sent more.
std::int32_t Client::GetPropertyData(ObjectId object, const PropertyAddress& address, std::uint32_t capacity,
                                     std::vector<std::uint8_t>& data) {
  const std::uint32_t id = impl_->NewId();
  auto w = AddressRequest(wire::kGetProperty, id, object, address);
  w.U32(capacity);
  auto answer = impl_->Request(w, id);
  if (!answer) return kStatusNoHost;
  wire::Reader r(*answer);
  const std::int32_t status = r.I32();
  data = r.Bytes();
  if (!r.ok()) return kStatusNoHost;
  if (data.size() > capacity) data.resize(capacity);
  return status;
}

std::int32_t Client::SetPropertyData(ObjectId object, const PropertyAddress& address,
                                     std::span<const std::uint8_t> data) {
  const std::uint32_t id = impl_->NewId();
  auto w = AddressRequest(wire::kSetProperty, id, object, address);
  w.Bytes(data);
  return impl_->StatusRequest(w, id);
}

// Reads a property holding a packed list of 32-bit little-endian ids. A size below 4 yields an
// empty list. For example, the bytes 02 00 00 00 05 00 00 00 give {2, 5}. Trailing bytes short of
// a full id are ignored.
std::vector<ObjectId> Client::ReadObjectList(ObjectId object, std::uint32_t selector) {
  std::uint32_t size = 0;
  if (GetPropertyDataSize(object, PropertyAddress{selector}, size) != kStatusOk || size < 4) return {};
  std::vector<std::uint8_t> data;
  if (GetPropertyData(object, PropertyAddress{selector}, size, data) != kStatusOk) return {};
  std::vector<ObjectId> ids;
  for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
    ids.push_back(ObjectId(data[i]) | (ObjectId(data[i + 1]) << 8) | (ObjectId(data[i + 2]) << 16) |
                  (ObjectId(data[i + 3]) << 24));
  }
  return ids;
}

// Asks each device on the system object for its uid and returns the first exact match. Devices
// whose uid cannot be read are skipped. It returns 0 when no device matches.
ObjectId Client::FindDevice(const std::string& uid) {
  for (ObjectId id : ReadObjectList(kSystemObject, kSystemDevices)) {
    std::uint32_t size = 0;
    std::vector<std::uint8_t> data;
    if (GetPropertyDataSize(id, PropertyAddress{kDeviceUid}, size) != kStatusOk) continue;
    if (GetPropertyData(id, PropertyAddress{kDeviceUid}, size, data) != kStatusOk) continue;
    if (std::string(data.begin(), data.end()) == uid) return id;
  }
  return 0;
}

std::int32_t Client::StartStream(ObjectId device, ObjectId stream) {
  return impl_->StreamRequest(wire::kStartStream, device, stream);
}

std::int32_t Client::StopStream(ObjectId device, ObjectId stream) {
  return impl_->StreamRequest(wire::kStopStream, device, stream);
}

// Reads the stream's sink queue size, a 4-byte little-endian value. A size of 0 or a failed read
// gives no queue. The queue is registered by weak reference, so consumption notices lower its
// count only while the caller keeps it.
std::shared_ptr<SimpleQueue> Client::CopyBufferQueue(ObjectId stream) {
  std::uint32_t size = 0;
  std::vector<std::uint8_t> data;
  if (GetPropertyData(stream, PropertyAddress{kStreamSinkQueueSize}, 4, data) != kStatusOk || data.size() != 4) {
    return nullptr;
  }
  size = std::uint32_t(data[0]) | (std::uint32_t(data[1]) << 8) | (std::uint32_t(data[2]) << 16) |
         (std::uint32_t(data[3]) << 24);
  if (size == 0) return nullptr;
  auto queue = std::make_shared<SimpleQueue>(size);
  std::lock_guard lock(impl_->m);
  impl_->queues[stream] = queue;
  return queue;
}

// Sends one sample into a sink stream. The first enqueue of a surface carries its layout and
// descriptor, and later enqueues name it by id.
std::int32_t Client::Enqueue(ObjectId stream, const std::shared_ptr<SimpleQueue>& queue, const SampleBuffer& sample) {
  if (!queue || !sample.pixelBuffer || sample.pixelBuffer->BackingSurface() == nullptr) return kStatusBadBuffer;
  if (queue->Full()) return kStatusQueueFull;
  Surface* surface = sample.pixelBuffer->BackingSurface();
  const std::uint32_t bufferId = surface->Id();
  bool first = false;
  {
    std::lock_guard lock(impl_->m);
    // The layout is decided from `layoutSent` before the request, then recorded after the answer.
    // Two concurrent first enqueues of one surface would both carry the descriptor.
    first = !impl_->layoutSent.count(bufferId);
  }
  const std::uint32_t id = impl_->NewId();
  wire::Writer w(wire::kEnqueue, id);
  w.U32(stream).U32(bufferId).U8(first ? 1 : 0);
  if (first) w.Layout(surface->Layout());
  w.I64(sample.presentationTime.value).I32(sample.presentationTime.timescale);
  w.I64(sample.duration.value).I32(sample.duration.timescale);
  w.Bytes(EncodeFormat(sample.format));
  {
    // Held from before the host can see it until the host says it may be reused.
    // Counted before the request goes out, so a consumption notice can never come first.
    std::lock_guard lock(impl_->m);
    impl_->held[BufferKey{stream, bufferId}] = sample.pixelBuffer;
    queue->count_.fetch_add(1);
  }
  auto answer = impl_->Request(w, id, first ? surface->Fd() : -1);
  std::int32_t status = kStatusNoHost;
  if (answer) {
    wire::Reader r(*answer);
    status = r.I32();
    if (!r.ok()) status = kStatusNoHost;
  }
  std::lock_guard lock(impl_->m);
  // After an ok answer the host has the surface mapped, so later enqueues skip the layout. On
  // failure the count and the hold taken above are undone.
  if (status == kStatusOk) {
    impl_->layoutSent[bufferId] = true;
  } else {
    queue->count_.fetch_sub(1);
    impl_->held.erase(BufferKey{stream, bufferId});
    // Except when the host rejected the buffer itself, a failed first enqueue still marks the
    // layout as sent. A queue-full answer, for example, comes after the host has already stored
    // the imported buffer.
    if (first && status != kStatusBadBuffer) impl_->layoutSent[bufferId] = true;
  }
  return status;
}

// Counts sink buffers the host has not yet declared reusable. MarkGone resets this to zero.
std::size_t Client::HeldBuffers() const {
  std::lock_guard lock(impl_->m);
  return impl_->held.size();
}

void Client::OnPropertiesChanged(std::function<void(ObjectId, const std::vector<PropertyAddress>&)> callback) {
  std::lock_guard lock(impl_->m);
  impl_->onChanged = std::move(callback);
}

void Client::OnSourceSample(std::function<void(std::shared_ptr<SourceSample>)> callback) {
  std::lock_guard lock(impl_->m);
  impl_->onSample = std::move(callback);
}

ClientCounters Client::Counters() const {
  std::lock_guard lock(impl_->m);
  return impl_->counters;
}

}  // namespace pexon::vcam_host
