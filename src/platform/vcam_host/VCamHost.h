#pragma once
// The camera host: how the engine and the camera extension reach each other. The extension
// (the provider) binds the host socket and publishes a device with its streams; clients such as
// the engine look the device up by property, start its streams, enqueue frames into a sink
// stream and receive frames from a source stream. Frame memory travels as sealed memfd surfaces
// of the soft GPU runtime. The wire format and every constant are in PROTOCOL.md beside this file.
//
// Both sides trust only a peer of their own uid: the host closes other peers at once, a client
// treats a host of another uid as absent.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/InstrumentedBuild.h"
#include "platform/gpu/soft/SoftGpu.h"

namespace pexon::vcam_host {

using ObjectId = std::uint32_t;

constexpr std::uint32_t FourCC(const char (&s)[5]) {
  return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
         (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

inline constexpr ObjectId kSystemObject = 1;

// Scopes and the main element.
inline constexpr std::uint32_t kScopeGlobal = FourCC("glob");
inline constexpr std::uint32_t kElementMain = 0;

// Selectors the host answers itself from the published descriptions.
inline constexpr std::uint32_t kSystemDevices = FourCC("dev#");           // u32 ids
inline constexpr std::uint32_t kDeviceUid = FourCC("uid ");               // UTF-8 text
inline constexpr std::uint32_t kDeviceStreams = FourCC("stm#");           // u32 ids
inline constexpr std::uint32_t kObjectName = FourCC("lnam");              // UTF-8 text
inline constexpr std::uint32_t kDeviceModel = FourCC("lmod");             // UTF-8 text
inline constexpr std::uint32_t kDeviceTransport = FourCC("tran");         // u32 four-character code
inline constexpr std::uint32_t kProviderManufacturer = FourCC("lmak");    // UTF-8 text
inline constexpr std::uint32_t kStreamDirection = FourCC("sdir");         // u32: 0 sink, 1 source
inline constexpr std::uint32_t kStreamFormat = FourCC("pft ");            // FormatDescription
inline constexpr std::uint32_t kStreamFormatIndex = FourCC("pfti");       // u32
inline constexpr std::uint32_t kStreamFrameDuration = FourCC("pfrd");     // i64 value, i32 timescale
inline constexpr std::uint32_t kStreamSinkQueueSize = FourCC("sbqs");     // u32
inline constexpr std::uint32_t kStreamBuffersForStartup = FourCC("sbrs"); // u32

// Statuses. 0 is success.
inline constexpr std::int32_t kStatusOk = 0;
inline constexpr std::int32_t kStatusUnknownProperty = std::int32_t(FourCC("who?"));
inline constexpr std::int32_t kStatusBadObject = std::int32_t(FourCC("!obj"));
inline constexpr std::int32_t kStatusIllegal = std::int32_t(FourCC("nope"));
inline constexpr std::int32_t kStatusNotAuthorized = std::int32_t(FourCC("auth"));
inline constexpr std::int32_t kStatusNoHost = std::int32_t(FourCC("stop"));
inline constexpr std::int32_t kStatusBadBuffer = std::int32_t(FourCC("!buf"));
inline constexpr std::int32_t kStatusQueueFull = -12773;

// Sample flags.
inline constexpr std::uint32_t kDiscontinuityNone = 0;

// How long a request waits for its answer before the host counts as absent. A host that is only
// busy answers late on a loaded machine (a stream start waits for its queue's first picture), so
// this is generous: it tells a hung or vanished host from a slow one.
inline constexpr std::chrono::milliseconds kReplyDeadline{2000 * platform::kSlowBuildFactor};
// How long a source client may hold a sample before the host lets go of it for the client.
inline constexpr std::chrono::milliseconds kSourceHoldLimit{1000};

// The socket name: PEXON_VCAM_HOST when set, else "pexon.vcam-host." and the decimal uid.
std::string HostName();

struct PropertyAddress {
  std::uint32_t selector = 0;
  std::uint32_t scope = kScopeGlobal;
  std::uint32_t element = kElementMain;
  bool operator==(const PropertyAddress&) const = default;
};

// The custom-property name form "4cc_<selector>_<scope>_<element as 4 digits>"; nullopt when
// the text is not of that form.
std::optional<PropertyAddress> ParseCustomPropertyName(const std::string& name);
std::string CustomPropertyName(const PropertyAddress& address);

// A time value: value / timescale seconds.
struct Time {
  std::int64_t value = 0;
  std::int32_t timescale = 0;  // 0: invalid
  bool valid() const { return timescale > 0; }
};

// What a stream's frames are: media subtype (pixel format), size and colour extensions.
struct FormatDescription {
  std::uint32_t mediaSubtype = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::map<std::string, std::string> extensions;
};
std::vector<std::uint8_t> EncodeFormat(const FormatDescription& format);
std::optional<FormatDescription> DecodeFormat(std::span<const std::uint8_t> bytes);

// A ready sample: a pixel buffer with its timing and format.
struct SampleBuffer {
  pexon::soft::Ref<pexon::soft::PixelBuffer> pixelBuffer;
  Time presentationTime;
  Time duration;
  FormatDescription format;
};

// The attachment keys and values of BT.709 pictures.
inline constexpr const char* kAttachmentYCbCrMatrix = "YCbCrMatrix";
inline constexpr const char* kAttachmentColorPrimaries = "ColorPrimaries";
inline constexpr const char* kAttachmentTransferFunction = "TransferFunction";
inline constexpr const char* kItuR709 = "ITU_R_709_2";

// The client end of a sink stream's queue: it counts buffers the provider has not consumed yet
// and refuses more than its capacity.
class SimpleQueue {
 public:
  explicit SimpleQueue(std::uint32_t capacity) : capacity_(capacity) {}
  std::uint32_t Capacity() const { return capacity_; }
  std::uint32_t Count() const { return count_.load(); }
  bool Full() const { return Count() >= capacity_; }

 private:
  friend class Client;
  std::uint32_t capacity_;
  std::atomic<std::uint32_t> count_{0};
};

// A sample that reached a source client. Release it when done (or drop it: the destructor
// releases); the host lets go of it after kSourceHoldLimit anyway.
class SourceSample {
 public:
  ~SourceSample();
  ObjectId stream = 0;
  std::uint32_t bufferId = 0;
  pexon::soft::Ref<pexon::soft::PixelBuffer> pixelBuffer;
  Time presentationTime;
  std::uint64_t hostTimeNs = 0;
  std::uint32_t discontinuity = 0;
  void Release();

 private:
  friend class Client;
  std::function<void()> release_;
};

struct ClientCounters {
  std::uint64_t refusedBuffers = 0;  // memory that was not sealed or too small for its layout
};

// The client side: what the engine (and any application that watches the camera) uses.
class Client {
 public:
  // Connects to the host; nullptr with a reason when nobody listens there or the host runs
  // under another uid.
  static std::unique_ptr<Client> Connect(const std::string& name = HostName(), std::string* error = nullptr);
  ~Client();

  // False once the host closed the connection or failed to answer within kReplyDeadline.
  bool Alive() const { return alive_.load(); }
  const std::string& Id() const { return id_; }

  bool HasProperty(ObjectId object, const PropertyAddress& address);
  std::int32_t GetPropertyDataSize(ObjectId object, const PropertyAddress& address, std::uint32_t& size);
  // Reads at most `capacity` bytes into `data`.
  std::int32_t GetPropertyData(ObjectId object, const PropertyAddress& address, std::uint32_t capacity,
                               std::vector<std::uint8_t>& data);
  std::int32_t SetPropertyData(ObjectId object, const PropertyAddress& address,
                               std::span<const std::uint8_t> data);
  // Object ids from an id-list property; empty when it cannot be read.
  std::vector<ObjectId> ReadObjectList(ObjectId object, std::uint32_t selector);
  // The published device with this UID; 0 when there is none.
  ObjectId FindDevice(const std::string& uid);

  std::int32_t StartStream(ObjectId device, ObjectId stream);
  std::int32_t StopStream(ObjectId device, ObjectId stream);

  // The sink's queue (capacity from the stream's queue-size property); null when it cannot be read.
  std::shared_ptr<SimpleQueue> CopyBufferQueue(ObjectId stream);
  // Enqueues a sample into a sink stream. kStatusQueueFull at capacity. The pixel buffer must be
  // surface-backed; it is held here until the host says it may be reused.
  std::int32_t Enqueue(ObjectId stream, const std::shared_ptr<SimpleQueue>& queue, const SampleBuffer& sample);
  // Buffers enqueued and not yet handed back as reusable.
  std::size_t HeldBuffers() const;

  // Called on the client's receiving thread.
  void OnPropertiesChanged(std::function<void(ObjectId, const std::vector<PropertyAddress>&)> callback);
  void OnSourceSample(std::function<void(std::shared_ptr<SourceSample>)> callback);

  ClientCounters Counters() const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> alive_{true};
  std::string id_;
};

// ---------------------------------------------------------------------------------------------
// The provider side: what the camera extension builds its provider, device and streams on.

struct ClientInfo {
  std::string id;                  // random upper-case UUID given by the host
  std::string signingIdentifier;   // the client's executable name
  pid_t pid = 0;
  uid_t uid = 0;
};

// Properties a provider, device or stream adds to the ones the host answers itself (custom
// properties included). Every call comes on the host's thread.
class PropertySource {
 public:
  virtual ~PropertySource() = default;
  virtual bool HasProperty(const PropertyAddress&) const { return false; }
  // The value, or nullopt when the property is unknown.
  virtual std::optional<std::vector<std::uint8_t>> GetProperty(const PropertyAddress&) const { return std::nullopt; }
  virtual std::int32_t SetProperty(const PropertyAddress&, std::span<const std::uint8_t>) {
    return kStatusUnknownProperty;
  }
};

class ProviderSource : public PropertySource {
 public:
  virtual void ClientConnected(const ClientInfo&) {}
  virtual void ClientDisconnected(const ClientInfo&) {}
};

class DeviceSource : public PropertySource {};

class StreamSource : public PropertySource {
 public:
  // Asked before every start; false refuses the client with kStatusNotAuthorized.
  virtual bool AuthorizedToStart(const ClientInfo&) { return true; }
  virtual std::int32_t StartStream(const ClientInfo&) { return kStatusOk; }
  virtual std::int32_t StopStream(const ClientInfo&) { return kStatusOk; }
};

struct ProviderDescription {
  std::string name;
  std::string manufacturer;
};

struct DeviceDescription {
  std::string uid;
  std::string name;
  std::string model;
  std::uint32_t transport = FourCC("virt");
};

struct StreamDescription {
  std::uint32_t direction = 1;  // 0 sink, 1 source
  std::string name;
  FormatDescription format;
  std::uint32_t formatIndex = 0;
  Time frameDuration{1, 30};
  std::uint32_t sinkBufferQueueSize = 8;
  std::uint32_t buffersRequiredForStartup = 1;
};

// A buffer the provider consumed from a client's sink queue.
struct ConsumedBuffer {
  std::optional<SampleBuffer> sample;  // none when the client has nothing queued
  std::uint64_t sequenceNumber = 0;
  std::uint32_t discontinuity = 0;
  bool moreBuffers = false;
};

struct HostCounters {
  std::uint64_t refusedPeers = 0;       // connections of another uid, closed at once
  std::uint64_t malformedMessages = 0;  // each closed its connection
  std::uint64_t refusedBuffers = 0;     // memory not sealed or too small for its layout
};

class Host {
 public:
  // Binds the host socket and starts serving clients; nullptr with a reason when the name is taken.
  static std::unique_ptr<Host> Start(ProviderSource& provider, const ProviderDescription& description,
                                     const std::string& name = HostName(), std::string* error = nullptr);
  // Disconnects every client (stopping what they started) and closes the socket.
  ~Host();

  ObjectId AddDevice(const DeviceDescription& description, DeviceSource& source);
  ObjectId AddStream(ObjectId device, const StreamDescription& description, StreamSource& source);
  // Changes a stream's format; clients hear of it as a property change.
  void SetStreamFormat(ObjectId stream, const FormatDescription& format);

  std::vector<ClientInfo> Clients() const;

  // The oldest sample a client enqueued into the sink stream. The provider holds the returned
  // pixel buffer as long as it needs; the client hears that it may reuse the buffer once the
  // provider and every source client it was sent to have let go.
  ConsumedBuffer ConsumeSampleBuffer(ObjectId stream, const std::string& clientId);
  // Notes when a consumed sample was put out (sequence number, host time in ns).
  void NotifyScheduledOutput(ObjectId stream, std::uint64_t sequenceNumber, std::uint64_t hostTimeNs);
  // The last scheduled output reported for a stream (sequence number, host time).
  std::pair<std::uint64_t, std::uint64_t> LastScheduledOutput(ObjectId stream) const;
  // Sends a sample to every client that has the source stream started. The buffer must be
  // surface-backed; the host keeps it referenced while any client holds it.
  void Send(ObjectId stream, const SampleBuffer& sample, std::uint64_t hostTimeNs, std::uint32_t discontinuity = 0);
  // Tells every client that these properties of the object changed.
  void NotifyPropertiesChanged(ObjectId object, const std::vector<PropertyAddress>& addresses);

  HostCounters Counters() const;

  struct Impl;

 private:
  explicit Host(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Host time in nanoseconds (CLOCK_MONOTONIC), on both sides.
std::uint64_t HostTimeNs();

}  // namespace pexon::vcam_host
