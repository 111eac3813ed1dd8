// The update framework of this system: the updater and its standard user driver, playing the
// checks a scenario describes. PEXON_UPDATE_SCRIPT names a JSON object whose "interactive" and
// "background" arrays list the delegate calls each kind of check makes; without one a check finds
// no update. Every message the updater or the driver receives is appended to "<script>.calls".
// Checks run one at a time on the framework's own thread.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "UpdateFrameworkAbi.h"

#define PEXON_EXPORT __attribute__((visibility("default")))

namespace {

using nlohmann::json;

constexpr const char* kErrorDomain = "SUSparkleErrorDomain";
// Code of the error handed to updaterDidNotFindUpdate_error each time a check ends without an
// update.
constexpr std::int64_t kNoUpdateError = 1001;
// UpdaterStart reports this code for every start failure, a second start included, not only for a
// bad scenario.
constexpr std::int64_t kInvalidScenarioError = 4005;
// Scenario files above 1 MiB (1,048,576 bytes) are refused before they are parsed.
constexpr std::uintmax_t kMaxScenarioBytes = 1 << 20;
// A modal alert the scenario does not close stays open this long at most.
constexpr std::chrono::seconds kLongestModalAlert{60};

// Shared by every updater in the process: open is true only while ShowModalAlert waits, and
// aborted is set by ModalAbort to end that wait; both change only under mutex.
struct ModalState {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  bool aborted = false;
};

// Allocated once and never freed, so the modal state outlives every updater and static
// destruction.
ModalState& Modal() {
  static auto* state = new ModalState();
  return *state;
}

// Holds a copy of the delegate table given to DriverInit; Play reaches it through the updater's
// driver pointer.
struct Driver {
  std::string hostBundle;
  SPUStandardUserDriverDelegate delegate{};
};

struct Updater;

// The file every received message is written to, once a scenario is in use.
std::mutex gCallsMutex;
// Stays empty until LoadScenario accepts a scenario, so without one Record writes nothing.
std::string gCallsFile;

// Opens the file in append mode for each message while holding gCallsMutex, so lines written from
// the shell's thread and the framework's thread do not interleave.
void Record(const char* message) {
  std::lock_guard<std::mutex> lock(gCallsMutex);
  if (gCallsFile.empty()) return;
  std::ofstream out(gCallsFile, std::ios::app);
  out << message << '\n';
}

// An item of the scenario with the strings it points to.
struct Item {
  std::string displayVersion;
  std::string version;
  std::string channel;
  PexonSUAppcastItem item{};
  // The PexonSUAppcastItem points into this object's own strings, so it is valid only while the
  // Item lives; a missing key or a non-object value gives empty strings and length 0.
  explicit Item(const json& value) {
    if (value.is_object()) {
      displayVersion = value.value("displayVersion", "");
      version = value.value("version", "");
      channel = value.value("channel", "");
      item.contentLength = value.value("length", std::int64_t{0});
    }
    item.displayVersionString = displayVersion.c_str();
    item.versionString = version.c_str();
  }
};

struct Error {
  std::string domain;
  std::string description;
  PexonSUError error{};
  // Reads "domain", "description" and "code" straight from the step; as with Item, the error's
  // pointers refer to this object's strings.
  explicit Error(const json& value) {
    if (value.is_object()) {
      domain = value.value("domain", "");
      description = value.value("description", "");
      error.code = value.value("code", std::int64_t{0});
    }
    error.domain = domain.c_str();
    error.localizedDescription = description.c_str();
  }
};

// Owns the check queue and the thread that drains it; mutex guards checks, started and stopping,
// and wake tells the thread that one of them changed.
struct Updater {
  std::string hostBundle;
  std::string applicationBundle;
  Driver* driver = nullptr;
  SPUUpdaterDelegate delegate{};
  json scenario;  // null without a scenario
  std::string errorDomain;
  std::string errorDescription;

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> checks;
  bool started = false;
  bool stopping = false;
  std::thread thread;

  // A check queued before UpdaterStart has set started is dropped, not kept for later.
  void Queue(const char* kind) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!started) return;
    checks.emplace_back(kind);
    wake.notify_one();
  }

  // Body of the framework thread: takes one check kind at a time and runs it outside the lock, so
  // Queue is not blocked by a running check.
  void Run() {
    for (;;) {
      std::string kind;
      {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] { return stopping || !checks.empty(); });
        // Stopping wins over queued work: checks still waiting when UpdaterRelease sets stopping
        // are discarded.
        if (stopping) return;
        kind = checks.front();
        checks.pop_front();
      }
      Check(kind);
    }
  }

  // Hands the delegate a pointer to a local set and a callback that inserts into it; null channels
  // are ignored, duplicates collapse, and without the callback the set is empty.
  std::set<std::string> AllowedChannels() {
    std::set<std::string> channels;
    if (delegate.allowedChannelsForUpdater != nullptr) {
      delegate.allowedChannelsForUpdater(delegate.self, &channels, [](void* context, const char* channel) {
        if (channel != nullptr) static_cast<std::set<std::string>*>(context)->insert(channel);
      });
    }
    return channels;
  }

  void NotFound() {
    const std::string description = "You're up to date!";
    const PexonSUError error{kErrorDomain, kNoUpdateError, description.c_str()};
    delegate.updaterDidNotFindUpdate_error(delegate.self, &error);
  }

  // No scenario, a missing key, a non-array value or an empty array each end in a single not-found
  // report.
  void Check(const std::string& kind) {
    const json steps = scenario.is_object() ? scenario.value(kind, json::array()) : json::array();
    if (!steps.is_array() || steps.empty()) {
      NotFound();
      return;
    }
    // Channels are asked for once per check, so a change made while a check runs applies from the
    // next check on.
    const auto channels = AllowedChannels();
    for (const json& step : steps) {
      // Non-object steps are skipped; a json type error inside Play abandons that step only and
      // the following steps still play.
      if (!step.is_object()) continue;
      try {
        Play(step, channels);
      } catch (const json::exception&) {
        // A step with values of the wrong types is skipped.
      }
    }
  }

  // Maps the step's "call" to one delegate message; an unknown or missing call does nothing. The
  // item lives until Play returns, which covers every delegate call made here.
  void Play(const json& step, const std::set<std::string>& channels) {
    const std::string call = step.value("call", "");
    const Item item(step.value("item", json()));
    const SPUUpdaterDelegate& d = delegate;
    const SPUStandardUserDriverDelegate& u = driver->delegate;
    if (call == "found") {
      // An item of a channel the application does not allow is no update for it.
      if (!item.channel.empty() && channels.count(item.channel) == 0) {
        NotFound();
      } else {
        d.updater_didFindValidUpdate(d.self, &item.item);
      }
    } else if (call == "notFound") {
      NotFound();
    } else if (call == "choice") {
      // The choice number comes from the step (0 when absent); the state argument is always 0.
      d.updater_userDidMakeChoice_forUpdate_state(d.self, step.value("choice", std::int64_t{0}), &item.item, 0);
    } else if (call == "downloadStarting") {
      const std::string url = step.value("url", "");
      d.updater_willDownloadUpdate_withRequest(d.self, &item.item, url.c_str());
    } else if (call == "downloaded") {
      d.updater_didDownloadUpdate(d.self, &item.item);
    } else if (call == "downloadFailed") {
      const Error error(step);
      d.updater_failedToDownloadUpdate_error(d.self, &item.item, &error.error);
    } else if (call == "downloadCancelled") {
      d.userDidCancelDownload(d.self);
    } else if (call == "installing") {
      d.updater_willInstallUpdate(d.self, &item.item);
    } else if (call == "aborted") {
      const Error error(step);
      d.updater_didAbortWithError(d.self, &error.error);
    } else if (call == "scheduled") {
      const bool immediateFocus = step.value("immediateFocus", false);
      // The user driver's answer becomes the handleShowingUpdate flag of the next call, so the
      // scenario exercises the driver's decision rather than fixing it.
      const bool handle =
          u.standardUserDriverShouldHandleShowingScheduledUpdate_andInImmediateFocus(u.self, &item.item, immediateFocus);
      u.standardUserDriverWillHandleShowingUpdate_forUpdate_state(u.self, handle, &item.item, 0);
    } else if (call == "attention") {
      u.standardUserDriverDidReceiveUserAttentionForUpdate(u.self, &item.item);
    } else if (call == "sessionFinished") {
      u.standardUserDriverWillFinishUpdateSession(u.self);
    } else if (call == "modalAlert") {
      ShowModalAlert(step, u);
    }
  }

  // Opens the modal alert until it is aborted, the step's "holdMs" have passed, or the
  // framework stops.
  void ShowModalAlert(const json& step, const SPUStandardUserDriverDelegate& u) {
    // Sent before the wait, and the "did show" message after it, so the delegate sees the pair
    // however the wait ends.
    u.standardUserDriverWillShowModalAlert(u.self);
    ModalState& modal = Modal();
    {
      std::unique_lock<std::mutex> lock(modal.mutex);
      modal.open = true;
      modal.aborted = false;
      // holdMs 1500 waits at most 1.5 s; 0, a negative value or 90000 fall back to the 60-second
      // cap.
      auto hold = std::chrono::milliseconds(step.value("holdMs", std::int64_t{0}));
      if (hold <= std::chrono::milliseconds::zero() || hold > kLongestModalAlert) hold = kLongestModalAlert;
      const auto until = std::chrono::steady_clock::now() + hold;
      // The predicate takes the updater's mutex to read stopping; UpdaterRelease's notify on
      // modal.changed makes it re-check, and ModalAbort sets aborted.
      modal.changed.wait_until(lock, until, [&] {
        std::lock_guard<std::mutex> stop(mutex);
        return modal.aborted || stopping;
      });
      // Cleared under the lock before the closing message, so a later ModalAbort returns without
      // setting aborted.
      modal.open = false;
    }
    u.standardUserDriverDidShowModalAlert(u.self);
  }
};

// Reads the scenario the environment names; false with the reason when it cannot be used.
bool LoadScenario(Updater& updater) {
  const char* path = std::getenv("PEXON_UPDATE_SCRIPT");
  // No variable, or an empty one, is no error: the scenario stays null and every check finds
  // nothing.
  if (path == nullptr || *path == '\0') return true;
  auto fail = [&](const std::string& why) {
    updater.errorDomain = kErrorDomain;
    updater.errorDescription = std::string("the update scenario ") + path + " " + why;
    return false;
  };
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  // A missing or unreadable path fails here, before the file is opened.
  if (error) return fail("cannot be read");
  if (size > kMaxScenarioBytes) return fail("is too large");
  std::ifstream in(path);
  // Parsed without exceptions: malformed JSON gives a discarded value, which is not an object and
  // fails like an array would.
  json scenario = json::parse(in, nullptr, false);
  if (!scenario.is_object()) return fail("is not a JSON object");
  updater.scenario = std::move(scenario);
  std::lock_guard<std::mutex> lock(gCallsMutex);
  // Recording of messages begins only now, once the scenario is accepted.
  gCallsFile = std::string(path) + ".calls";
  return true;
}

// Never fails; a null delegate leaves every callback of the copied table null.
void* DriverInit(const char* hostBundlePath, const SPUStandardUserDriverDelegate* delegate) {
  auto* driver = new Driver();
  driver->hostBundle = hostBundlePath ? hostBundlePath : "";
  if (delegate != nullptr) driver->delegate = *delegate;
  return driver;
}

void DriverShowUpdateInFocus(void*) { Record("showUpdateInFocus"); }

void DriverRelease(void* driver) { delete static_cast<Driver*>(driver); }

void* UpdaterInit(const char* hostBundlePath, const char* applicationBundlePath, void* userDriver,
                  const SPUUpdaterDelegate* delegate) {
  // Both a driver and a delegate are required; the delegate table's contents are copied here.
  if (userDriver == nullptr || delegate == nullptr) return nullptr;
  auto* updater = new Updater();
  updater->hostBundle = hostBundlePath ? hostBundlePath : "";
  updater->applicationBundle = applicationBundlePath ? applicationBundlePath : "";
  updater->driver = static_cast<Driver*>(userDriver);
  updater->delegate = *delegate;
  return updater;
}

bool UpdaterStart(void* object, PexonSUError* error) {
  auto* updater = static_cast<Updater*>(object);
  // Points the caller's error at the updater's own strings, so they stay valid until the updater
  // is released.
  auto fail = [&] {
    if (error != nullptr) {
      error->domain = updater->errorDomain.c_str();
      error->code = kInvalidScenarioError;
      error->localizedDescription = updater->errorDescription.c_str();
    }
    return false;
  };
  {
    std::lock_guard<std::mutex> lock(updater->mutex);
    if (updater->started) {
      updater->errorDomain = kErrorDomain;
      updater->errorDescription = "the updater is started already";
      return fail();
    }
  }
  // The scenario is read on each start attempt; a failure leaves started false.
  if (!LoadScenario(*updater)) return fail();
  const auto& u = updater->driver->delegate;
  // The driver's answer is not used.
  if (u.supportsGentleScheduledUpdateReminders != nullptr) u.supportsGentleScheduledUpdateReminders(u.self);
  std::lock_guard<std::mutex> lock(updater->mutex);
  // Set under the same lock as the thread's launch, so Queue accepts checks only from here on.
  updater->started = true;
  updater->thread = std::thread([updater] { updater->Run(); });
  return true;
}

void UpdaterCheck(void* updater) {
  // Recorded before queueing, even when Queue then drops the check because the updater is not
  // started.
  Record("checkForUpdates");
  static_cast<Updater*>(updater)->Queue("interactive");
}

void UpdaterCheckInBackground(void* updater) {
  Record("checkForUpdatesInBackground");
  static_cast<Updater*>(updater)->Queue("background");
}

// Sets stopping and wakes both condition variables before joining, so a thread waiting for work or
// holding a modal alert open returns promptly.
void UpdaterRelease(void* object) {
  auto* updater = static_cast<Updater*>(object);
  {
    std::lock_guard<std::mutex> lock(updater->mutex);
    updater->stopping = true;
    updater->wake.notify_all();
  }
  Modal().changed.notify_all();
  if (updater->thread.joinable()) {
    if (updater->thread.get_id() == std::this_thread::get_id()) {
      updater->thread.detach();
      return;  // released from its own thread: the thread ends with the object still there
    }
    updater->thread.join();
  }
  delete updater;
}

bool ModalIsOpen() {
  std::lock_guard<std::mutex> lock(Modal().mutex);
  return Modal().open;
}

void ModalAbort() {
  // Recorded even when no alert is open; aborted is set only while one is.
  Record("abortModal");
  ModalState& modal = Modal();
  std::lock_guard<std::mutex> lock(modal.mutex);
  if (!modal.open) return;
  modal.aborted = true;
  modal.changed.notify_all();
}

}  // namespace

// Filled positionally, so the function order must follow the field order of the structs in
// UpdateFrameworkAbi.h.
extern "C" PEXON_EXPORT const SPUStandardUserDriverClass SPUStandardUserDriver = {
    &DriverInit, &DriverShowUpdateInFocus, &DriverRelease};
extern "C" PEXON_EXPORT const SPUUpdaterClass SPUUpdater = {&UpdaterInit, &UpdaterStart, &UpdaterCheck,
                                                            &UpdaterCheckInBackground, &UpdaterRelease};
extern "C" PEXON_EXPORT const PexonSUModalAlertClass PexonSUModalAlert = {&ModalIsOpen, &ModalAbort};
