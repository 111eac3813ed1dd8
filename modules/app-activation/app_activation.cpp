// pexon_app_activation: the running applications, and bringing one of them to the front.
#include <napi.h>

#include "linux_layer/RunningApplications.h"

namespace {

namespace aa = pexon::app_activation;

// Each entry becomes {pid, name}, with non-positive pids dropped. `next` counts only the kept
// entries, so the array has no holes.
Napi::Value RunningApplications(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Array list = Napi::Array::New(env);
  uint32_t next = 0;
  for (const auto& application : aa::RunningApplications()) {
    if (application.pid <= 0) continue;
    Napi::Object entry = Napi::Object::New(env);
    entry.Set("pid", Napi::Number::New(env, application.pid));
    entry.Set("name", application.localizedName);
    list.Set(next++, entry);
  }
  return list;
}

Napi::Value Activate(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 1 || !info[0].IsNumber()) throw Napi::TypeError::New(env, "activate(pid)");
  const pid_t pid = info[0].As<Napi::Number>().Int32Value();
  // Takes a fresh list on every call, so no state is kept between calls. A pid that no longer owns
  // a window in that list gives false.
  for (const auto& application : aa::RunningApplications()) {
    if (application.pid == pid) return Napi::Boolean::New(env, aa::Activate(application));
  }
  return Napi::Boolean::New(env, false);
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("runningApplications", Napi::Function::New(env, RunningApplications, "runningApplications"));
  exports.Set("activate", Napi::Function::New(env, Activate, "activate"));
  return exports;
}

}  // namespace

NODE_API_MODULE(pexon_app_activation, Init)
