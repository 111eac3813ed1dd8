#pragma once
// The presentation store on disk: presentations/PID/manifest.json with a slides/SID/ folder per
// slide holding the slide's preview. Every path is built from ids that pass the id rule, so no id
// can reach outside the presentations folder. All readers and writers of one manifest serialise
// through that presentation's lock (AcquireLock); ReadJson and WriteJson take no lock themselves.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// What GetPreviewMeta knows of a slide's stored preview.
struct PreviewMeta {
  bool exists = false;
  std::int64_t timestamp = 0;  // milliseconds since the Unix epoch; 0 when unknown
};

class ManifestStorage {
 public:
  // presentations/ inside the storage folder; empty when the storage folder is unknown.
  std::filesystem::path GetPresentationsPath() const;
  // presentations/PID/manifest.json; empty when the pid is refused.
  std::filesystem::path GetManifestPath(const std::string& pid) const;
  // presentations/PID/slides/SID; empty when either id is refused.
  std::filesystem::path GetSlideDir(const std::string& pid, const std::string& sid) const;

  // Holds one presentation's mutex for its life. The mutex exists only while someone holds or
  // waits for it, so ids named once (or never valid) leave nothing behind.
  class PresentationLock {
   public:
    PresentationLock(PresentationLock&& other) noexcept;
    PresentationLock& operator=(PresentationLock&&) = delete;
    PresentationLock(const PresentationLock&) = delete;
    PresentationLock& operator=(const PresentationLock&) = delete;
    ~PresentationLock();

    // Lets go of the mutex for a while (the entry stays) and takes it again.
    void unlock() { lock_.unlock(); }
    void lock() { lock_.lock(); }
    bool owns_lock() const { return lock_.owns_lock(); }
    const std::mutex* mutex() const { return lock_.mutex(); }

   private:
    friend class ManifestStorage;
    explicit PresentationLock(const std::string& pid);
    std::string pid_;
    std::unique_lock<std::mutex> lock_;
    bool counted_ = true;  // false once moved from
  };

  // Owns the presentation's mutex until the returned lock is released.
  PresentationLock AcquireLock(const std::string& pid);

  // How many presentation mutexes exist now (held or waited for).
  static std::size_t LockCount();

  // The caller holds the presentation's lock around both.
  bool ReadJson(const std::string& pid, nlohmann::json& document) const;
  // Replaces manifest.json atomically: a synced temporary file beside it is renamed over it.
  bool WriteJson(const std::string& pid, const nlohmann::json& document) const;

  std::vector<std::string> GetAllPresentationIds() const;
  bool PresentationExists(const std::string& pid) const;
  bool CreatePresentationDir(const std::string& pid) const;
  bool DeletePresentationDir(const std::string& pid) const;

  // 32 lower-case hexadecimal digits from 128 bits of the system's random source.
  static std::string GenerateUUID();

  bool CreateSlideDir(const std::string& pid, const std::string& sid) const;
  // Takes the presentation's lock itself: do not call while holding it. A preview for a slide
  // that is no longer in the manifest is dropped.
  bool SavePreview(const std::string& pid, const std::string& sid, const std::vector<std::uint8_t>& bytes,
                   std::int64_t timestamp);
  bool GetPreview(const std::string& pid, const std::string& sid, std::vector<std::uint8_t>& bytes) const;
  // No value when an id is refused.
  std::optional<PreviewMeta> GetPreviewMeta(const std::string& pid, const std::string& sid) const;
  std::vector<std::string> GetAllSlideIds(const std::string& pid) const;

  // The id rule for every id that becomes a path component: not empty, an ASCII letter or digit
  // first, then only ASCII letters, digits, '-', '.' and '_'.
  static bool IsOpaqueStorageId(std::string_view id);

 private:
  std::filesystem::path BuildPresentationPath(const std::string& pid) const;
  std::filesystem::path BuildSlidesPath(const std::string& pid) const;
  static std::filesystem::path ResolveExistingPreview(const std::filesystem::path& slideDir);

  struct PidMutex {
    std::mutex mutex;
    std::size_t users = 0;  // holders and waiters
  };
  static std::mutex s_map_mutex_;
  static std::unordered_map<std::string, PidMutex> s_pid_mutexes_;
};
