#pragma once
// Whole-file replacement shared by the presentation store's writers (manifests, tags): the text
// goes to a temporary file beside the target, is synced and renamed over the target, so a reader
// sees either the old or the new file and a failed write leaves the old one in place.
#include <filesystem>
#include <string>

namespace pexon::presentation {

enum class AtomicWriteResult { Ok, OpenFailed, WriteFailed, RenameFailed };

// Writes `text` to `temp` (created or truncated), syncs it and renames it over `target`. The
// temporary file is removed on every failure; `error` then holds the reason.
AtomicWriteResult ReplaceFileAtomically(const std::filesystem::path& target, const std::filesystem::path& temp,
                                        const std::string& text, std::string& error);

}  // namespace pexon::presentation
