#pragma once
// Removing a test's performance-journal folder once the journal's writer has written everything
// queued before: a late write into the folder would otherwise race the removal.
#include <filesystem>
#include <system_error>

#include "telemetry/PerformanceJournal.h"

namespace pexon::test {

inline void RemoveJournalFolder(const std::filesystem::path& dir) {
  // Peek runs on the writer after every job queued before it.
  (void)pexon::telemetry::PerformanceJournal::Instance().Peek();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace pexon::test
