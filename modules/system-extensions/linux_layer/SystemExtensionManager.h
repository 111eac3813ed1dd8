#pragma once
// The system's extension manager as this desktop has it: requests to activate or deactivate an
// extension are answered from a scenario file named by PEXON_SYSTEM_EXTENSION_SCRIPT (the calls
// the system makes for each kind and extension id). Without a scenario every request fails, as
// no system extension manager exists here.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/SerialWorker.h"

namespace pexon::system_extensions {

struct ExtensionProperties {
  std::string bundleShortVersion;  // CFBundleShortVersionString
  std::string bundleVersion;       // CFBundleVersion, the build
  bool enabled = false;
};

struct ExtensionError {
  std::string domain;
  std::int64_t code = 0;
  std::string description;  // the full description text
};

enum class ReplacementAction { Cancel, Replace };

// The calls the system makes about one request, all on the request's queue.
class RequestDelegate {
 public:
  virtual ~RequestDelegate() = default;
  virtual ReplacementAction ActionForReplacingExtension(const ExtensionProperties& existing,
                                                         const ExtensionProperties& replacement) = 0;
  virtual void RequestNeedsUserApproval() = 0;
  virtual void DidFinishWithResult(std::int64_t result) = 0;
  virtual void DidFailWithError(const ExtensionError& error) = 0;
};

enum class RequestKind { Activation, Deactivation };

struct Request {
  RequestKind kind = RequestKind::Activation;
  std::string identifier;
  SerialWorker* queue = nullptr;
  std::shared_ptr<RequestDelegate> delegate;
};

class ExtensionManager {
 public:
  static ExtensionManager& Shared();
  // Plays the request's calls on its queue, after the call returns.
  void SubmitRequest(Request request);
};

}  // namespace pexon::system_extensions
