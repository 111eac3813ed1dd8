/*
 * Turns each camera state view into JSON, stores it in the device snapshot, then publishes it as
 * an engine event.
 */
#include "device/CameraStateListener.h"

#include <nlohmann/json.hpp>

#include "device/DeviceStateStore.h"

namespace pexon::device {

camera::CameraStateTracker::Listener MakeCameraStateListener(DeviceStateStore& store,
                                                             EngineEventPublisher publish) {
  return [&store, publish = std::move(publish)](const camera::CameraStateView& view) {
    nlohmann::json state = camera::CameraStateJson(view);
    store.CommitCameraState(state);
    // The snapshot copy is committed before "event" is added, so the store never holds that key;
    // without a publisher the store is still updated.
    if (!publish) return;
    state["event"] = std::string(camera_state::kEvent);
    publish(std::move(state));
  };
}

}  // namespace pexon::device
