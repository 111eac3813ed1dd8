#pragma once
// Durable file primitives: folder creation whose new entries are synced into their parents, file
// and folder syncs, and an atomic replace (sync the source, rename it over the target, sync the
// target's folder). Failures are logged once on the "general" logger and reported by the result.
#include <filesystem>
#include <string>

namespace pexon::telemetry::durable {

// True when the folder exists and every folder created for it is durably entered in its parent.
bool EnsureDirectory(const std::filesystem::path& folder);

// True when the file's data reached the disk.
bool SyncFile(const std::filesystem::path& file);

// True when the folder's entries reached the disk.
bool SyncDirectory(const std::filesystem::path& folder);

// Syncs `source`, renames it over `target` and syncs the target's folder.
bool Replace(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace pexon::telemetry::durable

namespace pexon::benchmark {

// The path's text as UTF-8; on this platform the native text unchanged.
std::string Utf8String(const std::filesystem::path& path);

}  // namespace pexon::benchmark
