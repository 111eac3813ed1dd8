/*
 * Turns the JSON that the camera extension publishes in the device's consumers property into
 * snapshots, and keeps the latest one, with the engine's own host error, in a mutex-guarded
 * VCamStatus. ConsumerPoller::start checks that the property exists, creates the serial worker and
 * posts a first refresh. Later poll calls post more refreshes. Each refresh reads and parses the
 * payload, logs changes, and publishes the snapshot into the status. reset flushes the worker
 * before it clears the client and device, so a queued refresh finishes before that state goes.
 */
#include "output/vcam/MacVCamConsumers.h"

#include "error/SentryInit.h"
#include "logging/Log.h"
#include "platform/SerialWorker.h"
#include "util/BoundedJson.h"

namespace pexon::mac_vcam {

using nlohmann::json;
using pexon::vcam_host::PropertyAddress;

namespace {
const PropertyAddress kConsumersAddress{kConsumersPropertyCode, pexon::vcam_host::kScopeGlobal,
                                        pexon::vcam_host::kElementMain};

// Null counts 0, an array or object counts its size, and any other value counts 1; inUse is set
// from one upward.
std::size_t CountOf(const json& value) {
  if (value.is_null()) return 0;
  if (value.is_array() || value.is_object()) return value.size();
  return 1;
}
}  // namespace

json ErrorJson(const std::string& code, const std::string& detail) {
  return json{{consumers_json::kErrorCode, code}, {consumers_json::kErrorDetail, detail}};
}

ConsumerSnapshot ParseConsumerSnapshot(const std::string& payload) {
  ConsumerSnapshot snapshot;
  const json value = pexon::util::ParseBoundedJsonOrDiscarded(payload);
  // A payload that failed to parse, or any value that is not an object, yields the default
  // snapshot: an empty consumers array and no error.
  if (value.is_discarded() || !value.is_object()) {
    PEXON_WARN("general", "  MacVCam: '{}' property payload was not a JSON object -- treating as no consumers",
               "pxcn");
    return snapshot;
  }
  // Fields of the wrong type are skipped one by one. An error object whose code or detail is not a
  // string still sets the error, with that string left empty.
  if (auto it = value.find(consumers_json::kConsumers); it != value.end() && it->is_array()) snapshot.consumers = *it;
  if (auto it = value.find(consumers_json::kError); it != value.end() && it->is_object()) {
    ConsumerSnapshot::Error error;
    if (auto c = it->find(consumers_json::kErrorCode); c != it->end() && c->is_string()) error.code = *c;
    if (auto d = it->find(consumers_json::kErrorDetail); d != it->end() && d->is_string()) error.detail = *d;
    snapshot.error = std::move(error);
  }
  return snapshot;
}

void VCamStatus::publish(const ConsumerSnapshot& snapshot) {
  std::lock_guard guard(lock_);
  consumers_ = snapshot.consumers;
  inUse_ = CountOf(consumers_) >= 1;
  // The extension error is rebuilt on every publish, so a snapshot without one resets it to null
  // and error() no longer reports it.
  extensionError_ = snapshot.error ? ErrorJson(snapshot.error->code, snapshot.error->detail) : json();
}

bool VCamStatus::setHostError(const std::string& code, const std::string& detail) {
  std::lock_guard guard(lock_);
  // The stored detail is replaced even when the code repeats. Only a code change returns true: the
  // codes "a", "a", "b" give true, false, true.
  hostError_ = ErrorJson(code, detail);
  if (code == lastHostErrorCode_) return false;
  lastHostErrorCode_ = code;
  return true;
}

void VCamStatus::clearHostError() {
  std::lock_guard guard(lock_);
  hostError_ = json();
  // Forgetting the code makes the next error count as new again, even if its code is the same.
  lastHostErrorCode_.clear();
}

// Empties the consumers and sets inUse to false and the extension error to null; the host error is
// left as it is.
void VCamStatus::clearConsumerState() { publish(ConsumerSnapshot{}); }

json VCamStatus::consumers() const {
  std::lock_guard guard(lock_);
  return consumers_;
}

bool VCamStatus::inUse() const {
  std::lock_guard guard(lock_);
  return inUse_;
}

json VCamStatus::error() const {
  std::lock_guard guard(lock_);
  return hostError_.is_null() ? extensionError_ : hostError_;
}

ConsumerPoller::ConsumerPoller(VCamStatus* status) : status_(status) {}

ConsumerPoller::~ConsumerPoller() { stop(); }

void ConsumerPoller::reset() {
  if (!queue_) return;
  // This no-op guard covers a poller that was never started. The counters are zeroed, so after the
  // next start a consumer is logged as connected again from zero.
  queue_->flush();  // a refresh in progress finishes first
  queue_.reset();
  client_ = nullptr;
  device_ = 0;
  lastConsumerCount_ = 0;
  lastExtensionErrorCode_.clear();
}

void ConsumerPoller::start(pexon::vcam_host::Client* client, pexon::vcam_host::ObjectId device) {
  reset();
  // When the extension lacks the property, queue_ stays null, so poll() does nothing.
  if (client != nullptr && client->HasProperty(device, kConsumersAddress)) {
    client_ = client;
    device_ = device;
    queue_ = std::make_unique<SerialWorker>("vcam-consumers");
    poll();
    return;
  }
  PEXON_INFO("general",
             "  MacVCam: extension does not publish the '{}' consumer property -- consumer reporting unavailable",
             "pxcn");
}

void ConsumerPoller::poll() {
  // The capture of this relies on the destructor, through stop and reset, flushing the worker
  // before the poller goes away.
  if (queue_) queue_->post([this] { refresh(); });
}

void ConsumerPoller::stop() { reset(); }

void ConsumerPoller::refresh() {
  ConsumerSnapshot snapshot;
  auto read = [this](std::string& payload) {
    std::uint32_t size = 0;
    std::vector<std::uint8_t> data;
    // Any missing step means no payload: no device or client, the property gone, a failed or zero
    // size query, or a failed or empty read.
    if (device_ == 0 || client_ == nullptr || !client_->HasProperty(device_, kConsumersAddress) ||
        client_->GetPropertyDataSize(device_, kConsumersAddress, size) != pexon::vcam_host::kStatusOk || size == 0 ||
        client_->GetPropertyData(device_, kConsumersAddress, size, data) != pexon::vcam_host::kStatusOk ||
        data.empty()) {
      return false;
    }
    payload.assign(data.begin(), data.end());
    return true;
  };
  std::string payload;
  bool got = read(payload);
  // The extension rewrites the payload as consumers come and go: one that grew between the size
  // query and the read arrives cut off, and is read once more before it counts as it is.
  if (got && !json::accept(payload)) got = read(payload);
  if (got) snapshot = ParseConsumerSnapshot(payload);
  // A failed read leaves the default snapshot, so it counts as 0. For example, going from 2 to 0
  // logs "consumer disconnected (total=0)".
  const std::uint64_t count = snapshot.consumers.size();
  if (count != lastConsumerCount_) {
    PEXON_INFO("general", "[VCAM] consumer {} (total={})", count > lastConsumerCount_ ? "connected" : "disconnected",
               count);
    lastConsumerCount_ = count;
  }
  if (snapshot.error) {
    // Reported only when the code changes. Clearing it when no error is present lets the same code
    // report again if it comes back.
    if (snapshot.error->code != lastExtensionErrorCode_) {
      PEXON_WARN("general", "[VCAM] extension error code={} detail={}", snapshot.error->code, snapshot.error->detail);
      CaptureVCamError(snapshot.error->code, snapshot.error->detail, "extension");
    }
    lastExtensionErrorCode_ = snapshot.error->code;
  } else {
    lastExtensionErrorCode_.clear();
  }
  status_->publish(snapshot);
}

}  // namespace pexon::mac_vcam
