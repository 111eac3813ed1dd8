#pragma once
// The applications the desktop knows: XDG desktop entries in the "applications" folders of
// $XDG_DATA_HOME and $XDG_DATA_DIRS. An entry belongs to an executable when the program of its
// TryExec or Exec key resolves to that executable.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pexon::desktop {

struct DesktopEntry {
  std::string id;    // the desktop-file id: the path below "applications", "/" turned into "-"
  std::string path;  // the entry's file
  std::string name;  // Name, localised for the current locale
};

// The "applications" folders in search order (earlier folders shadow later ones).
std::vector<std::filesystem::path> ApplicationFolders();

// The first application entry of the given folders whose TryExec or Exec program resolves to
// `executable` (compared after resolving links); nullopt when none does.
std::optional<DesktopEntry> FindEntryForExecutable(const std::filesystem::path& executable,
                                                   const std::vector<std::filesystem::path>& folders =
                                                       ApplicationFolders());

// The program of an Exec value: its first word, with the quoting desktop entries allow.
std::string ExecProgram(const std::string& exec);

// Locale names to try for a localised key, most specific first ("de_CH", "de"), from LC_ALL,
// LC_MESSAGES and LANG.
std::vector<std::string> LocaleCandidates();

}  // namespace pexon::desktop
