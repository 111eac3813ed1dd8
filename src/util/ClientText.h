#pragma once
// Text that came from outside (a client's request, a path it names) made fit for a log line or a
// reply.
#include <cstddef>
#include <string>
#include <string_view>

namespace pexon::util {

// Control characters written as \xNN and "\" as "\\"; at most `maxBytes` bytes of the original
// kept (a cut text ends in "...").
std::string SanitizedText(std::string_view text, std::size_t maxBytes);

}  // namespace pexon::util
