#pragma once
// Pages of retained documents, rendered on demand by the document renderer: an outside process
// that subscribes on a command connection and answers one JSON line per page request. One
// renderer is served at a time; requests made while none is connected wait for one.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace pexon::platform {
class Clock;
}

namespace pexon::documents {

// A caller's cancel check ended a page request.
class PageRequestCancelled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A held page image. Copies share the hold; when the last copy of `handle` goes, the renderer is
// told to release the page.
struct Page {
  std::wstring path;              // absolute path of the page image; empty for an empty page
  std::shared_ptr<void> handle;   // empty for pages that need no release
  std::function<bool()> wanted;   // page changes only: still the newest change for its key
  std::function<void(const std::function<void()>&)> commit;  // page changes only: runs the action
                                                               // while still the newest, else throws
};

// Serves the renderer connected on `socket` until it hangs up, breaks the protocol or
// `keepGoing` turns false. Throws when another renderer is connected and when the renderer breaks
// the protocol (after disconnecting it). Never closes the socket.
void Serve(int socket, const std::function<bool()>& keepGoing);

// The page image of a document: for a retained document a page rendered by the renderer (waiting
// up to 125 s for a renderer and its reply), otherwise the page file name in the document's folder.
// `cancel`, when set, is asked every 25 ms and gives up the request when it returns false.
Page Acquire(const std::string& hash, int page, bool foreground, const std::function<bool()>& cancel);

// Acquires the page of a page change about to be saved; a newer change under the same key
// supersedes this one. An empty Page for a document that is not retained.
Page PrepareChange(const std::string& hash, int page, const std::string& key);

namespace detail {
// Measures the request deadlines on `clock` instead of the process clock (null: process clock).
void UseClockForTesting(pexon::platform::Clock* clock);
}  // namespace detail

}  // namespace pexon::documents
