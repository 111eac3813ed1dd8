#pragma once
#include <filesystem>

namespace pexon {

// The user's storage folder: PEXON_STORAGE_ROOT (absolute) when set and not empty, else
// ~/Library/Application Support/Pexon/PexonCam. Empty when there is no home folder. Not created.
// Throws std::invalid_argument for a relative PEXON_STORAGE_ROOT.
std::filesystem::path getPexonLocalStoragePath();

// The storage folder followed by "Resources"; empty when the storage folder is empty.
std::filesystem::path getPexonResourcesPath();

// ~/Library/Logs/Pexon, created on every call (failures ignored); empty without a home folder.
std::filesystem::path getPexonLogsPath();

// The running executable's canonical path (uncanonical when that fails, empty when unknown).
std::filesystem::path getExecutablePath();

// The folder of the running executable; files shipped beside it are found through it.
std::filesystem::path getExecutableDir();

namespace platform {
// The home folder: HOME when set (even empty), else the user database entry; empty with neither.
std::filesystem::path HomeFolder();
}  // namespace platform

}  // namespace pexon
