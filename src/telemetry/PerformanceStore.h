#pragma once
// The performance store: the observations the shell has not collected yet, in memory and in four
// files beside each other: the journal (one finished record per line) and its companions
// "<journal>.active" (open operations), "<journal>.acks" (settled observation ids) and
// "<journal>.losses" (the durable loss counter).
//
// The store has no lock and no thread: every member runs inside a command on the journal's
// writer thread, one at a time. Members named "...Locked" are only called from there.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "telemetry/JournalFiles.h"
#include "telemetry/PerformanceObservation.h"

namespace pexon::telemetry::detail {

class PerformanceStore {
 public:
  static constexpr std::size_t kMaxRecordBytes = 8192;
  static constexpr std::size_t kMaxCapacity = 8192;
  static constexpr std::size_t kActiveBound = 16;
  static constexpr std::size_t kCompactionThreshold = 1024;
  static constexpr std::size_t kAckPageBound = 256;
  static constexpr std::size_t kAcknowledgedBound = 16384;
  static constexpr std::uint64_t kJournalReadBound = 75506688;
  static constexpr std::uint64_t kActiveReadBound = 135168;
  static constexpr std::uint64_t kAcksReadBound = 4194304;
  static constexpr std::uint64_t kLossesReadBound = 8192;

  enum class ActivePhase : std::int32_t {
    Started = 0,   // admitted by this process; the only phase that takes a terminal record
    Reloaded = 1,  // read back from the active file: its process is gone
    Finished = 2,  // the terminal record is known but not yet in the journal
  };

  struct ActiveOperation {
    RetainedPerformanceObservation record;
    ActivePhase phase = ActivePhase::Started;
  };

  struct StoredFiles {
    std::optional<std::string> journal;
    std::optional<std::string> active;
    std::optional<std::string> acks;
    std::optional<std::string> losses;
  };

  // The cumulative loss counter as a "telemetry_queue_health" stream.
  struct QueueHealth {
    std::string counter_stream_id;
    std::string occurred_at;
    std::uint64_t issue_total_count = 0;
    PerformanceSource source;
    std::uint64_t measurement_version = 0;

    static QueueHealth Start(std::uint64_t count, PerformanceSource source);
    QueueHealth Advance(std::uint64_t count, const std::optional<PerformanceSource>& source) const;
    static std::uint64_t CurrentVersion();
    nlohmann::json Serialize() const;
    static QueueHealth Parse(const nlohmann::json& value);

    bool operator==(const QueueHealth&) const = default;
  };

  struct Settlement {
    std::uint64_t acknowledged = 0;
    std::uint64_t rejected = 0;
  };

  struct Receipt {
    std::uint64_t acknowledged = 0;
    std::uint64_t rejected = 0;
    std::vector<std::string> ids;  // in journal order
  };

  // Throws std::invalid_argument when `files` is null or the capacity is 0 or above 8192.
  PerformanceStore(std::size_t capacity, std::shared_ptr<const JournalFiles> files);

  // Loads (or, on opt-out, purges) the files of `journalPath` and reads the source context from
  // the environment. Throws when the files cannot be loaded or a purge cannot be written.
  void Initialize(const std::filesystem::path& journalPath);

  bool Begin(PerformanceObservation start);
  bool Append(PerformanceObservation terminal);
  void AddLosses(std::uint64_t count);

  // The command face.
  void Configure(bool enabled, const PerformanceSource& source);
  nlohmann::json Peek() const;
  Settlement Settle(const std::vector<std::string>& acknowledged, const std::vector<std::string>& rejected);

  bool Loaded() const { return loaded_; }
  bool Enabled() const { return enabled_; }
  bool PurgePending() const { return purgePending_; }
  const std::optional<PerformanceSource>& Source() const { return source_; }
  std::uint64_t DroppedRecordsCount() const { return dropped_; }
  const std::deque<RetainedPerformanceObservation>& Records() const { return records_; }
  const std::map<std::string, ActiveOperation>& Active() const { return active_; }
  std::size_t AcknowledgedCount() const { return acknowledged_.size(); }
  const std::filesystem::path& JournalPath() const { return journalPath_; }

  std::filesystem::path ActivePath() const;
  std::filesystem::path AcksPath() const;
  std::filesystem::path LossesPath() const;

  // Store internals, called from commands on the writer thread.
  void LoadLocked();
  void PurgeLocked();
  void RecoverActiveLocked();
  StoredFiles ReadStoredLocked() const;
  void LoadAcksLocked(const std::optional<std::string>& text);
  bool LoadJournalLocked(const std::optional<std::string>& text);
  void LoadActiveLocked(const std::optional<std::string>& text);
  void LoadIncidentsLocked(const std::optional<std::string>& text);
  bool RewriteLocked();
  bool PersistActiveLocked();
  bool ClearAcksLocked();
  bool PersistLossLocked();
  std::optional<QueueHealth> HealthSnapshotLocked() const;
  bool CompletedLocked(const ActiveOperation& operation) const;
  Receipt ReceiptForLocked(const std::vector<std::string>& acknowledged,
                           const std::vector<std::string>& rejected) const;
  bool CommitReceiptLocked(const Receipt& receipt);

 private:
  bool HoldsNothing() const;
  bool CompactLocked();
  void DropActive(const std::string& key);

  std::filesystem::path journalPath_;
  std::deque<RetainedPerformanceObservation> records_;
  std::optional<PerformanceSource> source_;
  std::map<std::string, ActiveOperation> active_;
  std::unordered_set<std::string> acknowledged_;
  std::uint64_t dropped_ = 0;
  std::optional<QueueHealth> persistedHealth_;
  std::optional<QueueHealth> latestHealth_;
  bool enabled_ = false;
  bool purgePending_ = false;
  bool activeUnpersisted_ = false;
  bool loaded_ = false;
  std::size_t capacity_ = 0;
  std::shared_ptr<const JournalFiles> files_;
};

}  // namespace pexon::telemetry::detail
