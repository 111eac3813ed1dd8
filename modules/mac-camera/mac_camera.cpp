// pexon_mac_camera: whether the system sees a camera of a given unique id (the virtual camera
// included), and which application a process belongs to.
#include <napi.h>

#include <string>

#include "linux_layer/CaptureDevices.h"
#include "linux_layer/Workspace.h"

namespace {

namespace mc = pexon::mac_camera;

constexpr std::size_t kPathCapacity = 4096;

// Execute runs on a worker thread and touches only uniqueId_ and found_. OnOK and OnError run back
// on the JavaScript thread and settle the promise.
class DeviceLookup final : public Napi::AsyncWorker {
 public:
  DeviceLookup(Napi::Env env, std::string uniqueId)
      : Napi::AsyncWorker(env), uniqueId_(std::move(uniqueId)), deferred_(Napi::Promise::Deferred::New(env)) {}

  Napi::Promise Promise() const { return deferred_.Promise(); }

 protected:
  void Execute() override { found_ = mc::DeviceWithUniqueIdExists(uniqueId_); }
  void OnOK() override { deferred_.Resolve(Napi::Boolean::New(Env(), found_)); }
  void OnError(const Napi::Error& error) override { deferred_.Reject(error.Value()); }

 private:
  std::string uniqueId_;
  Napi::Promise::Deferred deferred_;
  bool found_ = false;
};

Napi::Value CameraDeviceVisible(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 1 || !info[0].IsString()) throw Napi::TypeError::New(env, "cameraDeviceVisible(uniqueId)");
  // By default, Napi::AsyncWorker deletes itself once OnOK or OnError has run, so this allocation
  // belongs to the worker from here on.
  auto* lookup = new DeviceLookup(env, info[0].As<Napi::String>());
  Napi::Promise promise = lookup->Promise();
  lookup->Queue();
  return promise;
}

// The name without a trailing "app" extension (any case): "Caller.app" is shown as "Caller".
std::string WithoutAppExtension(std::string name) {
  // The length must be above four, so a name that is exactly ".app" stays as it is. Only the last
  // four characters are lowercased for the check, so "Caller.APP" becomes "Caller".
  if (name.size() > 4) {
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (tail == ".app") name.resize(name.size() - 4);
  }
  return name;
}

Napi::Value AppForPid(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 1 || !info[0].IsNumber()) throw Napi::TypeError::New(env, "appForPid(pid)");
  const pid_t pid = info[0].As<Napi::Number>().Int32Value();

  std::optional<mc::Bundle> bundle;
  // 1. The outermost application bundle around the executable.
  if (const auto executable = mc::ProcessExecutablePath(pid, kPathCapacity)) {
    // find takes the first ".app/", which is the outermost bundle. For
    // "/Applications/A.app/Contents/B.app/Contents/MacOS/b", substr(0, at + 4) gives
    // "/Applications/A.app": ".app" is kept and the slash is dropped.
    if (const auto at = executable->find(".app/"); at != std::string::npos) {
      bundle = mc::BundleAt(executable->substr(0, at + 4));
      // A bundle without an identifier is discarded, so the desktop-entry lookup below still gets
      // its turn.
      if (bundle && bundle->identifier.empty()) bundle.reset();
    }
  }
  // 2. The application the desktop knows for the process.
  if (!bundle) bundle = mc::RunningApplicationBundle(pid);

  Napi::Object record = Napi::Object::New(env);
  // All three fields are always set, and they are empty strings when nothing was found.
  record.Set("bundleId", bundle ? bundle->identifier : "");
  record.Set("path", bundle ? bundle->path : "");
  // The name stays empty when the found application has an empty path. Desktop-entry names also go
  // through WithoutAppExtension.
  record.Set("name", bundle && !bundle->path.empty() ? WithoutAppExtension(bundle->displayName) : "");
  return record;
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("cameraDeviceVisible", Napi::Function::New(env, CameraDeviceVisible, "cameraDeviceVisible"));
  exports.Set("appForPid", Napi::Function::New(env, AppForPid, "appForPid"));
  return exports;
}

}  // namespace

NODE_API_MODULE(pexon_mac_camera, Init)
