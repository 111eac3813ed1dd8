#pragma once
// Resource folders of documents: one folder per resource inside the resources folder, named by
// the resource's identifier (64 lower-case hexadecimal digits). Only read here.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace pexon::documents {

// True when the document's pages come from the document renderer: its metadata.json has the key
// "retained_pdf" (any value). False for any identifier that is not 64 characters long, without
// reading anything; otherwise the errors of the folder and metadata checks propagate.
bool IsRetained(const std::string& identifier);

// The video file of clip `clip` (from 1) on page `page` of the document, as listed under
// "page_clips" in its metadata. Throws std::runtime_error when the page has no such clip, the
// listed file name is not a clip file name, or the file is missing.
std::wstring ClipPath(const std::string& identifier, int page, int clip);

namespace detail {

// The canonical resource folder of the identifier. Throws "Invalid document resource identifier"
// unless it is 64 lower-case hexadecimal digits, and "Document folder escapes the resource store"
// when the folder resolves outside the resources folder.
std::filesystem::path Folder(const std::string& identifier);

// The parsed metadata.json of the document; none when no file exists there. Throws when the file
// resolves outside the folder, exists but cannot be opened, or does not parse.
std::optional<nlohmann::json> Metadata(const std::string& identifier);

// Exactly 64 characters, each 0-9 or a-f.
bool IsDocumentIdentifier(const std::string& identifier);

// A clip file name: "clip-", 64 lower-case hexadecimal digits, "." and mp4, webm, avi, mov or mkv.
bool IsClipFileName(const std::string& name);

}  // namespace detail
}  // namespace pexon::documents
