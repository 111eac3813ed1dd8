#pragma once
// The engine's listener of camera state changes: each new state goes into the device snapshot
// and out as a "camera.state" engine event.
#include <functional>

#include <nlohmann/json_fwd.hpp>

#include "camera/CameraState.h"

namespace pexon::device {

class DeviceStateStore;

// Publishes one engine event (a JSON object) on the engine event queue.
using EngineEventPublisher = std::function<void(nlohmann::json)>;

// For each view: builds its camera state JSON, commits a copy to the store, sets "event" to
// "camera.state" and hands it to `publish`. Runs on the thread that changed the state, under the
// tracker's lock (lock order tracker, store). The store must outlive the listener.
camera::CameraStateTracker::Listener MakeCameraStateListener(DeviceStateStore& store,
                                                             EngineEventPublisher publish);

}  // namespace pexon::device
