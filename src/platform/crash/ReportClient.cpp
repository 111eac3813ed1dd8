/*
 * Keeps one process-wide reporting client whose state sits in a heap `Client` guarded by one
 * mutex, with `g_running` telling whether it is on. `Init` checks the DSN and opens the outbox
 * before it touches any state, then recovers earlier crash events, arms this run's crash event,
 * publishes the crash scope, starts the transport and queues every pending envelope. Each scope
 * setter changes the shared `Client` and republishes the crash scope, so a crash at any moment
 * carries the latest scope. `CaptureEvent` merges an event over the scope, stores the envelope in
 * the outbox and queues it, and `Close` flushes, stops and disarms.
 */
#include "platform/crash/ReportClient.h"

#include <atomic>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>

#include <sys/stat.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "platform/crash/CrashEvent.h"
#include "platform/crash/Dsn.h"
#include "platform/crash/Outbox.h"
#include "platform/crash/Transport.h"

namespace pexon::crash {
namespace {

using nlohmann::json;

// Writes compact JSON and replaces invalid UTF-8 instead of throwing, so a bad byte in a tag or
// breadcrumb cannot make serialising fail.
std::string Dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Gives UTC time with milliseconds: for ms = 5123, seconds is 5 and the fraction is ".123", which
// is appended with a trailing "Z".
std::string IsoTimestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &utc);
  char full[48];
  std::snprintf(full, sizeof(full), "%s.%03dZ", text, static_cast<int>(ms % 1000));
  return full;
}

// Holds all scope and delivery state in one place so that one mutex orders setters, captures, Init
// and Close against each other.
struct Client {
  std::mutex mutex;  // guards everything below
  Options options;
  std::optional<Outbox> outbox;
  Transport transport;
  std::map<std::string, std::string> tags;
  std::map<std::string, json> contexts;
  json user;  // null when unset
  std::deque<json> breadcrumbs;
};

// Atomic so `IsRunning` can read it without the client mutex; `Init` and `Close` change it only
// while they hold that mutex.
std::atomic<bool> g_running{false};

Client& TheClient() {
  // Because it is never deleted, no static destructor runs at exit, and a call made late during
  // shutdown still finds the object.
  static Client* client = new Client();  // lives for the process; never destroyed under a crash
  return *client;
}

// Builds the members shared by captured events and the crash scope; the user is left out while
// null, and breadcrumbs only when asked for.
json ScopeMembers(const Client& c, bool withBreadcrumbs) {
  json members = json::object();
  members["release"] = c.options.release;
  members["environment"] = c.options.environment;
  members["sdk"] = {{"name", "pexon.native"}, {"version", "1.0.0"}};
  members["tags"] = json(c.tags);
  json contexts = json::object();
  for (const auto& [key, value] : c.contexts) contexts[key] = value;
  members["contexts"] = std::move(contexts);
  if (!c.user.is_null()) members["user"] = c.user;
  if (withBreadcrumbs) members["breadcrumbs"] = json(c.breadcrumbs);
  return members;
}

// Renders the scope for the crash event, dropping the oldest breadcrumbs when it is too large.
void RefreshCrashScope(Client& c) {
  // Trims a copy of the breadcrumbs, so the live list keeps every crumb for later captures.
  json members = ScopeMembers(c, false);
  json crumbs = json(c.breadcrumbs);
  for (;;) {
    members["breadcrumbs"] = crumbs;
    std::string text = Dump(members);
    // Without its braces: the crash writer adds its own members around it.
    std::string_view inner(text);
    // A dumped object always starts with '{' and ends with '}', so cutting one character from each
    // end leaves just its members.
    inner.remove_prefix(1);
    inner.remove_suffix(1);
    // Each pass drops the oldest crumb and dumps again until the text fits; once no crumbs are
    // left it publishes the remaining text whatever its size.
    if (inner.size() <= kCrashScopeCapacity || crumbs.empty()) {
      PublishCrashScope(inner);
      return;
    }
    crumbs.erase(crumbs.begin());
  }
}

}  // namespace

std::filesystem::path OutboxFolder(const std::filesystem::path& database) { return database / "outbox"; }

// Draws two 64-bit values and prints each as 16 zero-padded hex digits, which fills the 32
// characters plus the terminator in `text`. The engine is not thread-safe, hence the mutex.
std::string NewEventId() {
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard lock(mutex);
  char text[33];
  std::snprintf(text, sizeof(text), "%016llx%016llx", static_cast<unsigned long long>(engine()),
                static_cast<unsigned long long>(engine()));
  return text;
}

// A second `Init` while running returns true and keeps the earlier options. Every check that can
// fail comes before the state is reset, so a failed call leaves the client off and its fields
// unchanged.
bool Init(const Options& options) {
  Client& c = TheClient();
  std::lock_guard lock(c.mutex);
  if (g_running.load()) return true;
  const auto dsn = Dsn::Parse(options.dsn);
  if (!dsn || options.databasePath.empty()) return false;
  Outbox outbox(OutboxFolder(options.databasePath));
  if (!outbox.Open()) return false;
  ::chmod(options.databasePath.c_str(), 0700);

  c.options = options;
  c.tags.clear();
  c.contexts.clear();
  c.user = nullptr;
  c.breadcrumbs.clear();
  c.outbox = std::move(outbox);

  // Earlier runs' crash events are recovered before this run's is armed. The scope is published
  // right after arming, so a crash before any setter still has the release and environment.
  RecoverCrashEvents(options.databasePath, c.outbox->folder());
  ArmCrashEvent(options.databasePath, c.outbox->folder(), NewEventId());
  RefreshCrashScope(c);

  c.transport.Start(*dsn);
  for (auto& pending : c.outbox->Pending()) c.transport.Enqueue(std::move(pending));
  // Set last, so setters and captures see the client as off until the outbox and transport are
  // ready.
  g_running.store(true);
  return true;
}

void Close() {
  Client& c = TheClient();
  std::lock_guard lock(c.mutex);
  // The exchange makes a second `Close` return at once. The outbox and scope are kept, and the
  // next `Init` clears the scope.
  if (!g_running.exchange(false)) return;
  c.transport.Flush(c.options.shutdownTimeout);
  c.transport.Stop();
  DisarmCrashEvent();
}

bool IsRunning() { return g_running.load(); }

// Ignored while off. Each change republishes the whole crash scope under the mutex.
void SetTag(const std::string& key, const std::string& value) {
  Client& c = TheClient();
  std::lock_guard lock(c.mutex);
  if (!g_running.load()) return;
  c.tags[key] = value;
  RefreshCrashScope(c);
}

void SetContext(const std::string& key, const json& value) {
  Client& c = TheClient();
  std::lock_guard lock(c.mutex);
  if (!g_running.load()) return;
  c.contexts[key] = value;
  RefreshCrashScope(c);
}

void SetUser(const json& user) {
  Client& c = TheClient();
  std::lock_guard lock(c.mutex);
  if (!g_running.load()) return;
  c.user = user;
  RefreshCrashScope(c);
}

void AddBreadcrumb(const json& breadcrumb) {
  Client& c = TheClient();
  std::lock_guard lock(c.mutex);
  // A limit of 0 turns breadcrumbs off. A non-object breadcrumb becomes an empty object that
  // carries only the timestamp, and once the limit is passed the oldest crumb is dropped.
  if (!g_running.load() || c.options.maxBreadcrumbs == 0) return;
  json crumb = breadcrumb.is_object() ? breadcrumb : json::object();
  if (!crumb.contains("timestamp")) crumb["timestamp"] = IsoTimestamp();
  c.breadcrumbs.push_back(std::move(crumb));
  while (c.breadcrumbs.size() > c.options.maxBreadcrumbs) c.breadcrumbs.pop_front();
  RefreshCrashScope(c);
}

// Top-level event members replace the scope's, but `tags` and `contexts` objects are merged key by
// key: scope tags {a:1,b:2} and event tags {b:3} give {a:1,b:3}. `event_id`, `timestamp` and
// `platform` are set after the merge and replace any the event carried.
std::string CaptureEvent(const json& event) {
  Client& c = TheClient();
  std::string bytes;
  std::string eventId;
  {
    std::lock_guard lock(c.mutex);
    if (!g_running.load()) return {};
    json full = ScopeMembers(c, true);
    if (event.is_object()) {
      for (const auto& [key, value] : event.items()) {
        if ((key == "tags" || key == "contexts") && value.is_object()) {
          for (const auto& [inner, innerValue] : value.items()) full[key][inner] = innerValue;
        } else {
          full[key] = value;
        }
      }
    }
    eventId = NewEventId();
    full["event_id"] = eventId;
    full["timestamp"] = IsoTimestamp();
    full["platform"] = "native";
    const std::string payload = Dump(full);
    // The envelope has three newline-ended lines: a header with the id, an item header whose
    // length is the payload's byte count, and the payload. It is queued only after it is stored,
    // and a failed store returns an empty id with nothing queued.
    bytes = Dump(json{{"event_id", eventId}}) + "\n" +
            Dump(json{{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}}) +
            "\n" + payload + "\n";
    auto stored = c.outbox->Store(eventId, bytes);
    if (!stored) return {};
    c.transport.Enqueue(std::move(*stored));
  }
  return eventId;
}

}  // namespace pexon::crash
