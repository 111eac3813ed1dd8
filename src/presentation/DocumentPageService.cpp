/*
 * Holds one process-wide DocumentPageService behind a mutex. Readers copy it under the lock and
 * call its functions after releasing it, so a slow or reentrant service call never blocks
 * installation, and a service replaced during a call leaves the caller's copy working.
 */
#include "presentation/DocumentPageService.h"

#include <mutex>

namespace pexon::presentation {

namespace {

std::mutex& ServiceMutex() {
  static std::mutex mutex;
  return mutex;
}

DocumentPageService& Service() {
  static DocumentPageService service;
  return service;
}

DocumentPageService CurrentService() {
  std::lock_guard lock(ServiceMutex());
  return Service();
}

}  // namespace

void SetDocumentPageService(DocumentPageService service) {
  std::lock_guard lock(ServiceMutex());
  Service() = std::move(service);
}

bool IsRetainedDocument(const std::string& resourceHash) {
  const DocumentPageService service = CurrentService();
  return service.isRetained && service.isRetained(resourceHash);
}

PreparedPage PrepareDocumentChange(const std::string& resourceHash, int page, const std::string& changeKey) {
  const DocumentPageService service = CurrentService();
  // With no prepareChange installed, the caller gets a PreparedPage whose functions and hold are
  // all empty.
  if (!service.prepareChange) return PreparedPage{};
  return service.prepareChange(resourceHash, page, changeKey);
}

}  // namespace pexon::presentation
