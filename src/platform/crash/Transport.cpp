/*
 * Delivers outbox envelopes from one worker thread. `Enqueue` adds file paths to `queue_` and
 * wakes `Run`, which claims each file from the outbox, posts it with curl, then removes it or
 * releases it back. `mutex_` guards the queue and the `busy_` and `stopping_` flags. `busy_`
 * covers the file in flight, so `Flush` waits for it as well as the queue, and `Stop` sets
 * `abort_`, which the curl progress callback polls to cut a running request short.
 */
#include "platform/crash/Transport.h"

#include <curl/curl.h>

#include "platform/crash/Outbox.h"
#include "platform/SignalStack.h"

namespace pexon::crash {
namespace {

// While this pause lasts, dequeued files are not attempted at all. They stay in the outbox and
// come back as pending at the next `Init`.
constexpr auto kPauseAfterFailure = std::chrono::seconds(60);

// `curl_global_init` must run once, before any easy handle exists, and is not thread-safe on its
// own, hence `call_once`.
void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Returning the full chunk size tells curl the response body was consumed; the body itself is
// ignored.
size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

// A nonzero return makes curl abort the transfer with an error, which `Post` reports as `Failed`,
// so the file is released back to the outbox.
int AbortWhenStopping(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

}  // namespace

// Resets the flags so a `Start` after `Stop` works again. While a thread already runs it starts no
// second one.
void Transport::Start(const Dsn& dsn) {
  GlobalInitOnce();
  url_ = dsn.EnvelopeUrl();
  auth_ = "X-Sentry-Auth: " + dsn.AuthHeader();
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  stopping_ = false;
  abort_.store(false);
  pausedUntil_ = {};
  thread_ = std::thread([this] {
    pexon::platform::EnsureSignalStack();
    Run();
  });
}

void Transport::Enqueue(std::filesystem::path envelope) {
  {
    std::lock_guard lock(mutex_);
    // Without a thread, or while stopping, the path is dropped; its file stays in the outbox.
    if (!thread_.joinable() || stopping_) return;
    queue_.push_back(std::move(envelope));
  }
  wake_.notify_one();
}

bool Transport::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Returns false when the timeout passes first. During a failure pause the queue drains quickly
  // because nothing is posted.
  return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && !busy_; });
}

// Sets `abort_` before joining, so a request in flight ends at its next progress callback instead
// of running to its 15 s timeout. A second call finds no thread to join. Paths cleared from the
// queue keep their files in the outbox.
void Transport::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    abort_.store(true);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  queue_.clear();
}

// Checks `stopping_` before taking an item, so items still queued at stop are not attempted.
void Transport::Run() {
  for (;;) {
    std::filesystem::path file;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      file = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    if (std::chrono::steady_clock::now() >= pausedUntil_) {
      if (auto claimed = Outbox::Claim(file)) {
        // A claimed file with no bytes counts as refused and is removed without a request. A file
        // that cannot be claimed is skipped.
        const Result result = claimed->bytes.empty() ? Result::Refused : Post(claimed->bytes);
        if (result == Result::Failed) {
          Outbox::Release(*claimed);
          pausedUntil_ = std::chrono::steady_clock::now() + kPauseAfterFailure;
        } else {
          Outbox::Remove(file, *claimed);
        }
      }
    }
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
    // Notified only after `busy_` is cleared, so a `Flush` waiting on `idle_` sees the finished
    // state.
    idle_.notify_all();
  }
}

// Uses a new easy handle for each request and allows only http and https. The empty "Expect:"
// header stops curl from waiting for a 100-continue reply. `NOSIGNAL` keeps timeouts from using
// signals in this threaded program. `NOPROGRESS` 0 is needed for the abort callback to be called
// at all.
Transport::Result Transport::Post(const std::string& body) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Result::Failed;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
  headers = curl_slist_append(headers, auth_.c_str());
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 15000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DiscardBody);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &AbortWhenStopping);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &abort_);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  // Transport errors, 408, 429 and 5xx count as `Failed` and are kept for a retry. 2xx counts as
  // `Delivered`. Every other status, such as 400, 413 or a 3xx, counts as `Refused` and is removed
  // like a delivery.
  if (code != CURLE_OK) return Result::Failed;
  if (status >= 200 && status < 300) return Result::Delivered;
  if (status == 408 || status == 429 || status >= 500) return Result::Failed;
  return Result::Refused;
}

}  // namespace pexon::crash
