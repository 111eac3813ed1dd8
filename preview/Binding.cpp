// The Node-API face of the preview module: "open" attaches to a running engine and delivers its
// frames to a JavaScript callback, "release" gives a frame back, "close" ends the session and
// "stats" reports counters. One session per JavaScript environment.
#include <napi.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "BenchmarkWriter.h"
#include "EnginePreviewSource.h"
#include "telemetry/UniqueId.h"

namespace {

using pexon_preview::EnginePreviewSource;
using pexon_preview::FrameReady;

// The largest integer a JavaScript number holds exactly (2^53 − 1), so a release argument at or
// below it converts to uint64_t without loss.
constexpr double kMaxSafeInteger = 9007199254740991.0;

// The one live session: its number is returned by open() and stamped on every queued frame, so
// frames and releases from a closed or earlier session can be told apart from current ones.
struct OpenSession {
  uint64_t number = 0;
  std::unique_ptr<EnginePreviewSource> source;
  std::chrono::steady_clock::time_point started;
  std::string benchmarkSessionId;
};

// Per-environment state shared through shared_ptr by the instance data, the cleanup hook and each
// thread-safe function's box, so it lives until the last of them lets go; tsfn is also read from
// the source thread inside the frame callback.
struct Addon {
  std::optional<OpenSession> session;
  uint64_t lastSession = 0;
  std::mutex mutex;  // guards tsfn
  napi_threadsafe_function tsfn = nullptr;
};

// Context and finalize data of one thread-safe function: it keeps the Addon alive and records
// which function it belongs to, so FinalizeTsfn clears addon.tsfn only while that still names this
// function.
struct TsfnBox {
  std::shared_ptr<Addon> addon;
  napi_threadsafe_function tsfn = nullptr;
};

// Allocated on the source thread for each frame offered to JavaScript; CallJs takes ownership and
// frees it.
struct QueuedFrame {
  uint64_t session = 0;
  FrameReady frame;
};

using AddonRef = std::shared_ptr<Addon>;

// info.Data() is the AddonRef* that Init registered with every exported function.
Addon& AddonOf(const Napi::CallbackInfo& info) { return **static_cast<AddonRef*>(info.Data()); }

// The handle is taken out under the lock, so the source callback sees null and refuses further
// frames; the abort happens after the lock is let go, because FinalizeTsfn takes the same mutex.
void ReleaseTsfn(Addon& addon) {
  napi_threadsafe_function tsfn = nullptr;
  {
    std::lock_guard<std::mutex> lock(addon.mutex);
    tsfn = addon.tsfn;
    addon.tsfn = nullptr;
  }
  if (tsfn != nullptr) napi_release_threadsafe_function(tsfn, napi_tsfn_abort);
}

// Nothing happens without a session; Stop joins the source thread first, so the stats read for the
// summary record are final and no frame callback runs while it is written.
void StopSource(Addon& addon) {
  if (!addon.session) return;
  OpenSession& session = *addon.session;
  session.source->Stop();
  auto& writer = pexon::benchmark::Writer::Preview();
  if (writer.Enabled()) {
    const pexon_preview::SourceStats s = session.source->Stats();
    nlohmann::json detail = {
        {"session_id", session.benchmarkSessionId},
        {"duration_ms",
         std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - session.started).count()},
        {"gpu", s.gpu},
        {"wakes_count", s.wakes},
        {"delivered_count", s.delivered},
        {"released_count", s.released},
        {"discarded_count", s.discarded},
        {"pool_exhausted_count", s.poolExhaustedDrops},
        {"sink_rejected_count", s.sinkRejected},
        {"copy_failed_count", s.copyFailures},
        {"acquire_timeout_count", s.acquireTimeouts},
        {"device_lost_count", s.deviceLost},
        {"copy_race_drop_count", 0u},
    };
    writer.Write("preview_transport", "summary", detail);
    writer.Flush();
  }
  // Destroys the EnginePreviewSource; its destructor calls Stop again, which returns at once
  // because the thread is already joined.
  addon.session.reset();
}

// Runs on the JavaScript thread once per queued frame; the unique_ptr frees the frame on every
// return path.
void CallJs(napi_env env, napi_value callback, void* context, void* data) {
  std::unique_ptr<QueuedFrame> queued(static_cast<QueuedFrame*>(data));
  // A null environment means the function is being torn down (close() or the environment's end)
  // and Node is emptying its queue: by then the finalizer has run and the context is freed, so
  // only the queued frame itself may be touched. Its session is stopped or stopping, and the
  // stopped source takes its buffers back whole.
  if (env == nullptr || callback == nullptr) return;
  Addon& addon = *static_cast<TsfnBox*>(context)->addon;
  // Frames queued for a session that was closed or replaced are dropped without calling
  // JavaScript.
  if (!queued || !addon.session || addon.session->number != queued->session) return;
  const uint64_t seq = queued->frame.frame_seq;
  Napi::Env e(env);
  try {
    Napi::HandleScope scope(e);
    Napi::Object frame = Napi::Object::New(e);
    frame.Set("session", Napi::Number::New(e, double(queued->session)));
    Napi::Object handle = Napi::Object::New(e);
    // The surface pointer's value goes into the Buffer as 8 raw bytes in host byte order.
    const uint64_t pointer = reinterpret_cast<uintptr_t>(queued->frame.surface);
    handle.Set("ioSurface", Napi::Buffer<uint8_t>::Copy(e, reinterpret_cast<const uint8_t*>(&pointer), 8));
    frame.Set("handle", handle);
    // The pool generation that CopyTargetPool::Lend stamped on the frame.
    frame.Set("generation", Napi::Number::New(e, double(queued->frame.generation)));
    frame.Set("width", Napi::Number::New(e, queued->frame.width));
    frame.Set("height", Napi::Number::New(e, queued->frame.height));
    frame.Set("frameSeq", Napi::Number::New(e, double(seq)));
    frame.Set("publishedAtUs", Napi::Number::New(e, queued->frame.published_at_us));
    Napi::Function(e, callback).Call(e.Undefined(), {frame});
  } catch (const Napi::Error& error) {
    // The exception is taken off the environment by now: give the frame back and report it
    // as uncaught, so that later frames still arrive.
    if (addon.session && addon.session->number == queued->session) addon.session->source->Discard(seq);
    napi_fatal_exception(env, error.Value());
  }
}

// Runs once for each thread-safe function after it is released; a newer open() may already have
// installed another function, which must not be cleared.
void FinalizeTsfn(napi_env, void* finalizeData, void*) {
  auto* box = static_cast<TsfnBox*>(finalizeData);
  {
    std::lock_guard<std::mutex> lock(box->addon->mutex);
    if (box->addon->tsfn == box->tsfn) box->addon->tsfn = nullptr;
  }
  delete box;
}

Napi::Value Open(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  AddonRef& ref = *static_cast<AddonRef*>(info.Data());
  Addon& addon = *ref;
  if (addon.session) throw Napi::Error::New(env, "already open; close() first");
  if (info.Length() != 2 || !(info[0].IsObject() || info[0].IsFunction()) || !info[1].IsFunction()) {
    throw Napi::TypeError::New(env, "open(options, onFrame) expects an object and a function");
  }
  const Napi::Value pidValue = info[0].As<Napi::Object>().Get("enginePid");
  const double pid = pidValue.IsNumber() ? pidValue.As<Napi::Number>().DoubleValue() : 0;
  // NaN fails !(pid >= 1), 12.5 fails the floor test and 4294967296 fails the upper bound, so only
  // whole numbers in [1, 2^32 − 1] reach the uint32_t cast.
  if (!pidValue.IsNumber() || !(pid >= 1) || pid > 4294967295.0 || std::floor(pid) != pid) {
    throw Napi::TypeError::New(env, "options.enginePid must be a positive integer (the PREVIEW_ATTACH reply's pid)");
  }

  OpenSession session;
  // lastSession advances only once Start succeeds, so a failed open leaves the next attempt with
  // the same number.
  session.number = addon.lastSession + 1;
  session.started = std::chrono::steady_clock::now();
  session.benchmarkSessionId = pexon::benchmark::UniqueId();
  pexon_preview::SourceOptions options;
  options.engine_pid = uint32_t(pid);
  options.pool_size = 4;
  options.session_id = session.benchmarkSessionId;

  auto* box = new TsfnBox{ref, nullptr};
  napi_value name;
  napi_create_string_utf8(env, "pexon-preview-frame", NAPI_AUTO_LENGTH, &name);
  napi_threadsafe_function tsfn = nullptr;
  // The maximum queue size is 2 with one initial thread; with non-blocking calls, a frame offered
  // while two are still pending makes napi_call_threadsafe_function fail, and the source counts it
  // as sink-rejected.
  if (napi_create_threadsafe_function(env, info[1], nullptr, name, 2, 1, box, FinalizeTsfn, box, CallJs, &tsfn) !=
      napi_ok) {
    delete box;
    throw Napi::Error::New(env, "napi_create_threadsafe_function failed");
  }
  box->tsfn = tsfn;
  // Unreferenced so an open preview does not keep the Node event loop alive.
  napi_unref_threadsafe_function(env, tsfn);
  {
    std::lock_guard<std::mutex> lock(addon.mutex);
    addon.tsfn = tsfn;
  }

  session.source = std::make_unique<EnginePreviewSource>();
  // The callback holds a raw Addon pointer; it runs only on the source thread, which StopSource
  // joins before it resets the session.
  Addon* raw = &addon;
  const uint64_t number = session.number;
  std::string error;
  const bool started = session.source->Start(
      options,
      [raw, number](const FrameReady& frame) {
        // Holding the mutex across the check and the call keeps ReleaseTsfn from aborting the
        // function in between; false makes the pool take the target back.
        std::lock_guard<std::mutex> lock(raw->mutex);
        if (raw->tsfn == nullptr) return false;
        auto* queued = new QueuedFrame{number, frame};
        if (napi_call_threadsafe_function(raw->tsfn, queued, napi_tsfn_nonblocking) != napi_ok) {
          delete queued;
          return false;
        }
        return true;
      },
      &error);
  // Nothing from the failed attempt is kept: the function is aborted, the source is destroyed and
  // no session is stored.
  if (!started) {
    ReleaseTsfn(addon);
    session.source.reset();
    throw Napi::Error::New(env, "preview open failed: " + error);
  }
  addon.lastSession = number;
  addon.session = std::move(session);
  return Napi::Number::New(env, double(number));
}

// True only for a number that is a whole value in [low, 2^53 − 1].
bool WholeIn(const Napi::Value& value, double low) {
  if (!value.IsNumber()) return false;
  const double d = value.As<Napi::Number>().DoubleValue();
  return d >= low && d <= kMaxSafeInteger && std::floor(d) == d;
}

Napi::Value Release(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Addon& addon = AddonOf(info);
  if (info.Length() != 2 || !WholeIn(info[0], 1) || !WholeIn(info[1], 0)) {
    throw Napi::TypeError::New(env, "release(session, frameSeq) expects two non-negative integers");
  }
  const uint64_t session = uint64_t(info[0].As<Napi::Number>().DoubleValue());
  const uint64_t frameSeq = uint64_t(info[1].As<Napi::Number>().DoubleValue());
  // A frame of a closed or earlier session gives false instead of an exception, since JavaScript
  // may still hold such frames after close().
  if (!addon.session || addon.session->number != session) return Napi::Boolean::New(env, false);
  // The source refuses a sequence that was never lent or was already given back.
  if (!addon.session->source->Release(frameSeq)) {
    throw Napi::Error::New(env, "release: frame " + std::to_string(frameSeq) + " is not in flight");
  }
  return Napi::Boolean::New(env, true);
}

// Stops the source before aborting the function so no frame is queued afterwards; without a
// session only a leftover function, if any, is aborted.
Napi::Value Close(const Napi::CallbackInfo& info) {
  Addon& addon = AddonOf(info);
  StopSource(addon);
  ReleaseTsfn(addon);
  return info.Env().Undefined();
}

Napi::Value Stats(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Addon& addon = AddonOf(info);
  Napi::Object out = Napi::Object::New(env);
  if (!addon.session) {
    out.Set("open", false);
    return out;
  }
  const pexon_preview::SourceStats s = addon.session->source->Stats();
  auto number = [&](const char* key, double value) { out.Set(key, Napi::Number::New(env, value)); };
  out.Set("open", true);
  number("session", double(addon.session->number));
  number("wakes", double(s.wakes));
  number("seqlockFailures", double(s.seqlockFailures));
  number("hiddenWakes", double(s.hiddenWakes));
  number("duplicateWakes", double(s.duplicateWakes));
  number("trioRefreshes", double(s.trioRefreshes));
  number("trioOpenFailures", double(s.trioOpenFailures));
  number("poolExhaustedDrops", double(s.poolExhaustedDrops));
  number("acquireTimeouts", double(s.acquireTimeouts));
  number("copyFailures", double(s.copyFailures));
  number("deviceLost", double(s.deviceLost));
  number("sinkRejected", double(s.sinkRejected));
  number("delivered", double(s.delivered));
  number("released", double(s.released));
  number("discarded", double(s.discarded));
  number("inflight", double(s.inflight));
  // For example, 3 deliveries totalling 450 µs give an average of 150; with none, 0 is reported
  // instead of dividing by zero.
  number("copyUsAvg", s.delivered == 0 ? 0.0 : s.copyUsTotal / double(s.delivered));
  number("copyUsMax", s.copyUsMax);
  out.Set("gpu", s.gpu);
  out.Set("lastError", s.lastError);
  return out;
}

// Drops the instance data's own reference to the Addon.
void DeleteInstanceData(napi_env, void* data, void*) { delete static_cast<AddonRef*>(data); }

// At environment teardown, ends any session (writing its summary), closes the benchmark writer for
// good and drops the hook's reference.
void StopAtTeardown(void* arg) {
  auto* holder = static_cast<AddonRef*>(arg);
  StopSource(**holder);
  pexon::benchmark::Writer::Preview().Close();
  delete holder;
}

// When the module is loaded again in the same environment, the existing instance data is reused,
// so all exports share one Addon and one session, and the cleanup hook is added only once.
Napi::Object Init(Napi::Env env, Napi::Object exports) {
  void* existing = nullptr;
  napi_get_instance_data(env, &existing);
  if (existing == nullptr) {
    auto addon = std::make_shared<Addon>();
    auto* instance = new AddonRef(addon);
    napi_set_instance_data(env, instance, DeleteInstanceData, nullptr);
    napi_add_env_cleanup_hook(env, StopAtTeardown, new AddonRef(addon));
    existing = instance;
  }
  auto* ref = static_cast<AddonRef*>(existing);
  exports.Set("open", Napi::Function::New(env, Open, "open", ref));
  exports.Set("release", Napi::Function::New(env, Release, "release", ref));
  exports.Set("close", Napi::Function::New(env, Close, "close", ref));
  exports.Set("stats", Napi::Function::New(env, Stats, "stats", ref));
  return exports;
}

}  // namespace

NODE_API_MODULE(pexon_preview, Init)
