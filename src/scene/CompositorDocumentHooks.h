#pragma once
// Gives the compositor's picture preparation its way to document pages: which documents are
// retained (pages rendered on demand) and the page image of one page.

namespace pexon::documents {

// Installs the document functions into the compositor; start-up calls it once the compositor
// exists. A page request given up by its keep-going test reaches the compositor as no page.
void InstallCompositorHooks();

}  // namespace pexon::documents
