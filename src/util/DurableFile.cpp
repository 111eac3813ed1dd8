/*
 * Makes file system changes survive a crash by pairing each change with fsync calls. SyncFile and
 * SyncDirectory share one open-then-fsync helper that differs only in open flags and log text.
 * Replace syncs the source's data, renames it, then syncs the target's folder so the rename itself
 * is recorded. EnsureDirectory creates any missing folders and syncs each new folder's entry into
 * its parent. Failures are logged and reported as false, not thrown.
 */
#include "util/DurableFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "logging/Log.h"

namespace pexon::telemetry::durable {

namespace fs = std::filesystem;

namespace {

// The folder that holds `path`; "." for a bare relative name.
fs::path ParentOf(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// Opens the path with `flags` and syncs it; the folder flavour differs only in its log texts.
bool SyncPath(const fs::path& path, int flags, bool folder) {
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    const int error = errno;
    if (folder) {
      PEXON_ERROR("general", "Native performance directory sync open failed: {}", error);
    } else {
      PEXON_ERROR("general", "Native performance file sync open failed: {}", error);
    }
    return false;
  }
  // The descriptor is closed on both paths, and errno is saved before close can overwrite it.
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    if (folder) {
      PEXON_ERROR("general", "Native performance directory sync failed: {}", error);
    } else {
      PEXON_ERROR("general", "Native performance file sync failed: {}", error);
    }
    return false;
  }
  ::close(fd);
  return true;
}

}  // namespace

bool SyncFile(const fs::path& file) {
  return SyncPath(file, O_RDONLY | O_CLOEXEC, false);
}

bool SyncDirectory(const fs::path& folder) {
  return SyncPath(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, true);
}

bool Replace(const fs::path& source, const fs::path& target) {
  // Syncing before the rename keeps the target name from ever pointing at a file whose data is not
  // yet on disk.
  if (!SyncFile(source)) return false;
  std::error_code error;
  fs::rename(source, target, error);
  if (error) {
    PEXON_ERROR("general", "Native performance file replace failed: {}", error.message());
    return false;
  }
  // The rename lives in the folder's entries, so without this sync it could be lost after a crash
  // even though the data was synced.
  return SyncDirectory(ParentOf(target));
}

bool EnsureDirectory(const fs::path& folder) {
  // Holds every ancestor that does not exist yet, found by walking upward until an existing one is
  // reached.
  std::vector<fs::path> missing;  // nearest the requested folder first
  for (fs::path path = folder; !path.empty();) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    // fs::status reports a missing path through `error` as well; only errors other than not_found
    // abort the walk.
    if (status.type() != fs::file_type::not_found && error) {
      PEXON_ERROR("general", "Native performance directory inspection failed: {}", error.message());
      return false;
    }
    if (fs::exists(status)) break;
    missing.push_back(path);
    fs::path parent = path.parent_path();
    // A root's parent is itself, so this stops the walk there. A relative path stops instead when
    // parent_path becomes empty.
    if (parent == path) break;
    path = std::move(parent);
  }
  if (missing.empty()) return true;

  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    PEXON_ERROR("general", "Native performance directory creation failed: {}", error.message());
    return false;
  }
  // Outermost first. For /d/a/b with only /d present, missing holds /d/a/b and /d/a; this syncs /d
  // and then /d/a, entering each new folder in its parent.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!SyncDirectory(ParentOf(*it))) return false;
  }
  return true;
}

}  // namespace pexon::telemetry::durable

namespace pexon::benchmark {

// Returns the native string as is, with no conversion.
std::string Utf8String(const std::filesystem::path& path) { return path.native(); }

}  // namespace pexon::benchmark
