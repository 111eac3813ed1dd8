/*
 * Keeps finished performance observations in a bounded in-memory queue mirrored by four files: a
 * journal with one record per line, an object of open operations, pages of settled ids, and a loss
 * counter. Initialize or Configure loads the files in a set order, repairs any file that held bad
 * entries, and counts each dropped record as a loss. Begin stores an open operation, and Append
 * moves its terminal record into the journal. Peek and Settle let a consumer read up to one page
 * of records and then acknowledge or reject them by observation id. Acknowledged ids build up
 * until compaction rewrites the journal and empties the acks file; losses are stored either as a
 * bare number or as a queue-health object with a stable stream id.
 */
#include "telemetry/PerformanceStore.h"

#include <cstdlib>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "logging/Log.h"
#include "telemetry/OccurredAt.h"
#include "telemetry/TelemetryContract.h"
#include "telemetry/UniqueId.h"
#include "util/BoundedJson.h"

namespace pexon::telemetry::detail {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kQueueHealthMeasurement = "telemetry_queue_health";

// The lines of a file's text; `terminated` tells whether the last one ended with a line feed.
std::vector<std::string_view> SplitLines(std::string_view text, bool& terminated) {
  std::vector<std::string_view> lines;
  terminated = true;
  std::size_t begin = 0;
  // Empty text gives no lines and leaves terminated true. "a\nb" gives {"a","b"} with terminated
  // false, while "a\n" gives {"a"} with terminated true. Inner blank lines come back as empty
  // views, which callers then fail to parse.
  while (begin < text.size()) {
    const std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(begin));
      terminated = false;
      break;
    }
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

const char* EnvOrNull(const char* name) { return std::getenv(name); }

// One journal line: compact JSON without a line feed. RewriteLocked adds a '\n' after each record
// itself.
std::string RecordLine(const RetainedPerformanceObservation& record) {
  return contract::SerializeRetained(record).dump();
}

}  // namespace

// --- queue health ---------------------------------------------------------------------------------

PerformanceStore::QueueHealth PerformanceStore::QueueHealth::Start(std::uint64_t count, PerformanceSource source) {
  // Opens a new counter stream with a fresh id. Advance carries that id forward, so later loss
  // snapshots belong to the same stream.
  QueueHealth health;
  health.counter_stream_id = benchmark::UniqueId();
  health.occurred_at = OccurredAt();
  health.issue_total_count = count;
  health.source = std::move(source);
  health.measurement_version = CurrentVersion();
  return health;
}

PerformanceStore::QueueHealth PerformanceStore::QueueHealth::Advance(
    std::uint64_t count, const std::optional<PerformanceSource>& source) const {
  QueueHealth next;
  // The stream id is kept, while the timestamp and version are refreshed. Without a new source,
  // the previous snapshot's source is reused.
  next.counter_stream_id = counter_stream_id;
  next.occurred_at = OccurredAt();
  next.issue_total_count = count;
  next.source = source ? *source : this->source;
  next.measurement_version = CurrentVersion();
  return next;
}

std::uint64_t PerformanceStore::QueueHealth::CurrentVersion() {
  // The version comes from the contract's current definition of the queue-health measurement;
  // nlohmann's at throws if that definition has no "version" key.
  return contract::Definition(kQueueHealthMeasurement).at("version").get<std::uint64_t>();
}

json PerformanceStore::QueueHealth::Serialize() const {
  json value = json::object();
  value["counter_stream_id"] = counter_stream_id;
  value["issue_total_count"] = issue_total_count;
  value["measurement_version"] = measurement_version;
  value["occurred_at"] = occurred_at;
  value["source"] = contract::SerializeSource(source);
  return value;
}

PerformanceStore::QueueHealth PerformanceStore::QueueHealth::Parse(const json& value) {
  // Never destroyed: an abandoned journal writer may read it during exit.
  static const json& kFields = *new json{"counter_stream_id", "issue_total_count", "measurement_version",
                                         "occurred_at", "source"};
  // Checks the object against the five field names that Serialize writes.
  contract::ExactFields(value, kFields);
  QueueHealth health;
  // A missing version defaults to 1. A present one must be at least 1, so a stored 0 throws.
  health.measurement_version = 1;
  if (const auto version = value.find("measurement_version"); version != value.end()) {
    const double number = contract::Number(*version, false, true);
    if (number < 1) throw std::invalid_argument("performance measurement version must be positive");
    health.measurement_version = static_cast<std::uint64_t>(number);
  }
  // The result is discarded. The call looks up this version in the contract before any other field
  // is read.
  contract::Definition(kQueueHealthMeasurement, health.measurement_version);
  health.counter_stream_id = contract::Identifier(value.at("counter_stream_id"));
  health.occurred_at = contract::Timestamp(value.at("occurred_at"));
  health.issue_total_count = static_cast<std::uint64_t>(contract::Number(value.at("issue_total_count"), false, true));
  health.source = contract::ParseSource(value.at("source"));
  return health;
}

// --- construction and paths -----------------------------------------------------------------------

PerformanceStore::PerformanceStore(std::size_t capacity, std::shared_ptr<const JournalFiles> files)
    : capacity_(capacity), files_(std::move(files)) {
  // The capacity must lie between 1 and kMaxCapacity (8192), and a file backend is required.
  if (!files_) throw std::invalid_argument("native performance storage is required");
  if (capacity_ == 0 || capacity_ > kMaxCapacity) throw std::invalid_argument("native performance queue bound is invalid");
}

// Each companion path adds a suffix to the journal path's native string, so "perf.jsonl" gives
// "perf.jsonl.active". These paths have meaning only after Initialize has set journalPath_.
fs::path PerformanceStore::ActivePath() const { return fs::path(journalPath_.native() + ".active"); }
fs::path PerformanceStore::AcksPath() const { return fs::path(journalPath_.native() + ".acks"); }
fs::path PerformanceStore::LossesPath() const { return fs::path(journalPath_.native() + ".losses"); }

// --- start-up -------------------------------------------------------------------------------------

void PerformanceStore::Initialize(const fs::path& journalPath) {
  // Every flag is reset, so a repeated Initialize starts from an unloaded, disabled store with no
  // source.
  journalPath_ = journalPath;
  enabled_ = false;
  loaded_ = false;
  purgePending_ = false;
  source_.reset();

  const char* enabledText = EnvOrNull("PEXON_PERFORMANCE_ENABLED");
  // Opt-out applies only when the variable is exactly "0"; unset or any other text does not opt
  // out.
  const bool optedOut = enabledText != nullptr && std::string_view(enabledText) == "0";

  // A load failure is rethrown unless the user opted out. In that case the purge replaces the
  // unreadable files with empty state.
  try {
    LoadLocked();
  } catch (const std::exception&) {
    loaded_ = false;
    if (!optedOut) throw;
    PurgeLocked();
  }

  const char* contextText = EnvOrNull("PEXON_PERFORMANCE_SOURCE_CONTEXT");
  // An empty context is treated as absent and leaves the store disabled.
  if (contextText != nullptr && *contextText != '\0') {
    try {
      source_ = contract::ParseSource(pexon::util::ParseBoundedJson(contextText));
      // The store is enabled only when the context parses and the flag is unset, empty or "1". For
      // example, "yes" leaves the store loaded but disabled.
      enabled_ = enabledText == nullptr || *enabledText == '\0' || std::string_view(enabledText) == "1";
    } catch (const std::exception& e) {
      enabled_ = false;
      source_.reset();
      // A bad context is logged, not thrown, so the loaded state survives.
      PEXON_ERROR("general", "Invalid native performance context: {}", e.what());
    }
  }

  if (optedOut) {
    enabled_ = false;
    // After a failed load the purge above has already emptied everything, so HoldsNothing is true
    // and no second purge runs.
    if (!HoldsNothing()) PurgeLocked();
  }
  if (!enabled_) return;

  // Writes the counter as a health object when losses exist and the stored snapshot does not match
  // them. For example, a bare "3" in the losses file becomes a stream once a source is known.
  if (dropped_ != 0 && source_ && !(persistedHealth_ && persistedHealth_->issue_total_count == dropped_)) {
    PersistLossLocked();
  }
  // Active operations are recovered only when the store is enabled.
  RecoverActiveLocked();
}

bool PerformanceStore::HoldsNothing() const {
  return records_.empty() && active_.empty() && dropped_ == 0 && acknowledged_.empty();
}

void PerformanceStore::LoadLocked() {
  if (journalPath_.empty()) throw std::runtime_error("native performance recovery path is required");
  // All four files are read before any member is cleared.
  const StoredFiles stored = ReadStoredLocked();

  records_.clear();
  active_.clear();
  acknowledged_.clear();
  dropped_ = 0;
  persistedHealth_.reset();
  latestHealth_.reset();
  activeUnpersisted_ = false;

  // The order matters. The losses file sets dropped_, which journal loading then raises. Acks must
  // be loaded before the journal so that acknowledged records are skipped.
  LoadIncidentsLocked(stored.losses);
  LoadAcksLocked(stored.acks);
  if (LoadJournalLocked(stored.journal)) {
    // When the journal had bad lines or an unterminated tail, it is rewritten from the kept
    // records and the raised loss count is persisted. A failed rewrite throws and leaves loaded_
    // false.
    if (!RewriteLocked()) throw std::runtime_error("native performance journal repair failed");
    PersistLossLocked();
  }
  LoadActiveLocked(stored.active);
  // loaded_ is set only after every step has succeeded.
  loaded_ = true;
}

PerformanceStore::StoredFiles PerformanceStore::ReadStoredLocked() const {
  StoredFiles stored;
  stored.journal = files_->Read(journalPath_, kJournalReadBound);
  stored.active = files_->Read(ActivePath(), kActiveReadBound);
  stored.acks = files_->Read(AcksPath(), kAcksReadBound);
  stored.losses = files_->Read(LossesPath(), kLossesReadBound);
  return stored;
}

void PerformanceStore::LoadAcksLocked(const std::optional<std::string>& text) {
  if (!text) return;
  bool terminated = true;
  // Each line is a JSON array of 1 to 256 string ids. A bad page is skipped with a warning and is
  // not counted as a loss; an unterminated last page is still read.
  for (std::string_view line : SplitLines(*text, terminated)) {
    try {
      const json page = pexon::util::ParseBoundedJson(line);
      if (!page.is_array() || page.empty() || page.size() > kAckPageBound) {
        throw std::invalid_argument("invalid native acknowledgement page");
      }
      std::vector<std::string> ids;
      ids.reserve(page.size());
      for (const json& id : page) {
        if (!id.is_string()) throw std::invalid_argument("invalid native acknowledgement page");
        ids.push_back(contract::Identifier(id));
      }
      // The whole page is refused when its size would push the set past 16384. Ids already in the
      // set still count toward that sum.
      if (acknowledged_.size() + ids.size() > kAcknowledgedBound) {
        throw std::invalid_argument("native acknowledgement journal bound exceeded");
      }
      acknowledged_.insert(ids.begin(), ids.end());
    } catch (const std::exception& e) {
      PEXON_WARN("general", "Ignored malformed native acknowledgement page: {}", e.what());
    }
  }
}

bool PerformanceStore::LoadJournalLocked(const std::optional<std::string>& text) {
  if (!text) return false;
  bool terminated = true;
  bool rewrite = false;
  for (std::string_view line : SplitLines(*text, terminated)) {
    try {
      // Oversized lines are dropped before parsing.
      if (line.size() > kMaxRecordBytes) throw std::length_error("journal record limit");
      RetainedPerformanceObservation record = contract::ParseRetained(pexon::util::ParseBoundedJson(line), false);
      // A record whose id is already acknowledged is skipped without counting a loss, and the skip
      // alone triggers no rewrite.
      if (acknowledged_.count(*record.observation.observation_id) != 0) continue;
      // Once capacity is reached, every further record counts as dropped.
      if (records_.size() >= capacity_) throw std::length_error("journal record limit");
      records_.push_back(std::move(record));
    } catch (const std::exception& e) {
      ++dropped_;
      rewrite = true;
      PEXON_WARN("general", "Dropped invalid native performance journal record: {}", e.what());
    }
  }
  // A parsed but unterminated last line still forces a rewrite, so the file ends with a line feed
  // again.
  return rewrite || !terminated;
}

void PerformanceStore::LoadActiveLocked(const std::optional<std::string>& text) {
  if (!text) return;
  json value;
  try {
    std::istringstream in(*text);
    in >> value;
    // The active file must be one object with at most 16 entries.
    if (!value.is_object() || value.size() > kActiveBound) {
      throw std::invalid_argument("invalid native active-operation journal");
    }
  } catch (const std::exception& e) {
    // An unreadable file counts as one loss however many operations it held. It is then replaced
    // with active_, which LoadLocked has just emptied.
    ++dropped_;
    PersistLossLocked();
    PEXON_ERROR("general", "Native active-operation journal is invalid: {}", e.what());
    if (!PersistActiveLocked()) throw std::runtime_error("native active-operation repair failed");
    return;
  }

  bool failed = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    try {
      RetainedPerformanceObservation record = contract::ParseRetained(it.value(), true);
      // The key must equal the observation's own key, so an entry stored under another key is
      // dropped.
      if (record.observation.Key() != it.key()) throw std::invalid_argument("invalid active observation key");
      // An entry with an outcome already has its terminal record and becomes Finished. Others
      // become Reloaded and are marked interrupted by RecoverActiveLocked.
      const ActivePhase phase = record.observation.outcome ? ActivePhase::Finished : ActivePhase::Reloaded;
      active_[it.key()] = ActiveOperation{std::move(record), phase};
    } catch (const std::exception& e) {
      failed = true;
      ++dropped_;
      PEXON_WARN("general", "Dropped invalid native active-operation record: {}", e.what());
    }
  }
  // The file is rewritten so the dropped entries do not return on the next load.
  if (failed) {
    PersistLossLocked();
    if (!PersistActiveLocked()) throw std::runtime_error("native active-operation repair failed");
  }
}

void PerformanceStore::PurgeLocked() {
  loaded_ = false;
  enabled_ = false;
  // purgePending_ stays true if any write fails, and Configure then retries the purge. With
  // dropped_ at 0, PersistLossLocked writes "0".
  purgePending_ = true;
  records_.clear();
  active_.clear();
  dropped_ = 0;

  // All four writes are attempted before the check, even when an earlier one fails.
  const bool journal = RewriteLocked();
  const bool active = PersistActiveLocked();
  const bool acks = ClearAcksLocked();
  const bool losses = PersistLossLocked();
  if (!(journal && active && acks && losses)) {
    throw std::runtime_error("native performance opt-out purge could not be persisted");
  }
  purgePending_ = false;
  // loaded_ was cleared first, so a failed purge leaves the store unloaded. It becomes true only
  // here.
  loaded_ = true;
  persistedHealth_.reset();
  latestHealth_.reset();
}

void PerformanceStore::RecoverActiveLocked() {
  bool changed = false;
  for (auto it = active_.begin(); it != active_.end();) {
    ActiveOperation& operation = it->second;
    // Started operations belong to this process and wait for Append.
    if (operation.phase == ActivePhase::Started) {
      ++it;
      continue;
    }
    // An operation whose id is already acknowledged or queued is removed without being appended
    // again.
    if (CompletedLocked(operation)) {
      it = active_.erase(it);
      changed = true;
      continue;
    }
    // An operation left open by a gone process is closed as "interrupted" with a new timestamp,
    // then handled like any Finished one.
    if (operation.phase == ActivePhase::Reloaded) {
      operation.record.observation.outcome = "interrupted";
      operation.record.observation.occurred_at = OccurredAt();
      operation.phase = ActivePhase::Finished;
      changed = true;
    }
    // The operation is appended only when there is room and compaction is either unneeded or
    // succeeds. Otherwise it stays Finished in active_ for a later pass.
    const bool room = records_.size() < capacity_;
    if (room && (acknowledged_.size() < kCompactionThreshold || CompactLocked()) &&
        files_->Append(journalPath_, RecordLine(operation.record))) {
      records_.push_back(operation.record);
      it = active_.erase(it);
      changed = true;
      continue;
    }
    ++it;
  }
  // The write result is not checked here. A failure sets activeUnpersisted_, which makes Settle
  // write the file again.
  if (changed) PersistActiveLocked();
}

// --- operations -----------------------------------------------------------------------------------

bool PerformanceStore::CompactLocked() { return RewriteLocked() && ClearAcksLocked(); }

void PerformanceStore::DropActive(const std::string& key) {
  active_.erase(key);
  // A failed write is noted only through activeUnpersisted_.
  PersistActiveLocked();
}

bool PerformanceStore::Begin(PerformanceObservation start) {
  const std::string key = start.Key();
  // Without loading, enablement or a source, the call returns false and counts no loss.
  if (!loaded_ || !enabled_ || !source_) return false;

  // When 1024 ids are settled and compaction fails, the operation is refused and counted as one
  // loss.
  if (acknowledged_.size() >= kCompactionThreshold && !CompactLocked()) {
    AddLosses(1);
    PEXON_WARN("general", "Native performance receipt compaction blocked new operation admission");
    return false;
  }
  // A duplicate key throws instead of returning false.
  if (active_.count(key) != 0) throw std::invalid_argument("native performance operation is already active");
  // At 16 open operations, each further Begin counts one loss.
  if (active_.size() >= kActiveBound) {
    ++dropped_;
    PersistLossLocked();
    PEXON_ERROR("general", "Native performance active-operation bound reached");
    return false;
  }

  // The current source is attached now, and Append reuses it for the terminal record.
  active_[key] = ActiveOperation{RetainedPerformanceObservation{std::move(start), *source_}, ActivePhase::Started};
  if (PersistActiveLocked()) return true;

  // If the active file cannot be written, the entry is removed, the file write is tried again, and
  // the operation counts as a loss.
  active_.erase(key);
  PersistActiveLocked();
  ++dropped_;
  PersistLossLocked();
  return false;
}

bool PerformanceStore::Append(PerformanceObservation terminal) {
  const std::string key = terminal.Key();
  const auto found = active_.find(key);
  // Only a Started operation accepts a terminal. An unknown key, or a Reloaded or Finished
  // operation, returns false and counts no loss.
  if (!loaded_ || !enabled_ || found == active_.end() || found->second.phase != ActivePhase::Started) return false;

  const RetainedPerformanceObservation& start = found->second.record;
  if (terminal.measurement_version != start.observation.measurement_version) {
    throw std::invalid_argument("native performance terminal version does not match its accepted start");
  }
  // The terminal takes the start's observation and session ids. CompletedLocked and the receipts
  // match records by this id.
  terminal.observation_id = start.observation.observation_id;
  terminal.session_id = start.observation.session_id;
  RetainedPerformanceObservation record{std::move(terminal), start.source};
  const std::string line = RecordLine(record);

  // The limit applies to the serialized line, source included.
  if (line.size() > kMaxRecordBytes) {
    ++dropped_;
    PEXON_ERROR("general", "Native performance record exceeds {} bytes (dropped={})", kMaxRecordBytes, dropped_);
    PersistLossLocked();
    DropActive(key);
    return false;
  }
  if (records_.size() >= capacity_) {
    ++dropped_;
    PEXON_WARN("general", "Native performance journal full: dropped_records_count={}", dropped_);
    PersistLossLocked();
    DropActive(key);
    return false;
  }

  // Compaction is attempted only once the settled-id set reaches 1024.
  const bool compacted = acknowledged_.size() < kCompactionThreshold || CompactLocked();
  if (compacted && files_->Append(journalPath_, line)) {
    records_.push_back(std::move(record));
    DropActive(key);
    return true;
  }

  // When compaction or the append fails, the terminal record is kept as Finished in the active
  // file so RecoverActiveLocked can append it later. dropped_ is still raised.
  found->second = ActiveOperation{std::move(record), ActivePhase::Finished};
  PersistActiveLocked();
  ++dropped_;
  PersistLossLocked();
  return false;
}

// --- files ----------------------------------------------------------------------------------------

bool PerformanceStore::RewriteLocked() {
  // With no path nothing is written and false is returned. An empty queue writes an empty journal.
  if (journalPath_.empty()) return false;
  std::string text;
  for (const RetainedPerformanceObservation& record : records_) {
    text += RecordLine(record);
    text += '\n';
  }
  return files_->Replace(journalPath_, text);
}

bool PerformanceStore::PersistActiveLocked() {
  json object = json::object();
  for (const auto& [key, operation] : active_) object[key] = contract::SerializeRetained(operation.record);
  // The whole map is written as one object followed by a line feed. activeUnpersisted_ tracks
  // whether the last attempt succeeded.
  const bool written = !journalPath_.empty() && files_->Replace(ActivePath(), object.dump() + "\n");
  activeUnpersisted_ = !written;
  return written;
}

bool PerformanceStore::ClearAcksLocked() {
  // The file is emptied before memory. A failed write keeps the ids, so journal records stay
  // filtered.
  if (journalPath_.empty() || !files_->Replace(AcksPath(), "")) return false;
  acknowledged_.clear();
  return true;
}

bool PerformanceStore::CompletedLocked(const ActiveOperation& operation) const {
  const std::optional<std::string>& id = operation.record.observation.observation_id;
  // An operation without an id never counts as completed. Otherwise it counts when its id is
  // acknowledged or already queued, found by a linear scan over at most capacity_ records.
  if (!id) return false;
  if (acknowledged_.count(*id) != 0) return true;
  for (const RetainedPerformanceObservation& record : records_) {
    if (record.observation.observation_id == id) return true;
  }
  return false;
}

// --- losses ---------------------------------------------------------------------------------------

std::optional<PerformanceStore::QueueHealth> PerformanceStore::HealthSnapshotLocked() const {
  // No losses means no snapshot.
  if (dropped_ == 0) return std::nullopt;
  // A stored snapshot whose count matches is reused, so its timestamp does not change.
  if (latestHealth_ && latestHealth_->issue_total_count == dropped_) return latestHealth_;
  if (persistedHealth_ && persistedHealth_->issue_total_count == dropped_) return persistedHealth_;
  // Otherwise the latest stream is advanced. For example, a latest count of 3 with dropped_ at 5
  // gives the same stream id with count 5. Without any stream and without a source, nullopt makes
  // the caller write a bare number.
  if (latestHealth_) return latestHealth_->Advance(dropped_, source_);
  if (source_) return QueueHealth::Start(dropped_, *source_);
  return std::nullopt;
}

bool PerformanceStore::PersistLossLocked() {
  const std::optional<QueueHealth> snapshot = HealthSnapshotLocked();
  std::string text;
  if (snapshot) {
    // latestHealth_ is updated even if the write fails, so a retry continues the same stream.
    // persistedHealth_ changes only on success and is what Initialize and Configure compare
    // against.
    latestHealth_ = snapshot;
    text = snapshot->Serialize().dump();
  } else {
    // With no snapshot, the file holds just the number, for example "0".
    text = std::to_string(dropped_);
  }
  if (!journalPath_.empty() && files_->Replace(LossesPath(), text)) {
    if (snapshot) persistedHealth_ = snapshot;
    return true;
  }
  PEXON_WARN("general", "Native performance loss counter could not be persisted");
  return false;
}

void PerformanceStore::AddLosses(std::uint64_t count) {
  // Before loading, losses are only logged and are never added to dropped_.
  if (!loaded_) {
    PEXON_WARN("general", "Native performance recovery suspended; {} admission failures cannot be persisted yet",
               count);
    return;
  }
  dropped_ += count;
  PersistLossLocked();
}

void PerformanceStore::LoadIncidentsLocked(const std::optional<std::string>& text) {
  if (!text) return;
  try {
    const json value = pexon::util::ParseBoundedJson(*text);
    // An object is parsed as a health stream and anything else as a bare count. Any failure
    // throws, which stops LoadLocked.
    if (value.is_object()) {
      QueueHealth health = QueueHealth::Parse(value);
      dropped_ = health.issue_total_count;
      persistedHealth_ = health;
      latestHealth_ = std::move(health);
    } else {
      dropped_ = static_cast<std::uint64_t>(contract::Number(value, false, true));
    }
  } catch (const std::exception& e) {
    PEXON_ERROR("general", "Native performance incident history is invalid: {}", e.what());
    throw std::runtime_error("native performance incident history could not be recovered");
  }
}

// --- command face ---------------------------------------------------------------------------------

void PerformanceStore::Configure(bool enabled, const PerformanceSource& source) {
  // The source is replaced even when disabling.
  source_ = source;
  if (enabled) {
    // An unloaded store first finishes a pending purge or loads its files.
    if (!loaded_) {
      try {
        if (purgePending_) {
          PurgeLocked();
        } else {
          LoadLocked();
        }
      } catch (...) {
        // Any failure leaves the store unloaded and disabled, then rethrows.
        loaded_ = false;
        enabled_ = false;
        throw;
      }
    }
    enabled_ = true;
    const bool recorded = persistedHealth_ && persistedHealth_->issue_total_count == dropped_;
    // Losses that no stored snapshot records yet are written as a stream now that a source is set.
    if (dropped_ != 0 && !recorded) PersistLossLocked();
    RecoverActiveLocked();
    return;
  }

  // Disabling skips the purge only when no purge is pending and either no path is set or a loaded
  // store holds nothing. An unloaded store is purged, which erases the files it failed to load.
  if (!purgePending_ && (journalPath_.empty() || (loaded_ && HoldsNothing()))) {
    enabled_ = false;
    return;
  }
  enabled_ = false;
  PurgeLocked();
}

json PerformanceStore::Peek() const {
  if (!loaded_) throw std::runtime_error("native performance recovery is suspended");
  json records = json::array();
  // Returns at most one page (256) of the oldest records and removes none of them.
  const std::size_t count = std::min<std::size_t>(records_.size(), kAckPageBound);
  for (std::size_t i = 0; i < count; ++i) records.push_back(contract::SerializeRetained(records_[i]));

  json page = json::object();
  page["success"] = true;
  page["version"] = 1;
  page["records"] = std::move(records);
  page["dropped_records_count"] = dropped_;
  page["pending_records_count"] = static_cast<std::uint64_t>(records_.size());
  const std::optional<QueueHealth> health = HealthSnapshotLocked();
  if (health && health->issue_total_count != 0) page["queue_health"] = health->Serialize();
  return page;
}

PerformanceStore::Receipt PerformanceStore::ReceiptForLocked(const std::vector<std::string>& acknowledged,
                                                             const std::vector<std::string>& rejected) const {
  // Only pending records are counted, so unknown ids are ignored. An id in both lists counts as
  // acknowledged, and duplicates collapse.
  const std::unordered_set<std::string> acked(acknowledged.begin(), acknowledged.end());
  const std::unordered_set<std::string> refused(rejected.begin(), rejected.end());
  Receipt receipt;
  for (const RetainedPerformanceObservation& record : records_) {
    const std::string& id = *record.observation.observation_id;
    if (acked.count(id) != 0) {
      ++receipt.acknowledged;
    } else if (refused.count(id) != 0) {
      ++receipt.rejected;
    } else {
      continue;
    }
    receipt.ids.push_back(id);
  }
  return receipt;
}

bool PerformanceStore::CommitReceiptLocked(const Receipt& receipt) {
  // One durable append; the ids go in pages of at most 256 so that a load reads every page back.
  std::string pages;
  // For example, 600 ids give pages of 256, 256 and 88 joined by line feeds.
  for (std::size_t begin = 0; begin < receipt.ids.size(); begin += kAckPageBound) {
    const std::size_t end = std::min(receipt.ids.size(), begin + kAckPageBound);
    if (!pages.empty()) pages += '\n';
    pages += json(std::vector<std::string>(receipt.ids.begin() + static_cast<std::ptrdiff_t>(begin),
                                           receipt.ids.begin() + static_cast<std::ptrdiff_t>(end)))
                 .dump();
  }
  // Memory changes only after the append succeeds.
  if (!files_->Append(AcksPath(), pages)) return false;

  const std::unordered_set<std::string> settled(receipt.ids.begin(), receipt.ids.end());
  acknowledged_.insert(settled.begin(), settled.end());
  std::erase_if(records_, [&settled](const RetainedPerformanceObservation& record) {
    return settled.count(*record.observation.observation_id) != 0;
  });
  return true;
}

PerformanceStore::Settlement PerformanceStore::Settle(const std::vector<std::string>& acknowledged,
                                                      const std::vector<std::string>& rejected) {
  if (!loaded_) throw std::runtime_error("native performance recovery is suspended");

  bool dropped = false;
  // Open operations that are already queued or acknowledged are cleared first.
  for (auto it = active_.begin(); it != active_.end();) {
    if (CompletedLocked(it->second)) {
      it = active_.erase(it);
      dropped = true;
    } else {
      ++it;
    }
  }
  // The active file is also written when an earlier write failed.
  if ((dropped || activeUnpersisted_) && !PersistActiveLocked()) {
    throw std::runtime_error("native performance completion marker cleanup could not be persisted");
  }

  const Receipt receipt = ReceiptForLocked(acknowledged, rejected);
  if (!receipt.ids.empty()) {
    if (receipt.rejected != 0) {
      // Rejections raise the loss count before the ids are committed. The increase is undone if it
      // cannot be persisted.
      dropped_ += receipt.rejected;
      if (!PersistLossLocked()) {
        dropped_ -= receipt.rejected;
        throw std::runtime_error("native performance refusals could not be counted");
      }
    }
    if (!CommitReceiptLocked(receipt)) {
      throw std::runtime_error("native performance acknowledgement could not be persisted");
    }
    // Compaction runs when the queue has emptied or 1024 ids are settled; its result is not
    // checked.
    if (records_.empty() || acknowledged_.size() >= kCompactionThreshold) CompactLocked();
    // Freed capacity lets Finished operations that are waiting retry their append.
    if (enabled_) RecoverActiveLocked();
  }
  return Settlement{receipt.acknowledged, receipt.rejected};
}

}  // namespace pexon::telemetry::detail
