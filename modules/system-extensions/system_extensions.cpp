// pexon_system_extensions: submits activation and deactivation requests for a system extension
// (the camera extension) and reports each request's progress to the shell's callback.
#include <napi.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "../common/EventChannel.h"
#include "linux_layer/SystemExtensionManager.h"

namespace {

namespace sx = pexon::system_extensions;

// One delegate call as a JavaScript object. Only the fields of its type are set, so
// "needsUserApproval" and unknown types carry nothing but "type".
struct Event {
  std::string type;
  std::int64_t code = 0;
  std::string domain;
  std::string description;
  std::string existingVersion;
  std::string replacementVersion;
  bool replace = false;
  bool existingEnabled = false;

  Napi::Object ToObject(Napi::Env env) const {
    Napi::Object object = Napi::Object::New(env);
    object.Set("type", type);
    if (type == "replacing") {
      object.Set("existingVersion", existingVersion);
      object.Set("replacementVersion", replacementVersion);
      object.Set("replace", replace);
      object.Set("existingEnabled", existingEnabled);
    } else if (type == "finished") {
      // The int64 becomes a JavaScript number, which is exact only up to 2^53 in magnitude.
      object.Set("code", Napi::Number::New(env, static_cast<double>(code)));
    } else if (type == "failed") {
      object.Set("code", Napi::Number::New(env, static_cast<double>(code)));
      object.Set("domain", domain);
      object.Set("description", description);
    }
    return object;
  }
};

using Channel = pexon::shell::EventChannel<Event>;

// A single serial queue runs the delegate calls of every request one at a time, which is why
// ended_ needs no lock. It is never deleted.
SerialWorker& DelegateQueue() {
  static auto* queue = new SerialWorker("pexon.system-extensions");
  return *queue;
}

// For example, short version "1.2" and build "34" give "1.2 (34)". Empty fields give " ()".
std::string VersionOf(const sx::ExtensionProperties& properties) {
  return properties.bundleShortVersion + " (" + properties.bundleVersion + ")";
}

class PexonExtensionRequestDelegate;

// Holds a strong reference to each submitted delegate. An entry is removed only when that delegate
// sends a "finished" or "failed" event.
struct LiveDelegateSet {
  std::mutex lock;
  std::set<std::shared_ptr<PexonExtensionRequestDelegate>> delegates;
};

LiveDelegateSet& LiveDelegates() {
  static auto* set = new LiveDelegateSet();
  return *set;
}

class PexonExtensionRequestDelegate final : public sx::RequestDelegate,
                                            public std::enable_shared_from_this<PexonExtensionRequestDelegate> {
 public:
  explicit PexonExtensionRequestDelegate(std::shared_ptr<Channel> tsfn) : tsfn_(std::move(tsfn)) {}

  sx::ReplacementAction ActionForReplacingExtension(const sx::ExtensionProperties& existing,
                                                    const sx::ExtensionProperties& replacement) override {
    // Any difference in the build replaces, in either direction: "5" to "4" replaces too. This is
    // the same rule as shouldReplace.
    const bool replace = existing.bundleVersion != replacement.bundleVersion;
    auto event = std::make_unique<Event>();
    event->type = "replacing";
    event->existingVersion = VersionOf(existing);
    event->replacementVersion = VersionOf(replacement);
    event->replace = replace;
    event->existingEnabled = existing.enabled;
    // Not terminal: the channel stays open for later calls of the same request.
    Send(std::move(event), false);
    return replace ? sx::ReplacementAction::Replace : sx::ReplacementAction::Cancel;
  }

  void RequestNeedsUserApproval() override {
    auto event = std::make_unique<Event>();
    event->type = "needsUserApproval";
    Send(std::move(event), false);
  }

  void DidFinishWithResult(std::int64_t result) override {
    auto event = std::make_unique<Event>();
    event->type = "finished";
    event->code = result;
    // "finished" and "failed" are terminal: after sending, the channel is released and the
    // delegate leaves the live set.
    Send(std::move(event), true);
  }

  void DidFailWithError(const sx::ExtensionError& error) override {
    auto event = std::make_unique<Event>();
    event->type = "failed";
    event->code = error.code;
    event->domain = error.domain;
    event->description = error.description;
    Send(std::move(event), true);
  }

 private:
  void Send(std::unique_ptr<Event> event, bool terminal) {
    // Once a terminal event has gone out, later events are dropped. ActionForReplacingExtension
    // still returns its answer.
    if (ended_) return;
    // Blocking mode: with no queue limit it never waits.
    tsfn_->Send(std::move(event), napi_tsfn_blocking);
    if (!terminal) return;
    ended_ = true;
    // The channel is released before the erase. `self` holds a reference across the erase, so the
    // object cannot be destroyed while this member is still running.
    tsfn_->Release();
    auto self = shared_from_this();
    std::lock_guard<std::mutex> lock(LiveDelegates().lock);
    LiveDelegates().delegates.erase(self);
  }

  std::shared_ptr<Channel> tsfn_;
  bool ended_ = false;  // touched on the delegate queue only
};

Napi::Value Submit(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // All three arguments are checked before anything is created, so a bad call leaves no channel or
  // delegate behind.
  if (info.Length() != 3 || !info[0].IsString() || !info[1].IsString() || !info[2].IsFunction()) {
    throw Napi::TypeError::New(env, "submit(kind, extensionId, onEvent)");
  }
  const std::string kind = info[0].As<Napi::String>();
  if (kind != "activate" && kind != "deactivate") {
    throw Napi::TypeError::New(env, "kind must be \"activate\" or \"deactivate\", not \"" + kind + "\"");
  }
  const std::string extensionId = info[1].As<Napi::String>();
  if (extensionId.empty()) throw Napi::TypeError::New(env, "extensionId must not be empty");

  // Throws the Node-API error when the channel cannot be made, before any delegate is registered
  // or any request is submitted.
  auto tsfn = Channel::Create(env, info[2].As<Napi::Function>(), "pexon_system_extensions");

  sx::Request request;
  request.kind = kind == "activate" ? sx::RequestKind::Activation : sx::RequestKind::Deactivation;
  request.identifier = extensionId;
  request.queue = &DelegateQueue();
  auto delegate = std::make_shared<PexonExtensionRequestDelegate>(tsfn);
  {
    std::lock_guard<std::mutex> lock(LiveDelegates().lock);
    // Registered before submission, so the delegate is in the set before any queued call can erase
    // it.
    LiveDelegates().delegates.insert(delegate);
  }
  request.delegate = delegate;
  // Returns undefined at once. Events reach onEvent later, from the delegate queue through the
  // channel.
  sx::ExtensionManager::Shared().SubmitRequest(std::move(request));
  return env.Undefined();
}

Napi::Value ShouldReplace(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 2 || !info[0].IsString() || !info[1].IsString()) {
    throw Napi::TypeError::New(env, "shouldReplace(existingBuild, replacementBuild)");
  }
  const std::string existing = info[0].As<Napi::String>();
  const std::string replacement = info[1].As<Napi::String>();
  // Plain string inequality with no version ordering: "10" against "9" is true, and equal strings
  // are false.
  return Napi::Boolean::New(env, existing != replacement);
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("submit", Napi::Function::New(env, Submit, "submit"));
  exports.Set("shouldReplace", Napi::Function::New(env, ShouldReplace, "shouldReplace"));
  return exports;
}

}  // namespace

NODE_API_MODULE(pexon_system_extensions, Init)
