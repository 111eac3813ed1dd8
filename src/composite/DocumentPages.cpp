/*
 * Keeps one process-wide set of document hooks behind a mutex. Readers get a copy, so a hook runs
 * without the lock held even if another thread replaces the set meanwhile.
 */
#include "composite/DocumentPages.h"

#include <mutex>

namespace pexon::composite {

namespace {

std::mutex& HooksMutex() {
  static std::mutex mutex;
  return mutex;
}

DocumentPageHooks& Hooks() {
  static DocumentPageHooks hooks;
  return hooks;
}

}  // namespace

void SetDocumentPageHooks(DocumentPageHooks hooks) {
  std::lock_guard lock(HooksMutex());
  Hooks() = std::move(hooks);
}

DocumentPageHooks GetDocumentPageHooks() {
  std::lock_guard lock(HooksMutex());
  return Hooks();
}

bool DocumentIsRetained(const std::string& resourceHash) {
  const DocumentPageHooks hooks = GetDocumentPageHooks();
  return hooks.isRetained && hooks.isRetained(resourceHash);
}

}  // namespace pexon::composite
