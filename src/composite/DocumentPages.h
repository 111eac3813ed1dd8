#pragma once
// The compositor's way to the document subsystem: whether a document's pages are rendered on
// demand (no page files) and a rendered page file for one page. The document subsystem installs
// its functions here when it starts; until then no document counts as retained and no page can be
// fetched, so a retained document's page is not shown.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pexon::composite {

// A rendered page image, kept on disk while `hold` lives.
struct DocumentPage {
  std::wstring path;
  std::shared_ptr<void> hold;
};

struct DocumentPageHooks {
  // True when the resource is a retained document.
  std::function<bool(const std::string& resourceHash)> isRetained;
  // The rendered page (page number 1 or more); none when the request was cancelled (the
  // keep-going test turned false or the request was superseded). Other failures throw.
  std::function<std::optional<DocumentPage>(const std::string& resourceHash, int32_t page, bool foreground,
                                            const std::function<bool()>& keepGoing)>
      acquire;
};

// Installs (or, with empty functions, removes) the document hooks. Safe from any thread.
void SetDocumentPageHooks(DocumentPageHooks hooks);
DocumentPageHooks GetDocumentPageHooks();

// False when no hook is installed.
bool DocumentIsRetained(const std::string& resourceHash);

}  // namespace pexon::composite
