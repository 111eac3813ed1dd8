// pexon_updates: application updates through the update framework, loaded from the path the
// shell gives. Restricts updates to the shell's channels, starts interactive and background
// checks, closes an open update alert on request, reads administrator-forced preferences and
// reports the updater's progress to the shell as events. Scheduled updates found while the
// application is not in front are announced ("waiting") instead of shown, except in the first
// 30 seconds after start while the application is active.
#include <napi.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "../common/EventChannel.h"
#include "framework/UpdateFrameworkAbi.h"
#include "linux_layer/AppKit.h"
#include "linux_layer/Bundle.h"
#include "linux_layer/ForcedPreferences.h"

namespace {

namespace appkit = pexon::updates::appkit;
using pexon::updates::Bundle;

// Example: started at uptime 1000 s, an unshown scheduled update at 1020 s is shown when the
// application is active, one at 1031 s is announced as "waiting".
constexpr double kFrontWindowSeconds = 30.0;

// One struct serves every event type; ToObject copies only the fields that belong to the type, so
// a "downloaded" event carries just its type.
struct Event {
  std::string type;
  std::optional<std::string> version;
  std::string choice;
  std::string url;
  std::int64_t expectedBytes = 0;
  std::string domain;
  std::int64_t code = 0;
  std::string description;

  Napi::Object ToObject(Napi::Env env) const {
    Napi::Object object = Napi::Object::New(env);
    object.Set("type", type);
    if (type == "found" || type == "waiting") {
      // A found or waiting event with no version sends null.
      object.Set("version", version ? Napi::Value(Napi::String::New(env, *version)) : env.Null());
    } else if (type == "choice") {
      object.Set("choice", choice);
    } else if (type == "downloadStarting") {
      object.Set("url", url);
      // Converted to a JS number, exact up to 2^53 bytes.
      object.Set("expectedBytes", Napi::Number::New(env, static_cast<double>(expectedBytes)));
    } else if (type == "aborted") {
      object.Set("domain", domain);
      object.Set("code", Napi::Number::New(env, static_cast<double>(code)));
      object.Set("description", description);
    }
    return object;
  }
};

using Channel = pexon::shell::EventChannel<Event>;

// The module's process-wide state. The framework's thread reads it while the shell's thread
// changes it, so every field is atomic or under the lock.
struct State {
  std::mutex mutex;
  const SPUUpdaterClass* updaterClass = nullptr;
  const SPUStandardUserDriverClass* driverClass = nullptr;
  void* updater = nullptr;     // gUpdater
  void* userDriver = nullptr;  // gUserDriver
  // The set is immutable and replaced whole, so a reader keeps its snapshot alive after dropping
  // the lock.
  std::shared_ptr<const std::set<std::string>> allowedChannels = std::make_shared<const std::set<std::string>>();
  std::shared_ptr<Channel> events;  // gEvents
  std::atomic<double> startedAt{0.0};
  // Set and cleared by the user driver's modal alert messages; Stop reads it.
  std::atomic<bool> modalAlertOpen{false};
};

State& G() {
  static auto* state = new State();  // never destroyed: the framework may call in while the process exits
  return *state;
}

std::string Text(const char* s) { return s ? s : ""; }

// The item's display version when it has one, else its version; none when that is empty too.
std::optional<std::string> VersionOf(const PexonSUAppcastItem* item) {
  if (item == nullptr) return std::nullopt;
  std::string version = Text(item->displayVersionString);
  if (version.empty()) version = Text(item->versionString);
  if (version.empty()) return std::nullopt;
  return version;
}

void Send(std::unique_ptr<Event> event) {
  std::shared_ptr<Channel> events;
  {
    std::lock_guard<std::mutex> lock(G().mutex);
    events = G().events;
  }
  // The channel pointer is copied under the lock and used outside it; once Start's failure path
  // has reset it, events are dropped.
  if (events) events->Send(std::move(event));  // dropped when it cannot be queued
}

void SendType(const char* type) {
  auto event = std::make_unique<Event>();
  event->type = type;
  Send(std::move(event));
}

// Calls `message` of the updater class on the current updater, if there is one.
void MessageUpdater(void (*SPUUpdaterClass::*message)(void*)) {
  const SPUUpdaterClass* cls = nullptr;
  void* updater = nullptr;
  {
    std::lock_guard<std::mutex> lock(G().mutex);
    cls = G().updaterClass;
    updater = G().updater;
  }
  // Called outside the lock, so the framework runs the message without G().mutex held.
  if (cls != nullptr && updater != nullptr) (cls->*message)(updater);
}

// ---- PexonUpdaterDelegate ----

void AllowedChannels(void*, void* context, PexonSUAddChannel add) {
  std::shared_ptr<const std::set<std::string>> channels;
  {
    std::lock_guard<std::mutex> lock(G().mutex);
    channels = G().allowedChannels;
  }
  // Runs on the framework's thread once per check, feeding the snapshot to the framework's
  // callback.
  for (const auto& channel : *channels) add(context, channel.c_str());
}

void DidFindValidUpdate(void*, const PexonSUAppcastItem* item) {
  auto event = std::make_unique<Event>();
  event->type = "found";
  event->version = VersionOf(item);
  Send(std::move(event));
}

void DidNotFindUpdate(void*, const PexonSUError*) { SendType("notFound"); }

void UserDidMakeChoice(void*, std::int64_t choice, const PexonSUAppcastItem*, std::int64_t) {
  auto event = std::make_unique<Event>();
  event->type = "choice";
  // 0 gives "skip", 1 "install" and any other value, such as 2, "dismiss".
  event->choice = choice == 0 ? "skip" : choice == 1 ? "install" : "dismiss";
  Send(std::move(event));
  if (choice != 1) return;
  // Bring the update's window to the front.
  appkit::DispatchMain([] {
    const SPUStandardUserDriverClass* cls = nullptr;
    void* driver = nullptr;
    {
      std::lock_guard<std::mutex> lock(G().mutex);
      cls = G().driverClass;
      driver = G().userDriver;
    }
    if (cls != nullptr && driver != nullptr) cls->showUpdateInFocus(driver);
  });
}

void WillDownloadUpdate(void*, const PexonSUAppcastItem* item, const char* requestUrl) {
  auto event = std::make_unique<Event>();
  event->type = "downloadStarting";
  event->url = Text(requestUrl);
  // No item means 0 expected bytes.
  event->expectedBytes = item ? item->contentLength : 0;
  Send(std::move(event));
}

void DidDownloadUpdate(void*, const PexonSUAppcastItem*) { SendType("downloaded"); }
void FailedToDownloadUpdate(void*, const PexonSUAppcastItem*, const PexonSUError*) { SendType("downloadFailed"); }
void UserDidCancelDownload(void*) { SendType("downloadCancelled"); }
void WillInstallUpdate(void*, const PexonSUAppcastItem*) { SendType("installing"); }

void DidAbortWithError(void*, const PexonSUError* error) {
  auto event = std::make_unique<Event>();
  event->type = "aborted";
  if (error != nullptr) {
    event->domain = Text(error->domain);
    event->code = error->code;
    event->description = Text(error->localizedDescription);
  }
  Send(std::move(event));
}

// Positional: the order must follow SPUUpdaterDelegate. self is null because every callback works
// on G() instead.
const SPUUpdaterDelegate kUpdaterDelegate = {
    nullptr,           &AllowedChannels,        &DidFindValidUpdate, &DidNotFindUpdate,
    &UserDidMakeChoice, &WillDownloadUpdate,    &DidDownloadUpdate,  &FailedToDownloadUpdate,
    &UserDidCancelDownload, &WillInstallUpdate, &DidAbortWithError,
};

// ---- PexonUserDriverDelegate ----

bool SupportsGentleScheduledUpdateReminders(void*) { return true; }

bool ShouldHandleShowingScheduledUpdate(void*, const PexonSUAppcastItem*, bool immediateFocus) {
  // Only updates that arrive in immediate focus are shown by the framework itself.
  return immediateFocus;
}

void WillHandleShowingUpdate(void*, bool handleShowingUpdate, const PexonSUAppcastItem* update, std::int64_t) {
  // Runs only when the framework leaves showing to the module.
  if (handleShowingUpdate) return;
  // Before Start, startedAt is 0, so the window is measured from boot.
  if (appkit::ApplicationIsActive() && appkit::SystemUptime() - G().startedAt.load() < kFrontWindowSeconds) {
    // Just started and in front: show the update now.
    MessageUpdater(&SPUUpdaterClass::checkForUpdates);
    return;
  }
  auto event = std::make_unique<Event>();
  event->type = "waiting";
  event->version = VersionOf(update);
  Send(std::move(event));
}

void DidReceiveUserAttention(void*, const PexonSUAppcastItem*) { SendType("attended"); }
void WillFinishUpdateSession(void*) { SendType("attended"); }
// The framework announces its own alert here; Stop relies on this flag.
void WillShowModalAlert(void*) { G().modalAlertOpen.store(true); }
void DidShowModalAlert(void*) { G().modalAlertOpen.store(false); }

// Positional: the order must follow SPUStandardUserDriverDelegate.
const SPUStandardUserDriverDelegate kUserDriverDelegate = {
    nullptr,
    &SupportsGentleScheduledUpdateReminders,
    &ShouldHandleShowingScheduledUpdate,
    &WillHandleShowingUpdate,
    &DidReceiveUserAttention,
    &WillFinishUpdateSession,
    &WillShowModalAlert,
    &DidShowModalAlert,
};

// ---- exports ----

Napi::Value Start(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 2 || !info[0].IsString() || !info[1].IsFunction()) {
    throw Napi::TypeError::New(env, "start(frameworkPath, onEvent)");
  }
  const std::string path = info[0].As<Napi::String>();
  {
    std::lock_guard<std::mutex> lock(G().mutex);
    // A non-null updater means the module is started; only one per process is allowed.
    if (G().updater != nullptr) throw Napi::Error::New(env, "Sparkle is started already");
  }
  auto bundle = Bundle::Open(path);
  if (!bundle) throw Napi::Error::New(env, "no Sparkle framework at " + path);
  std::string loadError;
  if (!bundle->Load(loadError)) throw Napi::Error::New(env, "could not load " + path + ": " + loadError);
  const auto* updaterClass = static_cast<const SPUUpdaterClass*>(bundle->ClassNamed("SPUUpdater"));
  const auto* driverClass = static_cast<const SPUStandardUserDriverClass*>(bundle->ClassNamed("SPUStandardUserDriver"));
  if (updaterClass == nullptr || driverClass == nullptr) {
    throw Napi::Error::New(env, path + " has no SPUUpdater or SPUStandardUserDriver: not Sparkle 2");
  }
  // The modal alert table is optional; without it ApplicationHasModalWindow is always false.
  appkit::UseModalAlert(static_cast<const PexonSUModalAlertClass*>(bundle->ClassNamed("PexonSUModalAlert")));

  // The program's folder serves as both the host and the application bundle.
  const std::string host = Bundle::MainBundlePath();
  void* driver = driverClass->initWithHostBundle_delegate(host.c_str(), &kUserDriverDelegate);
  // The updater is created only when the driver exists; otherwise the driver is released before
  // throwing.
  void* updater = driver == nullptr ? nullptr
                                    : updaterClass->initWithHostBundle_applicationBundle_userDriver_delegate(
                                          host.c_str(), host.c_str(), driver, &kUpdaterDelegate);
  if (updater == nullptr) {
    if (driver != nullptr) driverClass->release(driver);
    throw Napi::Error::New(env, "Sparkle did not start for " + host + ": the updater could not be created");
  }
  std::shared_ptr<Channel> events;
  try {
    events = Channel::Create(env, info[1].As<Napi::Function>(), "pexon_updates");
  } catch (...) {
    updaterClass->release(updater);
    driverClass->release(driver);
    throw;
  }
  {
    // Published before startUpdater because the framework's thread starts inside it and may call
    // back at once.
    std::lock_guard<std::mutex> lock(G().mutex);
    G().events = events;
    G().updaterClass = updaterClass;
    G().driverClass = driverClass;
    G().updater = updater;
    G().userDriver = driver;
  }
  G().startedAt.store(appkit::SystemUptime());

  PexonSUError error{};
  if (updaterClass->startUpdater(updater, &error)) return env.Undefined();
  // Copied before release, as the error's strings belong to the updater.
  const std::string reason = Text(error.localizedDescription);
  {
    // Cleared first, so Check sees "not started" and Send drops events before the objects go away.
    std::lock_guard<std::mutex> lock(G().mutex);
    G().events.reset();
    G().updaterClass = nullptr;
    G().driverClass = nullptr;
    G().updater = nullptr;
    G().userDriver = nullptr;
  }
  events->Release();
  updaterClass->release(updater);
  driverClass->release(driver);
  throw Napi::Error::New(env, "Sparkle did not start for " + host + ": " + reason);
}

Napi::Value SetAllowedChannels(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 1 || !info[0].IsArray()) throw Napi::TypeError::New(env, "setAllowedChannels(channels)");
  const Napi::Array channels = info[0].As<Napi::Array>();
  std::set<std::string> next;
  for (uint32_t i = 0; i < channels.Length(); ++i) {
    const Napi::Value element = channels.Get(i);
    // Every element is checked before anything changes, so a bad array leaves the previous
    // channels in place; duplicates collapse and an empty array is allowed.
    if (!element.IsString() || element.As<Napi::String>().Utf8Value().empty()) {
      throw Napi::TypeError::New(env, "each channel must be a non-empty string");
    }
    next.insert(element.As<Napi::String>().Utf8Value());
  }
  auto frozen = std::make_shared<const std::set<std::string>>(std::move(next));
  std::lock_guard<std::mutex> lock(G().mutex);
  // Swapped under the lock; a check already running keeps the snapshot it took.
  G().allowedChannels = std::move(frozen);
  return env.Undefined();
}

Napi::Value Check(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 1 || !info[0].IsString()) throw Napi::TypeError::New(env, "check(mode)");
  const std::string mode = info[0].As<Napi::String>();
  if (mode != "interactive" && mode != "background") {
    throw Napi::TypeError::New(env, "mode must be \"interactive\" or \"background\", not \"" + mode + "\"");
  }
  {
    std::lock_guard<std::mutex> lock(G().mutex);
    // Only checks that the module is started; the queued job re-reads the updater when it runs.
    if (G().updater == nullptr) throw Napi::Error::New(env, "Sparkle is not started");
  }
  const bool interactive = mode == "interactive";
  // The check is asked for on the main queue after this call returns.
  appkit::DispatchMain([interactive] {
    MessageUpdater(interactive ? &SPUUpdaterClass::checkForUpdates : &SPUUpdaterClass::checkForUpdatesInBackground);
  });
  return env.Undefined();
}

Napi::Value Stop(const Napi::CallbackInfo& info) {
  // Aborts only when both the delegate's flag and the framework say an alert is open; the updater
  // itself keeps running.
  if (G().modalAlertOpen.load() && appkit::ApplicationHasModalWindow()) appkit::AbortModal();
  return info.Env().Undefined();
}

Napi::Value ForcedPreference(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 2 || !info[0].IsString() || !info[1].IsString()) {
    throw Napi::TypeError::New(env, "forcedPreference(key, domain)");
  }
  const std::string key = info[0].As<Napi::String>();
  const std::string domain = info[1].As<Napi::String>();
  // Not forced and forced to null both give null.
  if (!pexon::updates::AppValueIsForced(key, domain)) return env.Null();
  const auto value = pexon::updates::CopyAppValue(key, domain);
  if (!value || value->is_null()) return env.Null();
  if (value->is_boolean()) return Napi::Boolean::New(env, value->get<bool>());
  // Every JSON number, integer or not, becomes a double.
  if (value->is_number()) return Napi::Number::New(env, value->get<double>());
  if (value->is_string()) return Napi::String::New(env, value->get<std::string>());
  // Arrays and objects are rejected with their JSON type name.
  throw Napi::Error::New(env, key + " is forced to a " + value->type_name() + ", not a boolean, number or string");
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("start", Napi::Function::New(env, Start, "start"));
  exports.Set("setAllowedChannels", Napi::Function::New(env, SetAllowedChannels, "setAllowedChannels"));
  exports.Set("check", Napi::Function::New(env, Check, "check"));
  exports.Set("stop", Napi::Function::New(env, Stop, "stop"));
  exports.Set("forcedPreference", Napi::Function::New(env, ForcedPreference, "forcedPreference"));
  return exports;
}

}  // namespace

// Registers Init as the module's entry point under the name pexon_updates.
NODE_API_MODULE(pexon_updates, Init)
