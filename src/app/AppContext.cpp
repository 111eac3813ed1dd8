/*
 * Constructs the context members that take arguments; every other member is default-constructed.
 */
#include "app/AppContext.h"

#include "scene/PreloadManager.h"

#include "device/CameraStateListener.h"
#include "platform/clock/Clock.h"
#include "platform/clock/HostTime.h"
#include "recording/RecordingManager.h"
#include "scene/SceneSync.h"
#include "transcription/LiveTranscription.h"
#include "transcription/ParakeetTranscriber.h"

// Members are built in declaration order, so `store` and `engineEvents` already exist when
// `camera_state` is built. Its listener lambda captures its own copy of the events shared_ptr.
AppContext::AppContext()
    : engineEvents(std::make_shared<pexon::events::EngineEvents>()),
      camera_state(pexon::audio::HostTimeNowUs,
                   pexon::device::MakeCameraStateListener(
                       store, [events = engineEvents](nlohmann::json event) { events->Publish(std::move(event)); })),
      personMatteReport(std::make_shared<PersonMatteReport>()),
      sceneSync(std::make_unique<pexon::sync::SceneSync>(pexon::platform::AppClock())) {}

AppContext::~AppContext() = default;
