#pragma once
// Events from any thread to a JavaScript callback, through an unreferenced thread-safe function
// (it never keeps the shell's event loop alive). `Event` builds its JavaScript object with
// `Napi::Object ToObject(Napi::Env) const`. Once Node finalizes the function (the environment is
// going away) sends are refused, never handed to a function that no longer exists.
#include <napi.h>

#include <memory>
#include <mutex>

namespace pexon::shell {

template <typename Event>
class EventChannel {
 public:
  // A channel to `callback`; throws the pending Node-API error when it cannot be made.
  static std::shared_ptr<EventChannel> Create(Napi::Env env, Napi::Function callback, const char* resourceName) {
    auto channel = std::shared_ptr<EventChannel>(new EventChannel());
    auto* box = new std::shared_ptr<EventChannel>(channel);
    napi_threadsafe_function function = nullptr;
    const napi_status created =
        napi_create_threadsafe_function(env, callback, nullptr, Napi::String::New(env, resourceName), 0, 1, box,
                                        &Finalize, nullptr, &Deliver, &function);
    if (created != napi_ok) {
      delete box;
      throw Napi::Error::New(env);
    }
    channel->function_ = function;
    if (napi_unref_threadsafe_function(env, function) != napi_ok) {
      channel->Release();
      throw Napi::Error::New(env);
    }
    return channel;
  }

  // Queues the event; false (and the event freed) when it cannot be queued.
  bool Send(std::unique_ptr<Event> event, napi_threadsafe_function_call_mode mode = napi_tsfn_nonblocking) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (function_ == nullptr || released_) return false;
    if (napi_call_threadsafe_function(function_, event.get(), mode) != napi_ok) return false;
    event.release();  // delivery frees it
    return true;
  }

  // Gives the function back; later sends are refused.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (function_ != nullptr && !released_) napi_release_threadsafe_function(function_, napi_tsfn_release);
    released_ = true;
  }

 private:
  EventChannel() = default;

  static void Deliver(napi_env env, napi_value callback, void* /*context*/, void* data) {
    std::unique_ptr<Event> event(static_cast<Event*>(data));
    if (env == nullptr || callback == nullptr) return;  // the environment is going away
    Napi::Env e(env);
    try {
      Napi::HandleScope scope(e);
      Napi::Object object = event->ToObject(e);
      Napi::Function(e, callback).Call(e.Undefined(), {object});
    } catch (const Napi::Error& error) {
      // The callback threw: report it as uncaught, as any other event-loop callback would.
      napi_fatal_exception(env, error.Value());
    }
  }

  static void Finalize(napi_env, void* data, void*) {
    std::unique_ptr<std::shared_ptr<EventChannel>> box(static_cast<std::shared_ptr<EventChannel>*>(data));
    std::lock_guard<std::mutex> lock((*box)->mutex_);
    (*box)->function_ = nullptr;
  }

  std::mutex mutex_;
  napi_threadsafe_function function_ = nullptr;
  bool released_ = false;
};

}  // namespace pexon::shell
