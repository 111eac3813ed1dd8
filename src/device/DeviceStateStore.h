#pragma once
// The single published view of the engine's capture devices. Writers commit one slice at a
// time; every commit bumps the revision and wakes waiters. Readers copy the whole snapshot, or
// block until the revision passes one they have already seen.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "camera/CameraRecords.h"
#include "camera/WaitClock.h"

namespace pexon {

// One microphone.
struct AudioDeviceInfo {
  std::string id;
  std::string name;
  std::string driver;
  bool is_default = false;  // the operating system's default input
};

}  // namespace pexon

namespace pexon::device {

struct CameraIdentity {
  std::string unique_id;
  std::string name;
};

struct MicrophoneIdentity {
  std::string id;
  std::string name;
};

struct DeviceError {
  CameraErrorCode code = kCameraErrorNone;
  std::string message;
};

struct DeviceSnapshot {
  std::uint64_t revision = 0;  // number of commits so far
  std::vector<CameraInfo> cameras;
  std::vector<pexon::AudioDeviceInfo> microphones;
  std::optional<CameraIdentity> selected_camera;
  std::optional<MicrophoneIdentity> selected_mic;
  std::optional<CameraIdentity> default_camera;
  std::optional<MicrophoneIdentity> default_mic;
  std::optional<std::string> microphones_unavailable;
  std::optional<DeviceError> last_error;
  nlohmann::json camera_state;  // null until the first commit
};

struct CameraSlice {
  std::vector<CameraInfo> cameras;
  std::optional<CameraIdentity> selected;
  std::optional<DeviceError> error;
};

struct MicrophoneSlice {
  std::vector<pexon::AudioDeviceInfo> microphones;
  std::optional<MicrophoneIdentity> selected;
  std::optional<MicrophoneIdentity> default_mic;
  std::optional<std::string> unavailable;
};

class DeviceStateStore {
 public:
  explicit DeviceStateStore(WaitClock& clock = SteadyClock());

  DeviceStateStore(const DeviceStateStore&) = delete;
  DeviceStateStore& operator=(const DeviceStateStore&) = delete;

  // Each commit is exactly one revision, whether or not anything changed; returns it.
  std::uint64_t CommitCameras(CameraSlice slice);
  std::uint64_t CommitMicrophones(MicrophoneSlice slice);
  std::uint64_t CommitDefaultCamera(std::optional<CameraIdentity> camera);
  std::uint64_t CommitCameraState(nlohmann::json state);

  DeviceSnapshot GetSnapshot() const;

  // True with `out` filled once the revision is above `seen`; false at the time-out or after
  // Shutdown (then `out` is left alone).
  bool WaitForSnapshotNewerThan(std::uint64_t seen, std::chrono::milliseconds timeout,
                                DeviceSnapshot& out) const;

  // Wakes every waiter for good; later waits return false at once. Commits and reads go on.
  void Shutdown();
  bool IsShutdown() const;

 private:
  std::uint64_t PublishLocked();

  WaitClock& clock_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  DeviceSnapshot snapshot_;
  bool shutdown_ = false;
};

// One camera as the device snapshot and the camera list show it: "index", "name", "unique_id",
// "active" (its unique id is non-empty and equals `activeUniqueId`), "suspended", "transport".
nlohmann::json CameraEntryJson(const CameraInfo& camera, const std::string& activeUniqueId);

// The snapshot as one JSON object of ten members.
nlohmann::json BuildDeviceSnapshotJson(const DeviceSnapshot& snapshot);

}  // namespace pexon::device
