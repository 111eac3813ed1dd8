/*
 * Maps presentation and slide ids onto folders under the storage path and reads and writes the
 * files kept there. Every path goes through BuildPresentationPath or GetSlideDir, which refuse any
 * id that fails IsOpaqueStorageId and return an empty path, so each caller treats an empty path as
 * failure. Per-presentation mutexes live in a static map guarded by s_map_mutex_, and
 * PresentationLock counts its users so that the last holder or waiter erases the entry. ReadJson
 * and WriteJson rely on the caller holding that lock. SavePreview takes the lock itself and checks
 * that the manifest still lists the slide before it writes preview.jpg and preview_meta.json.
 */
#include "presentation/ManifestStorage.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "logging/Log.h"
#include "platform/Paths.h"
#include "presentation/AtomicReplace.h"
#include "util/BoundedJson.h"
#include "util/JsonNumbers.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using pexon::presentation::AtomicWriteResult;
using pexon::presentation::ReplaceFileAtomically;

// Guards only the map and the users counts; no thread waits for a presentation mutex while holding
// it.
std::mutex ManifestStorage::s_map_mutex_;
// Keyed by pid. An entry is made by the first AcquireLock for that pid and erased when its users
// count falls back to zero.
std::unordered_map<std::string, ManifestStorage::PidMutex> ManifestStorage::s_pid_mutexes_;

namespace {

constexpr const char* kManifestFile = "manifest.json";
// The only preview format written; preview.png is read as a fallback and is removed whenever a
// JPEG is saved.
constexpr const char* kPreviewJpg = "preview.jpg";
constexpr const char* kPreviewPng = "preview.png";
constexpr const char* kPreviewMetaFile = "preview_meta.json";

// Plain range checks that do not depend on the C locale, so any byte outside ASCII letters and
// digits fails.
bool IsAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool ManifestStorage::IsOpaqueStorageId(std::string_view id) {
  // Example: "a1-b.c" passes, while ".hidden", "-x" and "a/b" fail. The first character must be a
  // letter or digit, so "." and ".." can never be a whole id.
  if (id.empty() || !IsAsciiAlnum(id.front())) return false;
  for (char c : id) {
    if (!IsAsciiAlnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

fs::path ManifestStorage::GetPresentationsPath() const {
  const fs::path storage = pexon::getPexonLocalStoragePath();
  if (storage.empty()) return {};
  return storage / "presentations";
}

fs::path ManifestStorage::BuildPresentationPath(const std::string& pid) const {
  if (!IsOpaqueStorageId(pid)) {
    PEXON_WARN("slide", "Rejected path-like presentation identifier");
    return {};
  }
  const fs::path root = GetPresentationsPath();
  if (root.empty()) return {};
  return root / pid;
}

fs::path ManifestStorage::BuildSlidesPath(const std::string& pid) const {
  const fs::path dir = BuildPresentationPath(pid);
  if (dir.empty()) return {};
  return dir / "slides";
}

fs::path ManifestStorage::GetManifestPath(const std::string& pid) const {
  const fs::path dir = BuildPresentationPath(pid);
  if (dir.empty()) return {};
  return dir / kManifestFile;
}

// The slide id is checked here and the presentation id inside BuildSlidesPath; either refusal
// yields an empty path.
fs::path ManifestStorage::GetSlideDir(const std::string& pid, const std::string& sid) const {
  if (!IsOpaqueStorageId(sid)) {
    PEXON_WARN("slide", "Rejected path-like slide identifier");
    return {};
  }
  const fs::path slides = BuildSlidesPath(pid);
  if (slides.empty()) return {};
  return slides / sid;
}

// Registers as a user under the map lock, then blocks on the presentation mutex after the map lock
// is released, so waiting on one presentation never stalls locking of others.
ManifestStorage::PresentationLock::PresentationLock(const std::string& pid) : pid_(pid) {
  std::mutex* mutex = nullptr;
  {
    std::lock_guard map_lock(s_map_mutex_);
    PidMutex& entry = s_pid_mutexes_[pid];
    // Counted before waiting, so a destructor that runs meanwhile cannot drop the count to zero
    // and erase the mutex this constructor is about to lock.
    ++entry.users;
    mutex = &entry.mutex;  // map nodes stay put; the entry lives while `users` counts us
  }
  lock_ = std::unique_lock<std::mutex>(*mutex);
}

ManifestStorage::PresentationLock::PresentationLock(PresentationLock&& other) noexcept
    : pid_(std::move(other.pid_)), lock_(std::move(other.lock_)), counted_(other.counted_) {
  // Only the new object decrements users, so the count is released exactly once.
  other.counted_ = false;
}

ManifestStorage::PresentationLock::~PresentationLock() {
  if (!counted_) return;  // moved from
  // The mutex may already have been released through unlock(). It must not be owned when the entry
  // below is erased, because erasing destroys it.
  if (lock_.owns_lock()) lock_.unlock();
  std::lock_guard map_lock(s_map_mutex_);
  const auto it = s_pid_mutexes_.find(pid_);
  // Waiters count themselves before waiting, so zero users means no thread holds or waits on this
  // mutex and it can be destroyed.
  if (it != s_pid_mutexes_.end() && --it->second.users == 0) s_pid_mutexes_.erase(it);
}

ManifestStorage::PresentationLock ManifestStorage::AcquireLock(const std::string& pid) {
  return PresentationLock(pid);
}

// Falls back to zero once every PresentationLock has been destroyed.
std::size_t ManifestStorage::LockCount() {
  std::lock_guard map_lock(s_map_mutex_);
  return s_pid_mutexes_.size();
}

// Returns false both for a missing manifest and for one that cannot be opened or parsed; only the
// log tells these apart. On failure, document keeps its previous contents.
bool ManifestStorage::ReadJson(const std::string& pid, json& document) const {
  const fs::path path = GetManifestPath(pid);
  if (path.empty()) {
    PEXON_ERROR("slide", "Could not build manifest path");
    return false;
  }
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // The error-code overload can report a missing file through ec, so only errors other than
  // not_found count as failures. A missing manifest returns false below without logging.
  if (ec && status.type() != fs::file_type::not_found) {
    PEXON_WARN("slide", "fs::exists failed for {}: {}", path.string(), ec.message());
    return false;
  }
  if (!fs::exists(status)) return false;
  std::ifstream in(path);
  if (!in.is_open()) {
    PEXON_ERROR("slide", "Could not open existing manifest: {}", path.string());
    return false;
  }
  try {
    // Only json::exception is caught here; any other exception from the stream or the parser
    // reaches the caller.
    document = pexon::util::ParseBoundedJson(in);
  } catch (const json::exception& e) {  // a syntax error, or a number out of range (1e400)
    PEXON_ERROR("slide", "JSON parse error: {}", e.what());
    return false;
  }
  return true;
}

bool ManifestStorage::WriteJson(const std::string& pid, const json& document) const {
  const fs::path path = GetManifestPath(pid);
  if (path.empty()) return false;
  fs::path temp = path;
  temp += ".tmp";  // one name: writers hold the presentation's lock
  try {
    // Two-space indentation plus a trailing newline. dump throws on strings that are not valid
    // UTF-8, and that exception is handled below.
    const std::string text = document.dump(2) + "\n";
    std::string error;
    switch (ReplaceFileAtomically(path, temp, text, error)) {
      case AtomicWriteResult::Ok:
        return true;
      case AtomicWriteResult::OpenFailed:
        PEXON_ERROR("slide", "Could not open temp file for writing");
        return false;
      case AtomicWriteResult::WriteFailed:
        PEXON_ERROR("slide", "Error writing manifest: {}", error);
        return false;
      case AtomicWriteResult::RenameFailed:
        PEXON_ERROR("slide", "Failed to rename temp file: {}", error);
        return false;
    }
  } catch (const std::exception& e) {
    PEXON_ERROR("slide", "Error writing manifest: {}", e.what());
    std::error_code ec;
    fs::remove(temp, ec);
  }
  // Reached after an exception, or when ReplaceFileAtomically returns a value outside the four
  // named cases.
  return false;
}

// Lists only folders whose names pass the id rule and that contain manifest.json, in
// directory-iterator order without sorting.
std::vector<std::string> ManifestStorage::GetAllPresentationIds() const {
  std::vector<std::string> ids;
  const fs::path root = GetPresentationsPath();
  if (root.empty()) return ids;
  std::error_code ec;
  // A missing presentations folder yields an empty list, not an error.
  if (!fs::exists(root, ec) || ec) return ids;
  fs::directory_iterator it(root, ec);
  if (ec) return ids;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!IsOpaqueStorageId(name)) {
      PEXON_WARN("slide", "Skipping non-opaque entry in presentations dir: {}", name);
      continue;
    }
    std::error_code entry_ec;
    // An error in either check leaves the entry out instead of ending the scan.
    if (entry.is_directory(entry_ec) && fs::exists(entry.path() / kManifestFile, entry_ec)) ids.push_back(name);
  }
  return ids;
}

// Reads the slide folders on disk rather than the manifest; any folder with a valid name counts,
// whether or not the manifest lists it.
std::vector<std::string> ManifestStorage::GetAllSlideIds(const std::string& pid) const {
  std::vector<std::string> ids;
  const fs::path slides = BuildSlidesPath(pid);
  if (slides.empty()) return ids;
  std::error_code ec;
  if (!fs::exists(slides, ec) || ec) return ids;
  fs::directory_iterator it(slides, ec);
  if (ec) return ids;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!IsOpaqueStorageId(name)) {
      PEXON_WARN("slide", "Skipping non-opaque entry in slides dir for {}: {}", pid, name);
      continue;
    }
    std::error_code entry_ec;
    if (entry.is_directory(entry_ec)) ids.push_back(name);
  }
  return ids;
}

bool ManifestStorage::PresentationExists(const std::string& pid) const {
  const fs::path path = GetManifestPath(pid);
  if (path.empty()) return false;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // A status error is reported as absent, the same as a missing file.
  if (ec) return false;
  return fs::exists(status);
}

bool ManifestStorage::CreatePresentationDir(const std::string& pid) const {
  const fs::path slides = BuildSlidesPath(pid);
  if (slides.empty()) return false;
  std::error_code ec;
  // create_directories returns false with ec clear when the folder already exists, so an existing
  // folder counts as success. Making presentations/PID/slides also creates the presentation
  // folder.
  const bool created = fs::create_directories(slides, ec);
  return created || !ec;
}

bool ManifestStorage::DeletePresentationDir(const std::string& pid) const {
  const fs::path dir = BuildPresentationPath(pid);
  if (dir.empty()) return false;
  std::error_code ec;
  const fs::file_status status = fs::status(dir, ec);
  if (ec && status.type() != fs::file_type::not_found) {
    PEXON_ERROR("slide", "Cannot inspect presentation directory {}: {}", dir.string(), ec.message());
    return false;
  }
  // A missing folder, or a path that is not a folder, returns false, so deleting an unknown
  // presentation reports failure.
  if (!fs::is_directory(status)) return false;
  fs::remove_all(dir, ec);
  if (ec) {
    PEXON_ERROR("slide", "Cannot delete presentation directory {}: {}", dir.string(), ec.message());
    return false;
  }
  return true;
}

std::string ManifestStorage::GenerateUUID() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  // getrandom may fill fewer bytes than asked or be interrupted by a signal, so the loop retries
  // on EINTR and continues from the filled count. Any other error throws rather than returning an
  // id built from partly filled bytes.
  while (filled < sizeof(bytes)) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof(bytes) - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("No random source for a new id: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  // High nibble first: byte 0x3A becomes "3a". Sixteen bytes give 32 lower-case hex characters,
  // which always pass IsOpaqueStorageId.
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0x0F]);
  }
  return id;
}

bool ManifestStorage::CreateSlideDir(const std::string& pid, const std::string& sid) const {
  const fs::path dir = GetSlideDir(pid, sid);
  if (dir.empty()) return false;
  std::error_code ec;
  // Succeeds when the folder already exists.
  fs::create_directories(dir, ec);
  return !ec;
}

namespace {

// True when the manifest lists a slide with this id. A manifest whose `slides` holds an element
// that is not an object, or an id that is not a string, lists nothing.
bool ManifestListsSlide(const json& manifest, const std::string& sid) {
  if (!manifest.is_object()) return false;
  auto slides = manifest.find("slides");
  if (slides == manifest.end() || !slides->is_array()) return false;
  bool found = false;
  for (const json& slide : *slides) {
    if (!slide.is_object()) return false;
    auto id = slide.find("id");
    // A slide object without an id is skipped, not refused.
    if (id == slide.end()) continue;
    if (!id->is_string()) return false;
    // The scan continues after a match, so a later malformed slide still makes the answer false.
    if (id->get_ref<const std::string&>() == sid) found = true;
  }
  return found;
}

}  // namespace

bool ManifestStorage::SavePreview(const std::string& pid, const std::string& sid,
                                  const std::vector<std::uint8_t>& bytes, std::int64_t timestamp) {
  // Ids are checked before the lock is taken, so a refused id never creates a map entry.
  const fs::path slideDir = GetSlideDir(pid, sid);
  if (slideDir.empty()) return false;
  // Held until return, so a DeleteScene or Delete on the same presentation cannot run between the
  // manifest check and the file writes.
  auto lock = AcquireLock(pid);
  json manifest;
  if (!ReadJson(pid, manifest)) {
    PEXON_WARN("slide", "SavePreview aborted: manifest read failed for pid={}", pid);
    return false;
  }
  if (!ManifestListsSlide(manifest, sid)) {
    PEXON_WARN("slide", "SavePreview aborted: slide {} not in manifest {} (likely deleted)", sid, pid);
    return false;
  }
  std::error_code ec;
  // The manifest alone decides whether the slide exists, so a missing folder is recreated.
  if (!fs::exists(slideDir, ec)) {
    fs::create_directories(slideDir, ec);
    if (ec) {
      PEXON_ERROR("slide", "Could not create slide directory: {}", ec.message());
      return false;
    }
  }
  try {
    {
      std::ofstream out(slideDir / kPreviewJpg, std::ios::binary | std::ios::trunc);
      if (!out.is_open()) {
        PEXON_ERROR("slide", "Could not open preview file for writing");
        return false;
      }
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      out.close();
      if (out.fail()) throw std::runtime_error("could not write " + std::string(kPreviewJpg));
    }
    // The error is ignored, because ResolveExistingPreview prefers the JPEG over any PNG left
    // behind.
    fs::remove(slideDir / kPreviewPng, ec);
    std::ofstream meta(slideDir / kPreviewMetaFile, std::ios::trunc);
    if (!meta.is_open()) {
      PEXON_ERROR("slide", "Could not open preview meta file for writing");
      return false;
    }
    // Written after the image, so a failure here leaves the new JPEG with the previous timestamp
    // or, if the file was truncated, with 0.
    meta << json{{"timestamp", timestamp}}.dump(2) << "\n";
    meta.close();
    if (meta.fail()) throw std::runtime_error("could not write " + std::string(kPreviewMetaFile));
    return true;
  } catch (const std::exception& e) {
    PEXON_ERROR("slide", "Error saving preview: {}", e.what());
    return false;
  }
}

fs::path ManifestStorage::ResolveExistingPreview(const fs::path& slideDir) {
  std::error_code ec;
  // The JPEG wins when both files exist. An error from exists counts as absent.
  if (fs::exists(slideDir / kPreviewJpg, ec)) return slideDir / kPreviewJpg;
  if (fs::exists(slideDir / kPreviewPng, ec)) return slideDir / kPreviewPng;
  return {};
}

bool ManifestStorage::GetPreview(const std::string& pid, const std::string& sid, std::vector<std::uint8_t>& bytes) const {
  const fs::path slideDir = GetSlideDir(pid, sid);
  if (slideDir.empty()) return false;
  const fs::path file = ResolveExistingPreview(slideDir);
  if (file.empty()) return false;
  try {
    // Opened at the end so tellg gives the size at once; a 2048-byte file yields a 2048-byte
    // buffer.
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in.is_open()) return false;
    const std::streamoff length = in.tellg();
    if (length < 0) return false;
    in.seekg(0);
    bytes.resize(static_cast<std::size_t>(length));
    in.read(reinterpret_cast<char*>(bytes.data()), length);
    // A short read sets failbit, so a file that shrank after tellg returns false.
    return !in.fail() && !in.bad();
  } catch (const std::exception& e) {
    PEXON_ERROR("slide", "Error reading preview: {}", e.what());
    return false;
  }
}

std::optional<PreviewMeta> ManifestStorage::GetPreviewMeta(const std::string& pid, const std::string& sid) const {
  const fs::path slideDir = GetSlideDir(pid, sid);
  if (slideDir.empty()) return std::nullopt;
  PreviewMeta meta;
  // No image: a value is still returned, because both ids were accepted, with exists false and
  // timestamp 0.
  if (ResolveExistingPreview(slideDir).empty()) return meta;
  meta.exists = true;
  std::ifstream in(slideDir / kPreviewMetaFile);
  // An image without readable metadata gives exists true and timestamp 0.
  if (!in.is_open()) return meta;
  try {
    // A missing member falls back to 0 through ClampedMember, and any parse error also gives 0.
    meta.timestamp = pexon::util::ClampedMember<std::int64_t>(pexon::util::ParseBoundedJson(in), "timestamp", 0);
  } catch (const std::exception&) {
    meta.timestamp = 0;
  }
  return meta;
}
