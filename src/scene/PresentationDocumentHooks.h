#pragma once
// Gives the presentation store its way to document pages: which documents are retained and the
// page of a page change about to be saved.

namespace pexon::documents {

// Installs the document functions into the presentation store; start-up calls it once, before
// the command server starts.
void InstallPresentationHooks();

}  // namespace pexon::documents
