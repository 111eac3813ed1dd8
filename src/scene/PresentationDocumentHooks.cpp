/*
 * Hands the presentation store a document page service whose two callbacks forward to IsRetained
 * and PrepareChange.
 */
#include "scene/PresentationDocumentHooks.h"

#include <memory>

#include "presentation/DocumentPageService.h"
#include "scene/DocumentPages.h"
#include "scene/DocumentResources.h"

namespace pexon::documents {

void InstallPresentationHooks() {
  presentation::DocumentPageService service;
  service.isRetained = [](const std::string& hash) { return IsRetained(hash); };
  service.prepareChange = [](const std::string& hash, int page, const std::string& key) {
    Page prepared = PrepareChange(hash, page, key);
    presentation::PreparedPage result;
    result.stillCurrent = prepared.wanted;
    result.commit = prepared.commit;
    // wanted and commit are read before prepared is moved into the shared holder. The holder keeps
    // the whole prepared page alive while any copy of the result's hold exists.
    result.hold = std::make_shared<Page>(std::move(prepared));
    return result;
  };
  presentation::SetDocumentPageService(std::move(service));
}

}  // namespace pexon::documents
