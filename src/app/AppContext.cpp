#include "app/AppContext.h"

#include "device/CameraStateListener.h"
#include "platform/clock/HostTime.h"

AppContext::AppContext()
    : engineEvents(std::make_shared<pexon::events::EngineEvents>()),
      camera_state(pexon::audio::HostTimeNowUs,
                   pexon::device::MakeCameraStateListener(
                       store, [events = engineEvents](nlohmann::json event) { events->Publish(std::move(event)); })),
      personMatteReport(std::make_shared<PersonMatteReport>()) {}

AppContext::~AppContext() = default;
