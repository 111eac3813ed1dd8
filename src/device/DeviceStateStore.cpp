/*
 * Each commit replaces one slice of the snapshot under mutex_ and then publishes it through
 * PublishLocked, which raises the revision and notifies changed_. Waiters compare that revision
 * with the one they last saw, and Shutdown ends every wait. The snapshot can also be rendered as
 * JSON with fixed member names, where absent optionals become null.
 */
#include "device/DeviceStateStore.h"

namespace pexon::device {

namespace {

// Keeps the default camera on a present device. If its unique id is still listed, it stays as it
// is. Otherwise the first camera with the same name is adopted with that camera's id; for example,
// default {id "a", name "Cam"} and list [{id "b", name "Cam"}] give {"b", "Cam"}. With no match
// the default is kept, not cleared.
void RebindDefaultCamera(std::optional<CameraIdentity>& defaultCamera,
                         const std::vector<CameraInfo>& cameras) {
  if (!defaultCamera) return;
  if (!defaultCamera->unique_id.empty()) {
    for (const auto& camera : cameras) {
      if (camera.unique_id == defaultCamera->unique_id) return;
    }
  }
  if (defaultCamera->name.empty()) return;
  for (const auto& camera : cameras) {
    if (camera.name == defaultCamera->name) {
      defaultCamera = CameraIdentity{camera.unique_id, camera.name};
      return;
    }
  }
}

nlohmann::json CameraIdentityJson(const std::optional<CameraIdentity>& identity) {
  if (!identity) return nullptr;
  return {{"name", identity->name}, {"unique_id", identity->unique_id}};
}

nlohmann::json MicrophoneIdentityJson(const std::optional<MicrophoneIdentity>& identity) {
  if (!identity) return nullptr;
  return {{"id", identity->id}, {"name", identity->name}};
}

}  // namespace

DeviceStateStore::DeviceStateStore(WaitClock& clock) : clock_(clock) {}

// The caller holds mutex_; the revision rises on every call, so a waiter wakes even for a commit
// that changed nothing.
std::uint64_t DeviceStateStore::PublishLocked() {
  ++snapshot_.revision;
  changed_.notify_all();
  return snapshot_.revision;
}

std::uint64_t DeviceStateStore::CommitCameras(CameraSlice slice) {
  std::lock_guard<std::mutex> lock(mutex_);
  // This must come before slice.cameras is moved into the snapshot, because it reads the new list.
  RebindDefaultCamera(snapshot_.default_camera, slice.cameras);
  snapshot_.cameras = std::move(slice.cameras);
  snapshot_.selected_camera = std::move(slice.selected);
  snapshot_.last_error = std::move(slice.error);
  return PublishLocked();
}

std::uint64_t DeviceStateStore::CommitMicrophones(MicrophoneSlice slice) {
  std::lock_guard<std::mutex> lock(mutex_);
  snapshot_.microphones = std::move(slice.microphones);
  snapshot_.selected_mic = std::move(slice.selected);
  snapshot_.default_mic = std::move(slice.default_mic);
  snapshot_.microphones_unavailable = std::move(slice.unavailable);
  return PublishLocked();
}

std::uint64_t DeviceStateStore::CommitDefaultCamera(std::optional<CameraIdentity> camera) {
  std::lock_guard<std::mutex> lock(mutex_);
  snapshot_.default_camera = std::move(camera);
  return PublishLocked();
}

std::uint64_t DeviceStateStore::CommitCameraState(nlohmann::json state) {
  std::lock_guard<std::mutex> lock(mutex_);
  snapshot_.camera_state = std::move(state);
  return PublishLocked();
}

DeviceSnapshot DeviceStateStore::GetSnapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return snapshot_;
}

bool DeviceStateStore::WaitForSnapshotNewerThan(std::uint64_t seen,
                                                std::chrono::milliseconds timeout,
                                                DeviceSnapshot& out) const {
  // The deadline is taken once, so the timeout bounds the whole wait rather than each wake-up.
  const auto deadline = clock_.Now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Shutdown is checked before the revision, so after Shutdown every wait returns false even
    // when a newer revision exists.
    if (shutdown_) return false;
    if (snapshot_.revision > seen) {
      out = snapshot_;
      return true;
    }
    if (!clock_.WaitUntil(changed_, lock, deadline)) {
      // A commit that arrives just as the deadline passes is still reported as true, unless
      // Shutdown came first.
      if (shutdown_ || snapshot_.revision <= seen) return false;
      out = snapshot_;
      return true;
    }
  }
}

void DeviceStateStore::Shutdown() {
  std::lock_guard<std::mutex> lock(mutex_);
  shutdown_ = true;
  changed_.notify_all();
}

bool DeviceStateStore::IsShutdown() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shutdown_;
}

// "active" needs a non-empty id, so an empty `activeUniqueId` marks no camera as active.
nlohmann::json CameraEntryJson(const CameraInfo& camera, const std::string& activeUniqueId) {
  return {{"index", camera.index},
          {"name", camera.name},
          {"unique_id", camera.unique_id},
          {"active", !activeUniqueId.empty() && camera.unique_id == activeUniqueId},
          {"suspended", camera.suspended},
          {"transport", std::string(CameraTransportName(camera.transport))}};
}

nlohmann::json BuildDeviceSnapshotJson(const DeviceSnapshot& snapshot) {
  // With nothing selected the id is empty, so no camera or microphone entry is marked active.
  const std::string activeCamera =
      snapshot.selected_camera ? snapshot.selected_camera->unique_id : std::string();
  const std::string activeMic = snapshot.selected_mic ? snapshot.selected_mic->id : std::string();

  nlohmann::json cameras = nlohmann::json::array();
  for (const auto& camera : snapshot.cameras) cameras.push_back(CameraEntryJson(camera, activeCamera));

  nlohmann::json microphones = nlohmann::json::array();
  for (const auto& mic : snapshot.microphones) {
    microphones.push_back({{"active", !activeMic.empty() && mic.id == activeMic},
                           {"driver", mic.driver},
                           {"id", mic.id},
                           {"is_default", mic.is_default},
                           {"name", mic.name}});
  }

  nlohmann::json out = nlohmann::json::object();
  out["camera_state"] = snapshot.camera_state;
  out["cameras"] = std::move(cameras);
  out["default_camera"] = CameraIdentityJson(snapshot.default_camera);
  out["default_mic"] = MicrophoneIdentityJson(snapshot.default_mic);
  // The error code is written as a 32-bit integer next to its message; without an error the member
  // is null.
  out["last_error"] = snapshot.last_error
                          ? nlohmann::json{{"code", static_cast<std::int32_t>(snapshot.last_error->code)},
                                           {"message", snapshot.last_error->message}}
                          : nlohmann::json(nullptr);
  out["microphones"] = std::move(microphones);
  out["microphones_unavailable"] = snapshot.microphones_unavailable
                                       ? nlohmann::json(*snapshot.microphones_unavailable)
                                       : nlohmann::json(nullptr);
  out["revision"] = snapshot.revision;
  out["selected_camera"] = CameraIdentityJson(snapshot.selected_camera);
  out["selected_mic"] = MicrophoneIdentityJson(snapshot.selected_mic);
  return out;
}

}  // namespace pexon::device
