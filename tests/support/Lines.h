#pragma once
// Looking for lines in a list of lines (a captured log, an engine's output split at newlines).
// Each meaning has its own name: a whole line equal to the text, or a line holding the text.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace pexon::test {

// A line equal to `line`.
inline bool HasExactLine(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A line holding `text` somewhere.
inline bool HasLineContaining(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

inline int CountExactLines(const std::vector<std::string>& lines, std::string_view line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

inline int CountLinesContaining(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

inline int CountLinesStartingWith(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& l) { return l.starts_with(prefix); }));
}

}  // namespace pexon::test
