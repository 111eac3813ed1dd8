/*
 * Connects the compositor's document page hooks to the documents module, turning a cancelled page
 * request into an empty result instead of an exception.
 */
#include "scene/CompositorDocumentHooks.h"

#include "composite/DocumentPages.h"
#include "scene/DocumentPages.h"
#include "scene/DocumentResources.h"

namespace pexon::documents {

void InstallCompositorHooks() {
  composite::DocumentPageHooks hooks;
  hooks.isRetained = [](const std::string& hash) { return IsRetained(hash); };
  hooks.acquire = [](const std::string& hash, int32_t page, bool foreground,
                     const std::function<bool()>& keepGoing) -> std::optional<composite::DocumentPage> {
    try {
      Page acquired = Acquire(hash, page, foreground, keepGoing);
      return composite::DocumentPage{std::move(acquired.path), std::move(acquired.handle)};
    } catch (const PageRequestCancelled&) {
      return std::nullopt;
    }
  };
  composite::SetDocumentPageHooks(std::move(hooks));
}

}  // namespace pexon::documents
