/*
 * Resolves the program's folders from environment variables, the user database and /proc/self/exe.
 * The storage and resources folders come from PEXON_STORAGE_ROOT or the home folder. The logs
 * folder always comes from the home folder and is created on every call.
 */
#include "platform/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace pexon {

namespace platform {
std::filesystem::path HomeFolder() {
  // HOME is used even when it is empty, which gives an empty path that callers treat as no home
  // folder.
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home);
  long bufSize = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf reports -1 when there is no fixed limit; 16384 bytes are used then.
  if (bufSize <= 0) bufSize = 16384;
  std::vector<char> buf(static_cast<std::size_t>(bufSize));
  passwd pwd{};
  passwd* result = nullptr;
  // getpwuid_r can return 0 with a null result when the uid has no entry, so both the code and the
  // pointer are checked.
  if (getpwuid_r(getuid(), &pwd, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    return std::filesystem::path(result->pw_dir);
  }
  return {};
}
}  // namespace platform

std::filesystem::path getPexonLocalStoragePath() {
  if (const char* root = std::getenv("PEXON_STORAGE_ROOT"); root != nullptr && *root != '\0') {
    std::filesystem::path p(root);
    // has_root_directory rejects a relative value such as "data/pexon"; an empty value has already
    // fallen through to the home-based folder.
    if (!p.has_root_directory()) {
      throw std::invalid_argument("PEXON_STORAGE_ROOT must be an absolute path");
    }
    return p;
  }
  auto home = platform::HomeFolder();
  if (home.empty()) return {};
  return home / "Library" / "Application Support" / "Pexon" / "PexonCam";
}

std::filesystem::path getPexonResourcesPath() {
  auto storage = getPexonLocalStoragePath();
  if (storage.empty()) return {};
  return storage / "Resources";
}

std::filesystem::path getPexonLogsPath() {
  auto home = platform::HomeFolder();
  if (home.empty()) return {};
  auto logs = home / "Library" / "Logs" / "Pexon";
  std::error_code ec;
  // Errors go to ec and are ignored, so the path is returned even when the folder could not be
  // created.
  std::filesystem::create_directories(logs, ec);
  return logs;
}

std::filesystem::path getExecutablePath() {
  char buf[1024];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
  // readlink does not terminate the string, and a result that fills the buffer may be cut short,
  // so 1024 bytes or more counts as unknown.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof(buf)) return {};
  std::filesystem::path raw(std::string(buf, static_cast<std::size_t>(n)));
  std::error_code ec;
  auto canonical = std::filesystem::canonical(raw, ec);
  // canonical resolves any remaining links; on error the raw link text is returned instead.
  return ec ? raw : canonical;
}

// An unknown executable path gives an empty parent.
std::filesystem::path getExecutableDir() { return getExecutablePath().parent_path(); }

}  // namespace pexon
