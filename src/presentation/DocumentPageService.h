#pragma once
// The presentation store's way to the document page service: which documents have their pages
// rendered on demand (retained), and the page of a page change about to be saved. The document
// subsystem installs its functions here at start-up; until then no document counts as retained,
// so every edit is saved without waiting for a page.
#include <functional>
#include <memory>
#include <string>

namespace pexon::presentation {

// The page prepared for one page change. Empty (no check, no guard) for a document that is not
// retained.
struct PreparedPage {
  // True while the request that produced the page is the newest for its change key.
  std::function<bool()> stillCurrent;
  // Runs the action while the request is still the newest for its key, holding the page service's
  // lock of change requests; throws std::runtime_error otherwise.
  std::function<void(const std::function<void()>&)> commit;
  // Keeps the rendered page until the edit is over.
  std::shared_ptr<void> hold;
};

struct DocumentPageService {
  // True when the document's pages are rendered on demand. May throw for unreadable metadata.
  std::function<bool(const std::string& resourceHash)> isRetained;
  // Records a page change under `changeKey` (superseding older ones of that key) and waits for
  // its page. Throws std::runtime_error when the page cannot be had.
  std::function<PreparedPage(const std::string& resourceHash, int page, const std::string& changeKey)> prepareChange;
};

// Installs (or, with empty functions, removes) the service. Safe from any thread.
void SetDocumentPageService(DocumentPageService service);

// False when no service is installed.
bool IsRetainedDocument(const std::string& resourceHash);
// An empty page when no service is installed.
PreparedPage PrepareDocumentChange(const std::string& resourceHash, int page, const std::string& changeKey);

}  // namespace pexon::presentation
