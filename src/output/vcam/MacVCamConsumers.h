#pragma once
// Who watches the virtual camera, and its last errors. The camera extension publishes a JSON
// object in the device's "pxcn" property; the poller reads it on a serial worker of its own and
// publishes it into the status, which also keeps the engine's own connection error.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/vcam_host/VCamHost.h"

class SerialWorker;

namespace pexon::mac_vcam {

inline constexpr std::uint32_t kConsumersPropertyCode = pexon::vcam_host::FourCC("pxcn");

namespace consumers_json {
inline constexpr const char* kConsumers = "consumers";
inline constexpr const char* kError = "error";
inline constexpr const char* kErrorCode = "code";
inline constexpr const char* kErrorDetail = "detail";
}  // namespace consumers_json

struct ConsumerSnapshot {
  struct Error {
    std::string code;
    std::string detail;
  };
  nlohmann::json consumers = nlohmann::json::array();
  std::optional<Error> error;
};

nlohmann::json ErrorJson(const std::string& code, const std::string& detail);

// Never throws; anything but a JSON object reads as nobody watching (and is logged).
ConsumerSnapshot ParseConsumerSnapshot(const std::string& payload);

class VCamStatus {
 public:
  void publish(const ConsumerSnapshot& snapshot);
  // Stores the host error; true when its code differs from the last one stored.
  bool setHostError(const std::string& code, const std::string& detail);
  void clearHostError();
  void clearConsumerState();

  nlohmann::json consumers() const;
  bool inUse() const;
  // The host error when there is one, else the extension's, else null.
  nlohmann::json error() const;

 private:
  mutable std::mutex lock_;
  nlohmann::json consumers_ = nlohmann::json::array();
  bool inUse_ = false;
  nlohmann::json hostError_;
  nlohmann::json extensionError_;
  std::string lastHostErrorCode_;
};

// Reads the consumers property of one device and publishes it. `refresh` runs only on the
// poller's worker ("vcam-consumers"); `start` and `stop` wait for a refresh in progress.
class ConsumerPoller {
 public:
  explicit ConsumerPoller(VCamStatus* status);
  ~ConsumerPoller();

  void start(pexon::vcam_host::Client* client, pexon::vcam_host::ObjectId device);
  void poll();
  void stop();

 private:
  void refresh();
  void reset();

  VCamStatus* status_;
  std::unique_ptr<SerialWorker> queue_;
  pexon::vcam_host::Client* client_ = nullptr;  // used on the worker only while started
  pexon::vcam_host::ObjectId device_ = 0;
  std::uint64_t lastConsumerCount_ = 0;
  std::string lastExtensionErrorCode_;
};

}  // namespace pexon::mac_vcam
