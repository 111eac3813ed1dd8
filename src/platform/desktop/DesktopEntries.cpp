/*
 * Finds the XDG desktop entry that launches a given executable. `ApplicationFolders` orders the
 * search folders. `FindEntryForExecutable` walks each folder to a bounded depth, sorts the
 * `.desktop` files and skips any id already met in an earlier folder. It then reads only the
 * "[Desktop Entry]" group, keeps visible applications and compares the resolved program of TryExec
 * or Exec with the canonical executable. A cap on the files read bounds the cost of one look-up,
 * and `LocaleCandidates` feeds the name localisation.
 */
#include "platform/desktop/DesktopEntries.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace pexon::desktop {

namespace fs = std::filesystem;

namespace {

// An entry larger than this is not an entry anyone installs; it is skipped unread.
constexpr std::uintmax_t kMaxEntryBytes = 1 << 20;
// How many files one look-up reads at most, and how deep it walks below a folder.
constexpr int kMaxEntriesRead = 8192;
constexpr int kMaxDepth = 4;

// An unset variable and an empty one both give "".
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Drops empty pieces, so "a::b:" gives {"a","b"}; an empty PATH element is therefore skipped.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// The keys of the "[Desktop Entry]" group; empty when the file is no desktop entry.
std::map<std::string, std::string> ReadMainGroup(const fs::path& path) {
  // Returns an empty map for an unreadable or oversized file. Reading stops at the first group
  // header after the main group, and CRLF line ends are accepted.
  std::map<std::string, std::string> keys;
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error || size > kMaxEntryBytes) return keys;
  std::ifstream in(path);
  std::string line;
  bool inGroup = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      if (inGroup) break;
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inGroup) continue;
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = line.substr(0, equals);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    std::string value = line.substr(equals + 1);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    // `emplace` keeps the first value of a duplicated key.
    keys.emplace(std::move(key), std::move(value));
  }
  return keys;
}

// Where a program of an entry lives: an absolute path as it is, a bare name through PATH.
std::optional<fs::path> ResolveProgram(const std::string& program) {
  // Rejects a relative path that contains a slash. For a bare name it takes the first PATH folder
  // with an executable file of that name whose canonical path can be resolved, so links resolve
  // the same way as the target.
  if (program.empty()) return std::nullopt;
  std::error_code error;
  if (program.find('/') != std::string::npos) {
    if (program[0] != '/') return std::nullopt;
    auto resolved = fs::canonical(program, error);
    if (error) return std::nullopt;
    return resolved;
  }
  for (const auto& folder : Split(Env("PATH"), ':')) {
    const fs::path candidate = fs::path(folder) / program;
    if (access(candidate.c_str(), X_OK) != 0) continue;
    auto resolved = fs::canonical(candidate, error);
    if (!error) return resolved;
  }
  return std::nullopt;
}

// Tries "Name[de_CH]", then "Name[de]", then "Name", and gives "" when none is present.
std::string LocalisedName(const std::map<std::string, std::string>& keys) {
  for (const auto& locale : LocaleCandidates()) {
    if (auto it = keys.find("Name[" + locale + "]"); it != keys.end()) return it->second;
  }
  if (auto it = keys.find("Name"); it != keys.end()) return it->second;
  return "";
}

// For example, `<folder>/kde/foo.desktop` gets the id "kde-foo.desktop".
std::string DesktopFileId(const fs::path& folder, const fs::path& file) {
  std::string id = file.lexically_relative(folder).string();
  for (char& c : id) {
    if (c == '/') c = '-';
  }
  return id;
}

}  // namespace

// The data home, or `$HOME/.local/share` by default, comes first so that user entries shadow
// system ones. With neither HOME nor XDG_DATA_HOME set, only the system folders remain.
std::vector<fs::path> ApplicationFolders() {
  std::vector<fs::path> folders;
  std::string dataHome = Env("XDG_DATA_HOME");
  if (dataHome.empty() && !Env("HOME").empty()) dataHome = Env("HOME") + "/.local/share";
  if (!dataHome.empty()) folders.push_back(fs::path(dataHome) / "applications");
  std::string dataDirs = Env("XDG_DATA_DIRS");
  if (dataDirs.empty()) dataDirs = "/usr/local/share:/usr/share";
  for (const auto& dir : Split(dataDirs, ':')) folders.push_back(fs::path(dir) / "applications");
  return folders;
}

// Leading blanks are skipped and the first blank outside quotes ends the word, so `"/opt/my
// app/run" --x` gives "/opt/my app/run". A backslash escapes the next character only inside
// quotes; outside them it is kept as is.
std::string ExecProgram(const std::string& exec) {
  std::string program;
  bool quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < exec.size()) {
        program += exec[++i];
      } else {
        program += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ' ' || c == '\t') {
      if (!program.empty()) break;
    } else {
      program += c;
    }
  }
  return program;
}

// Takes the first non-empty one of LC_ALL, LC_MESSAGES and LANG. "sr@latin" gives {"sr"}, while
// "C.UTF-8" reduces to "C" and gives no candidates.
std::vector<std::string> LocaleCandidates() {
  std::string locale = Env("LC_ALL");
  if (locale.empty()) locale = Env("LC_MESSAGES");
  if (locale.empty()) locale = Env("LANG");
  // "de_CH.UTF-8@euro": the encoding and modifier do not name a translation of their own.
  locale = locale.substr(0, locale.find_first_of(".@"));
  std::vector<std::string> candidates;
  if (locale.empty() || locale == "C" || locale == "POSIX") return candidates;
  candidates.push_back(locale);
  if (const auto underscore = locale.find('_'); underscore != std::string::npos) {
    candidates.push_back(locale.substr(0, underscore));
  }
  return candidates;
}

// An executable whose canonical path cannot be found matches nothing.
std::optional<DesktopEntry> FindEntryForExecutable(const fs::path& executable,
                                                   const std::vector<fs::path>& folders) {
  std::error_code error;
  const fs::path target = fs::canonical(executable, error);
  if (error) return std::nullopt;
  std::set<std::string> seenIds;  // an id met in an earlier folder shadows the later ones
  int read = 0;
  for (const auto& folder : folders) {
    if (!fs::is_directory(folder, error)) continue;
    std::vector<fs::path> files;
    // An iteration error ends only this folder's walk and keeps the files found so far; the error
    // is cleared afterwards so the next folder is still searched.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      // Depth 0 is a direct child. A folder at depth 4 is listed but not entered, so the deepest
      // entry found is `<folder>/a/b/c/d/x.desktop`.
      if (it.depth() >= kMaxDepth) it.disable_recursion_pending();
      if (it->path().extension() != ".desktop" || !it->is_regular_file(error)) continue;
      files.push_back(it->path());
      // Stops collecting once the files collected here plus those already read reach the cap.
      if (static_cast<int>(files.size()) + read >= kMaxEntriesRead) break;
    }
    error.clear();
    // Directory order is unspecified, so sorting makes the first match, and which file claims a
    // duplicate id, the same every run.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      const std::string id = DesktopFileId(folder, file);
      // A shadowed id is skipped before it is counted or read.
      if (!seenIds.insert(id).second) continue;
      if (++read > kMaxEntriesRead) return std::nullopt;
      const auto keys = ReadMainGroup(file);
      const auto type = keys.find("Type");
      if (type == keys.end() || type->second != "Application") continue;
      if (auto hidden = keys.find("Hidden"); hidden != keys.end() && hidden->second == "true") continue;
      // TryExec is checked before Exec, and a match of either returns the entry.
      for (const char* key : {"TryExec", "Exec"}) {
        const auto value = keys.find(key);
        if (value == keys.end()) continue;
        const auto program = ResolveProgram(ExecProgram(value->second));
        if (program && *program == target) return DesktopEntry{id, file.string(), LocalisedName(keys)};
      }
    }
  }
  return std::nullopt;
}

}  // namespace pexon::desktop
