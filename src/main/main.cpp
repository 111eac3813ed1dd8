// The entry of pexon-engine: process set-up, the engine body and the one exit path.
#include <opencv2/core.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "conversion/DocumentConverter.h"
#include "app/AppContext.h"
#include "app/SavedLook.h"
#include "audio/AudioEngine.h"
#include "main/factories/AudioEngineLink.h"
#include "recording/RecordingManager.h"
#include "video/AudioLink.h"
#include "scene/CompositorDocumentHooks.h"
#include "scene/PresentationDocumentHooks.h"
#include "app/TCPServerContext.h"
#include "scene/PreloadManager.h"
#include "scene/SceneSync.h"
#include "camera/ICameraBackend.h"
#include "device/CaptureDevices.h"
#include "device/DeviceMode.h"
#include "device/HotplugCoalescer.h"
#include "output/IVirtualCamWriter.h"
#include "main/factories/DeviceFactories.h"
#include "session/SessionConfig.h"
#include "capture/CaptureStats.h"
#include "composite/CompositeEngine.h"
#include "composite/ScenePartTimelines.h"
#include "config/CommandLineArgs.h"
#include "config/TemplateConfig.h"
#include "ink/InkText.h"
#include "error/CrashHandler.h"
#include "error/ErrorLog.h"
#include "error/SentryInit.h"
#include "logging/EngineLog.h"
#include "logging/FfmpegLog.h"
#include "logging/Log.h"
#include "logging/Logging.h"
#include "platform/InstanceLock.h"
#include "platform/ParentWatchdog.h"
#include "platform/process/ChildProcess.h"
#include "platform/Paths.h"
#include "platform/Shutdown.h"
#include "platform/Threads.h"
#include "chroma/ChromaKeyProcessor.h"
#include "pipeline/ICameraCanvas.h"
#include "output/IPreviewSurface.h"
#include "main/factories/EngineGpu.h"
#include "telemetry/CameraGpuFallbackReporter.h"
#include "telemetry/PerformanceObservation.h"
#include "presentation/ManifestMigration.h"
#include "composite/gpu/IGPUCompositor.h"
#include "tcp/CommandServer.h"
#include "transcription/LiveTranscription.h"
#include "transcription/ParakeetTranscriber.h"
#include "transcription/SileroVad.h"
#include "transcription/SpeechWorker.h"
#include "perf/FrameMonitor.h"
#include "perf/WindowReports.h"
#include "pipeline/FrameLoop.h"
#include "pipeline/composite/EngineFrameCompositor.h"
#include "platform/clock/Clock.h"
#include "telemetry/CameraKeyingFailureReporter.h"
#include "telemetry/PictureLossReporter.h"
#include "telemetry/PerformanceJournal.h"
#include "util/LeftoverFiles.h"
#include "telemetry/PersonMatteFailureReporter.h"

namespace {

using pexon::platform::detail::shutdown_requested;

constexpr long kLockWaitMs = 11000;

// Takes the instance lock on the storage folder once per process; it is never released by code.
bool TakeInstanceLock(const std::filesystem::path& lockPath) {
  static std::optional<pexon::platform::InstanceLock> instanceLock = [&lockPath] {
    auto lock = pexon::platform::InstanceLock::Acquire(lockPath, 0);
    if (lock) return lock;
    pexon::logging::TellHost(pexon::engine_log::kWaitsForLock);
    return pexon::platform::InstanceLock::Acquire(lockPath, kLockWaitMs);
  }();
  return instanceLock.has_value();
}

// The camera backend's name in the shutdown log line.
constexpr const char* kCameraBackendName = "AVFoundation";

// What the capture-devices worker calls to open and close the camera and microphone. The
// microphone and the recording check join with the recorder and the audio engine.
pexon::device::CaptureDevices::Hooks CaptureHooks(ICameraBackend& camera, AppContext& app) {
  pexon::device::CaptureDevices::Hooks hooks;
  hooks.open = [&camera, &app]() -> std::string {
    if (!camera.initialize()) throw std::runtime_error("camera initialization failed");
    camera.start();
    if (shutdown_requested.load()) return "camera; the mic stays closed, the engine is quitting";
    if (app.recorder && app.recorder->openMic()) return "camera and mic";
    return "camera only, the mic did not open (recording needs one)";
  };
  hooks.close = [&camera, &app] {
    app.camera_state.CameraClosing();
    if (app.recorder) app.recorder->closeMic();
    camera.stop();
    camera.ClearError();
  };
  hooks.recording = [&app] {
    if (app.recorder && app.recorder->isRecording()) return true;
    return pexon::audio::AudioEngine::instance().isCapturing();
  };
  hooks.failed = [] {
    PEXON_ERROR("general", "Camera/mic setup failed, stopping the engine");
    shutdown_requested.store(true);
  };
  hooks.state_changed = [&app](pexon::device::CaptureDevicesState state) {
    app.camera_state.DevicesChanged(state);
  };
  return hooks;
}

// Keeps the camera's hot-plug callback installed while it lives.
class CameraHotplugSubscription {
 public:
  CameraHotplugSubscription(ICameraBackend& camera, std::function<void()> callback)
      : camera_(camera) {
    camera_.setHotplugCallback(std::move(callback));
  }
  ~CameraHotplugSubscription() { camera_.setHotplugCallback({}); }
  CameraHotplugSubscription(const CameraHotplugSubscription&) = delete;
  CameraHotplugSubscription& operator=(const CameraHotplugSubscription&) = delete;

 private:
  ICameraBackend& camera_;
};

// Applies the saved device choices: camera view, mirror and the starred default camera.
void LoadDeviceChoices(AppContext& app) {
  SessionConfigLoader::MoveDevicesOutOfSession();
  const auto saved = SessionConfigLoader::Load(SessionConfigLoader::GetDevicesPath());
  if (!saved) return;
  {
    std::lock_guard<std::mutex> lock(app.cameraView.mutex);
    app.cameraView.view.zoom = saved->camera_zoom;
    app.cameraView.view.panX = saved->camera_pan_x;
    app.cameraView.view.panY = saved->camera_pan_y;
  }
  app.mirrorOff.store(saved->camera_mirror == CameraOrientation::kUnmirrored);
  if (!saved->default_camera_id.empty() || saved->default_camera) {
    app.store.CommitDefaultCamera(pexon::device::CameraIdentity{
        saved->default_camera_id, saved->default_camera.value_or(std::string())});
  }
}

// What command handlers may reach, with the command token from the environment.
TCPServerContext MakeServerContext(AppContext& app) {
  TCPServerContext context;
  context.app = &app;
  context.chromaLock = &app.chromaLock;
  context.chromaSettings = &app.chromaSettings;
  context.personMatteReport = app.personMatteReport;
  context.mirrorOff = &app.mirrorOff;
  context.cameraView = &app.cameraView;
  context.snapshotBridge = &app.snapshotBridge;
  context.sampleBridge = &app.sampleBridge;
  context.chromaPeek = &app.chromaPeek;
  context.engineEvents = app.engineEvents;
  if (const char* token = std::getenv("PEXON_TCP_AUTH_TOKEN"); token != nullptr && *token != '\0') {
    context.authToken = token;
    PEXON_INFO("tcp", "TCP auth token loaded from environment");
  }
  return context;
}

// Keeps the frame performance monitor installed as the process's span sink; removes it before
// the monitor goes, which then reports its open window.
class PerfSinkInstallation {
 public:
  explicit PerfSinkInstallation(pexon::perf::Monitor& monitor) { pexon::perf::InstallSink(&monitor); }
  ~PerfSinkInstallation() { pexon::perf::InstallSink(nullptr); }
  PerfSinkInstallation(const PerfSinkInstallation&) = delete;
  PerfSinkInstallation& operator=(const PerfSinkInstallation&) = delete;
};

// Recorded parts reach the shown scene through the compositor: its timeline now, a cue that waits
// at most 500 ms for the moved videos to show their opening frames, and rolling that cue.
ScenePartTimelines::Scene RecordedPartScenes(CompositeEngine& compositor) {
  ScenePartTimelines::Scene scene;
  scene.timeline = [&compositor] { return compositor.sceneTimeline(); };
  scene.cue = [&compositor](const CompositeEngine::SceneTimeline* from, const CompositeEngine::SceneTimeline* last) {
    CompositeEngine::SceneCue cue = compositor.cueScene(from, last);
    (void)compositor.waitForCue(cue, 500);
    return cue;
  };
  scene.roll = [&compositor](CompositeEngine::SceneCue cue) { compositor.rollScene(cue); };
  return scene;
}

int SafeMain(int argc, char** argv) {
  using namespace pexon;

  // 1. Thread name.
  platform::NameCurrentThread("main", true);

  // 2. Storage folder.
  const std::filesystem::path storage = getPexonLocalStoragePath();
  if (storage.empty()) throw std::runtime_error("the engine found no storage folder");

  // 3. Instance lock.
  const std::filesystem::path lockPath = storage / "engine.lock";
  if (!TakeInstanceLock(lockPath)) {
    PEXON_ERROR("general", "another engine holds {}{}", lockPath.string(), engine_log::kEngineStops);
    return 5;
  }

  // Temporaries of writes that a crash interrupted are removed before anything writes again
  // (manifest temporaries go with the manifest migration below).
  const std::filesystem::path journalPath = storage / "telemetry" / "native-performance.jsonl";
  for (const char* suffix : {"", ".active", ".acks", ".losses"}) {
    util::RemoveLeftoverTemporaries(std::filesystem::path(journalPath.native() + suffix));
  }
  for (const char* name : {".devices.json", ".session.json"}) util::RemoveLeftoverTemporaries(storage / name);
  util::RemoveLeftoverTemporaries(storage / "Presentations" / "tags.json");

  // What the commands and the recorder ask of the devices; it outlives everything that holds it.
  pexon::device_factories::ModeDeviceQueries deviceQueries;

  // 4. Application context, and the initial camera state in the device snapshot.
  AppContext app;
  app.store.CommitCameraState(camera::CameraStateJson(app.camera_state.Current()));

  // 5. Performance journal; the engine goes on without it when its files cannot be loaded.
  try {
    telemetry::PerformanceJournal::Instance().Initialize(journalPath);
  } catch (const std::exception& e) {
    PEXON_ERROR("general", "Native performance telemetry suspended until storage recovery succeeds: {}", e.what());
  }

  // 6. Template configuration, beside the executable.
  const std::filesystem::path templatePath = getExecutableDir() / "template_config.json";
  if (!TemplateConfigManager::getInstance().loadFromFile(templatePath)) {
    PEXON_ERROR("general", "{} from: {}", engine_log::kTemplateConfigUnreadable, templatePath.string());
    return 1;
  }

  // 7. Every stored manifest is brought to the current schema before anything reads it.
  migration::MigrateManifests();

  // 8. Command line.
  config::CommandLineConfig cmd;
  if (!config::ParseCommandLine(argc, argv, cmd)) {
    PEXON_ERROR("general", "{}", engine_log::kBadCommandLine);
    return 1;
  }
  PEXON_INFO("general", "  Output: {}x{} @{} FPS", cmd.resolution.width, cmd.resolution.height, cmd.fps);
  PEXON_INFO("general", "  Log interval: every {} frames", cmd.printEvery);
  PEXON_INFO("general", "  Devices: {}", devices::DeviceModeName(devices::ProcessDeviceMode()));

  // 9. Device choices.
  LoadDeviceChoices(app);

  // 10. Camera backend.
  std::unique_ptr<ICameraBackend> camera = camera_platform::CreateCamera(&app.store, &app.camera_state);
  camera->setDesiredResolution(cmd.resolution.width, cmd.resolution.height);
  camera->setDesiredFps(cmd.fps);

  // 11. GPU: opening it reports the hardware; without one, or without its camera canvas or
  // chroma keyer, the engine stops with 114.
  std::unique_ptr<gpu::EngineGpu> engineGpu = gpu::OpenEngineGpu();
  IGPUDevice& gpuDevice = engineGpu->Device();
  std::unique_ptr<IPreviewSurface> previewSurface = engineGpu->MakePreviewSurface();
  std::unique_ptr<frame::ICameraCanvas> cameraCanvas = engineGpu->MakeCameraCanvas();
  ChromaKeyProcessor chromaKeyer(engineGpu->StartChromaKeyer());

  // 12. GPU name for telemetry, and the driver record.
  const std::string gpuName = telemetry::TelemetryCategory(gpuDevice.gpuName(), 128, "unknown");
  const gpu::GpuDriver gpuDriver = engineGpu->Driver();

  // 13. Camera GPU fallbacks are reported where the GPU decodes camera pictures.
  {
    telemetry::CameraGpuFallbackReporter::Engine view;
    view.gpu_name = gpuName;
    view.gpu_driver = gpuDriver.name;
    ICameraBackend* cameraPtr = camera.get();
    view.camera_backend = [cameraPtr] { return cameraPtr->captureBackendId(); };
    view.camera_format = [cameraPtr] { return cameraPtr->getCurrentCameraFormat(); };
    if (gpuDriver.removalCode) {
      auto removal = gpuDriver.removalCode;
      view.device_removed_reason = [removal] { return static_cast<std::int32_t>(removal()); };
    }
    engineGpu->DecodeCameraJpegsOn(*camera, std::make_shared<telemetry::CameraGpuFallbackReporter>(
                                                telemetry::EngineCameraGpuFallbackDestinations(), view));
  }

  // 14. Person-matte failures go to their reporter.
  telemetry::PersonMatteFailureReporter personMatteFailures(telemetry::EnginePersonMatteFailureDestinations(),
                                                            gpuName, gpuDriver.name);
  chromaKeyer.setMatteFailures(&personMatteFailures);

  // 15. Virtual camera. Created once the GPU is up, so at shutdown it goes right after the
  // compositor; Create waits for the camera host at most its reply deadline per request.
  std::unique_ptr<IVirtualCamWriter> vcamWriter = vcam_platform::CreateWriter();
  if (cmd.legacyVcam) {
    PEXON_INFO("general", "  VCam queue disabled (--legacy-vcam)");
  } else {
    vcamWriter->Create(static_cast<std::uint32_t>(cmd.resolution.width),
                       static_cast<std::uint32_t>(cmd.resolution.height), cmd.fps);
  }

  // 16. The image library runs single-threaded in this process.
  cv::setNumThreads(1);

  // 17. Audio: the mixer and the playback device run from here on; without them playback is
  // silent. Media playback reaches the engine and its timeline through the audio link.
  {
    audio::AudioEngine& audioEngine = audio::AudioEngine::instance();
    audio::AudioPlatform audioPlatform;
    audioPlatform.backends = [] { return audio_platform::AudioContextBackends(); };
    audioPlatform.captureSignal = audio_platform::AudioCaptureSignal();
    audioPlatform.isListedMicrophone = [](const std::string& id) {
      const std::vector<AudioDeviceInfo> listed = audio_platform::EnumerateInputDevices();
      return std::any_of(listed.begin(), listed.end(), [&id](const AudioDeviceInfo& d) { return d.id == id; });
    };
    audioEngine.setPlatform(std::move(audioPlatform));
    if (audioEngine.initialize()) {
      audioEngine.start();
    } else {
      PEXON_WARN("audio", "AudioEngine init failed -- playback will be silent");
    }
    video::BindAudioLink(audio::MakeAudioEngineLink(audioEngine));
  }

  // 18. Ink fonts; without them ink text lays out but does not show.
  if (!cmd.fontDir.empty()) {
    (void)ink::LoadInkFonts(cmd.fontDir);
  } else {
    PEXON_ERROR("general", "No --font-dir: ink text will not show");
  }

  // 19. Compositor, bound to the GPU at the output size.
  auto compositor = std::make_unique<CompositeEngine>(CompositeEngine::ImageLoader());
  try {
    std::unique_ptr<IGPUCompositor> gpuCompositor = engineGpu->MakeCompositor();
    compositor->initialize(cmd.resolution.width, cmd.resolution.height, gpuDevice, std::move(gpuCompositor));
  } catch (const gpu::GpuUnavailable& e) {
    PEXON_ERROR("composite", "FATAL: {}: {}", engine_log::kCompositeInitFailed, e.what());
    return 114;
  } catch (const std::exception& e) {
    PEXON_ERROR("composite", "FATAL: {}: {}", engine_log::kCompositeInitFailed, e.what());
    return 1;
  }
  // Capture layers capture displays and windows through the device mode's capture platform.
  {
    CompositeEngine::CapturePlatform capturePlatform;
    capturePlatform.createSource = [] { return capture_platform::CreateCaptureSource(); };
    capturePlatform.enumerateMonitors = [] { return capture_platform::EnumerateMonitors(); };
    capturePlatform.resolveMonitor = [](const std::string& deviceId, const std::string& name,
                                        const std::vector<MonitorInfo>& monitors) {
      return capture_platform::ResolveMonitor(deviceId, name, monitors);
    };
    capturePlatform.resolveWindow = [](const std::string& handle, const std::string& title,
                                       const std::string& processName) {
      return capture_platform::ResolveWindow(handle, title, processName);
    };
    compositor->bindCapturePlatform(std::move(capturePlatform));
  }

  // Document pages reach the compositor's picture preparation and the presentation store's page
  // edits from here on.
  documents::InstallCompositorHooks();
  documents::InstallPresentationHooks();

  // 20. The lower-third bar pictures, then the first scene: the camera alone.
  compositor->reloadOverlays();
  app.sceneSync->QueueCameraOnlyScene();

  // 21. Preloader: the slides around the shown one are prepared on the "preload" thread.
  app.preload = std::make_unique<PreloadManager>(compositor.get(), PreloadConfig{3, 5, 20});
  app.preload->start();
  PEXON_INFO("preload", "PreloadManager initialized and started");
  // Should start-up fail from here on, the preloader stops before the compositor it uses goes.
  struct PreloadStop {
    AppContext& app;
    ~PreloadStop() {
      if (app.preload) app.preload->stop();
      app.preload.reset();
    }
  } preloadStop{app};

  // 22. Recorder, with the microphone choices saved last time.
  app.recorder = std::make_unique<RecordingManager>(
      cmd.fps, &app.store,
      RecordingManager::MicrophoneSource{[&deviceQueries] { return deviceQueries.EnumerateInputDevices(); },
                                         [&deviceQueries] { return deviceQueries.WhyNoInputDevices(); }});
  if (const auto saved = SessionConfigLoader::Load(SessionConfigLoader::GetDevicesPath())) {
    app.recorder->setMicPreferences(saved->default_mic_id, saved->last_used_mic_id);
  }
  // A part the last run did not finish (a kill or a power loss) is made playable and reported.
  if (const std::filesystem::path storage = pexon::getPexonLocalStoragePath(); !storage.empty()) {
    app.recorder->useUnfinishedPartJournal(storage / ".recording-part.json");
  }
  PEXON_INFO("recording", "RecordingManager initialized");

  // 23. Capture devices: built, not started; the devices stay off until a command asks.
  device::CaptureDevices captureDevices(CaptureHooks(*camera, app), std::chrono::milliseconds(250));

  // 24. Hot-plug: camera changes reload the camera; microphone changes refresh the recorder's
  // microphone choice.
  device::HotplugCoalescer hotplug(
      [&camera] { camera->requestReloadAsync(camera::CameraSelectionTrigger::Hotplug); },
      [&app] {
        if (app.recorder) app.recorder->refreshAudioDevices();
      });
  hotplug.Start();
  CameraHotplugSubscription cameraHotplug(*camera, [&hotplug] { hotplug.NotifyCameraChange(); });
  std::unique_ptr<audio_platform::InputDeviceWatch> inputWatch =
      audio_platform::WatchInputDevices([&hotplug] { hotplug.NotifyAudioChange(); });

  // 25. Transcription: the file transcriber, idle, and the empty registry of live transcriptions.
  app.transcriber = std::make_unique<transcription::ParakeetTranscriber>();
  PEXON_INFO("transcription", "ParakeetTranscriber initialized");
  app.liveTranscriptions = std::make_unique<transcription::LiveTranscriptions>();

  // 26. The look saved last time, before any command can change it.
  {
    std::optional<SessionConfig> saved = SessionConfigLoader::Load(SessionConfigLoader::GetDefaultSessionPath());
    app::ApplySavedLook(saved.value_or(SessionConfig{}), chromaKeyer, app);
  }

  // 27. Recorded parts: the scene timelines that let a part continue an earlier one.
  ScenePartTimelines partTimelines(RecordedPartScenes(*compositor));

  // 28. Frame performance monitor, reporting windows into the "perf" folder.
  const std::filesystem::path perfFolder = storage / "perf";
  perf::Monitor perfMonitor(std::make_unique<perf::JournalWindowReporter>(perfFolder), storage, perf::NowNs);
  PerfSinkInstallation perfSink(perfMonitor);

  // 29. Command server. Without it the host cannot reach the engine, which then stops with 4.
  TCPServerContext tcpContext = MakeServerContext(app);
  tcpContext.perfMonitor = &perfMonitor;
  tcpContext.camera = camera.get();
  tcpContext.captureDevices = &captureDevices;
  tcpContext.deviceQueries = &deviceQueries;
  tcpContext.chromaKeyer = &chromaKeyer;
  tcpContext.compositor = compositor.get();
  tcpContext.preload = app.preload.get();
  tcpContext.previewSurface = previewSurface.get();
  tcpContext.vcamActive = &vcamWriter->active_flag();
  tcpContext.vcamWriter = vcamWriter.get();
  tcpContext.sceneSync = app.sceneSync.get();
  tcpContext.recorder = app.recorder.get();
  tcpContext.partTimelines = &partTimelines;
  tcpContext.transcriber = app.transcriber.get();
  tcpContext.liveTranscriptions = app.liveTranscriptions.get();
  const bool serverStarted = tcp::StartServer(tcpContext);
  if (!serverStarted) {
    PEXON_ERROR("tcp", "The host cannot reach the engine without its TCP port; stopping the engine");
    shutdown_requested.store(true);
  }

  // 30. Frame loop context, with the picture-loss and keying-failure reporters.
  frame::FrameLoopContext loopContext;
  telemetry::PictureLossReporter pictureLosses(gpuName, telemetry::EnginePictureLossSentry());
  telemetry::CameraKeyingFailureReporter keyingFailures(
      telemetry::EngineCameraKeyingFailureDestinations(),
      telemetry::CameraKeyingFailureReporter::Engine{gpuName, gpuDriver.name, &platform::AppClock()});
  loopContext.width = static_cast<std::uint32_t>(cmd.resolution.width);
  loopContext.height = static_cast<std::uint32_t>(cmd.resolution.height);
  loopContext.fps = cmd.fps;
  loopContext.printEvery = static_cast<std::uint64_t>(cmd.printEvery);
  loopContext.clock = &platform::AppClock();
  loopContext.stopFlag = &shutdown_requested;
  loopContext.camera = camera.get();
  loopContext.chromaKeyer = &chromaKeyer;
  loopContext.cameraCanvas = cameraCanvas.get();
  loopContext.gpuName = gpuName;
  frame::EngineFrameCompositor frameCompositor(*compositor, *app.sceneSync, app.preload.get());
  loopContext.compositor = &frameCompositor;
  loopContext.vcamWriter = vcamWriter.get();
  loopContext.recorder = app.recorder.get();
  loopContext.previewSurface = previewSurface.get();
  loopContext.chromaLock = &app.chromaLock;
  loopContext.chromaSettings = &app.chromaSettings;
  loopContext.mirrorOff = &app.mirrorOff;
  loopContext.cameraOff = &captureDevices.CameraOffFlag();
  loopContext.cameraView = &app.cameraView;
  loopContext.snapshotBridge = &app.snapshotBridge;
  loopContext.sampleBridge = &app.sampleBridge;
  loopContext.chromaPeek = &app.chromaPeek;
  loopContext.pictureLossReporter = &pictureLosses;
  loopContext.keyingFailureReporter = &keyingFailures;
  loopContext.perfMonitor = &perfMonitor;
  loopContext.engineEvents = app.engineEvents;

  // 31. The frame loop runs on this thread, under frame-pacing scheduling, until a stop. A failure
  // that leaves it as an exception still gets the ordered stop below before it goes on.
  bool loopFailed = false;
  std::exception_ptr loopError;
  try {
    platform::FramePacingPriority pacing(1000.0 / static_cast<double>(std::max(cmd.fps, 1)));
    loopFailed = frame::RunFrameLoop(loopContext);
  } catch (...) {
    loopError = std::current_exception();
  }

  // Shutdown: sources of work first, then the command server, then the camera.
  if (loopFailed || loopError) shutdown_requested.store(true);
  captureDevices.Shutdown();
  const bool devicesFailed = captureDevices.State() == device::CaptureDevicesState::Failed;
  inputWatch->Stop();
  hotplug.Stop();
  tcp::StopServer();
  if (app.transcriber) {
    app.transcriber->cancel();
    app.transcriber.reset();
  }
  // A recording still running is stopped; destroying the recorder waits until its file is
  // finished and its integrity record sealed.
  if (app.recorder) {
    if (app.recorder->isRecording()) {
      PEXON_INFO("recording", "Stopping active recording...");
      app.recorder->stopRecording(IFrameRecorder::StopReason::Requested);
    }
    app.recorder.reset();
  }
  app.liveTranscriptions.reset();
  if (app.preload) {
    app.preload->stop();
    app.preload.reset();
  }
  PEXON_INFO("camera", "Stopping {} camera...", kCameraBackendName);
  camera->stop();
  vcamWriter->Close();
  // A conversion still running (its connection outlived the server) loses its LibreOffice now.
  conversion::Shutdown();
  audio::AudioEngine::instance().shutdown();
  // A loop that threw has had its ordered stop; its exception now goes on to the entry's guard.
  if (loopError) std::rethrow_exception(loopError);
  PEXON_INFO("general", "Exit.");

  // The objects go in reverse order of construction: the reporters and context records, the
  // performance monitor (removed as the span sink first), the part timelines, the device watches
  // and the capture devices, then the compositor before the virtual camera and the GPU it
  // composes on, and the application context last.
  if (loopFailed) return 114;
  if (!serverStarted) return 4;
  return devicesFailed ? 2 : 0;
}

int RunEngineReportingFailures(int argc, char** argv, pexon::platform::ParentWatchdog& watchdog) {
  try {
    watchdog.Start();
    const int status = SafeMain(argc, argv);
    if (status == 0) {
      PEXON_INFO("general", "Program completed normally");
    } else {
      PEXON_WARN("general", "Program exited with error code {} (see errors above for cause)", status);
    }
    PEXON_INFO("general", "Total frames processed: {}", pexon::frame::GetLastFrameProcessed());
    PEXON_INFO("general", "Total errors logged: {}", TotalErrorsLogged());
    return status;
  } catch (const std::bad_alloc& e) {
    LogError(ErrorLevel::Fatal, "MEMORY", "Out of Memory", e.what());
    PEXON_ERROR("general", "OUT OF MEMORY: {}", e.what());
    PEXON_ERROR("general", "The system has run out of available memory");
    PEXON_ERROR("general",
                "Try: Closing other applications, reducing video resolution (PEXON_RESOLUTION), "
                "reducing frame rate (--fps)");
    return 102;
  } catch (const std::out_of_range& e) {
    LogError(ErrorLevel::Fatal, "OUT_OF_RANGE", "Index Out of Range", e.what());
    PEXON_ERROR("general", "INDEX OUT OF RANGE: {}", e.what());
    PEXON_ERROR("general", "Attempted to access an invalid array/vector index");
    return 107;
  } catch (const std::invalid_argument& e) {
    LogError(ErrorLevel::Fatal, "INVALID_ARG", "Invalid Argument", e.what());
    PEXON_ERROR("general", "INVALID ARGUMENT: {}", e.what());
    PEXON_ERROR("general", "Check command-line arguments: --fps, etc.");
    return 108;
  } catch (const std::logic_error& e) {
    LogError(ErrorLevel::Fatal, "LOGIC", "Logic Error (Programming Bug)", e.what());
    PEXON_ERROR("general", "LOGIC ERROR (BUG): {}", e.what());
    PEXON_ERROR("general", "This is a programming bug. Please report this error.");
    return 106;
  } catch (const pexon::gpu::GpuUnavailable& e) {
    LogError(ErrorLevel::Fatal, "GPU", "GPU Unavailable", e.what());
    PEXON_ERROR("general", "GPU UNAVAILABLE: {}", e.what());
    PEXON_ERROR("general", "The engine draws only on the GPU; it stops without one");
    return 114;
  } catch (const std::runtime_error& e) {
    LogError(ErrorLevel::Fatal, "RUNTIME", "Runtime Error", e.what());
    PEXON_ERROR("general", "RUNTIME ERROR: {}", e.what());
    PEXON_ERROR("general", "The program encountered an unexpected runtime condition");
    return 105;
  } catch (const cv::Exception& e) {
    std::ostringstream details;
    details << "OpenCV Error Code: " << e.code << "\n"
            << "Function: " << e.func << "\n"
            << "File: " << e.file << ":" << e.line << "\n"
            << "Message: " << e.what();
    LogError(ErrorLevel::Fatal, "OPENCV", "OpenCV Exception", details.str());
    PEXON_ERROR("general", "OPENCV ERROR: {}", e.what());
    PEXON_ERROR("general", "Function: {} | File: {}:{}", e.func, e.file, e.line);
    PEXON_ERROR("general",
                "This may indicate: Invalid image dimensions, corrupted frame data, unsupported "
                "image format, or GPU/CPU computation error");
    return 103;
  } catch (const nlohmann::json::exception& e) {
    std::ostringstream details;
    details << "JSON Exception ID: " << e.id << "\n"
            << "Message: " << e.what();
    LogError(ErrorLevel::Fatal, "JSON", "JSON Parsing Error", details.str());
    PEXON_ERROR("general", "JSON PARSING ERROR: {}", e.what());
    PEXON_ERROR("general",
                "This may indicate: Corrupted .session.json file, invalid TCP notification from "
                "Python, or malformed configuration data");
    return 104;
  } catch (const std::exception& e) {
    LogError(ErrorLevel::Fatal, "EXCEPTION", "Standard Exception", e.what());
    PEXON_ERROR("general", "UNHANDLED STD::EXCEPTION: {}", e.what());
    PEXON_ERROR("general", "An unexpected error occurred");
    return 109;
  } catch (...) {
    LogError(ErrorLevel::Fatal, "UNKNOWN", "Unknown/Non-Standard Exception",
             "Caught a non-standard exception (not derived from std::exception)");
    PEXON_ERROR("general", "UNKNOWN EXCEPTION: A completely unknown error occurred");
    PEXON_ERROR("general",
                "This could be: A third-party library throwing a non-standard exception, a "
                "hardware fault, memory corruption, or stack corruption");
    PEXON_ERROR("general", "Check error_log.txt for system state at time of crash");
    return 110;
  }
}

[[noreturn]] void ExitEngineProcess(int status) {
  pexon::conversion::Shutdown();
  pexon::telemetry::PerformanceJournal::Instance().Shutdown(pexon::telemetry::PerformanceJournal::kShutdownTimeoutMs);
  pexon::logging::ShutdownLogging();
  ShutdownSentry();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // A child started as the speech worker serves its parent and never enters the engine.
  if (argc == 2 && std::strcmp(argv[1], "--speech-worker") == 0) {
    pexon::transcription::RunSpeechWorker(&pexon::transcription::LoadAppSpeechModel);
  }
  if (HasSentrySmokeTestFlag(argc, argv)) return RunSentrySmokeTest();
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  pexon::logging::InitializeLogging(pexon::logging::LogTo::Stdout);
  InstallAllSignalHandlers();
  // Before any thread changes its priority: children start from this thread's copy.
  pexon::platform::process::StartChildSpawner();
  pexon::error::SetCrashCleanup(&pexon::conversion::platform::CrashCleanup);
  InitSentry();
  pexon::logging::RouteFfmpegLog();
  PEXON_INFO("general", "  Error handlers installed (logging to: error_log.txt)");

  pexon::platform::ParentWatchdog watchdog;
  ExitEngineProcess(RunEngineReportingFailures(argc, argv, watchdog));
}
