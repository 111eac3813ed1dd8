#pragma once
// What the camera path hands to the failure reporters, and the interfaces it reaches them
// through: GPU fallbacks of the camera JPEG decoder, person-matte start failures and keying
// failures of the camera picture. The reporters implement these interfaces.
#include <cstdint>
#include <string>

namespace pexon::telemetry {

// ---- camera GPU fallbacks ----

enum class GpuFallbackStage : std::uint32_t { Decode = 0 };

enum class GpuFallbackReason : std::uint32_t {
  OpenFailed = 0,
  DecoderError = 1,
  DeviceRemoved = 2,
  NoPicture = 3,
};

struct CameraGpuFallback {
  GpuFallbackStage stage = GpuFallbackStage::Decode;
  GpuFallbackReason reason = GpuFallbackReason::OpenFailed;
  std::string gpu_decoder;
  std::uint64_t gpu_pictures_count = 0;
  std::string why;
};

class CameraGpuFallbacks {
 public:
  virtual ~CameraGpuFallbacks() = default;
  virtual void Report(const CameraGpuFallback& fallback) = 0;
};

// ---- person matte ----

enum class PersonMatteFailureReason : std::int32_t {
  NoKeyer = 0,
  Unsupported = 1,
  LoadFailed = 2,
  CompileFailed = 3,
};

struct PersonMatteFailure {
  PersonMatteFailureReason reason = PersonMatteFailureReason::LoadFailed;
  std::string runtime = "none";
  std::string why;
};

class PersonMatteFailures {
 public:
  virtual ~PersonMatteFailures() = default;
  virtual void Report(const PersonMatteFailure& failure) = 0;
};

// ---- camera keying ----

enum class CameraKeyingFailureReason : std::uint32_t {
  KeyerNotStarted = 0,
  KeyerFailed = 1,
  KeyerThrew = 2,
};

struct CameraKeyingFailure {
  CameraKeyingFailureReason reason = CameraKeyingFailureReason::KeyerFailed;
  std::string green_screen;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::string camera_canvas;
  std::string why;
};

class CameraKeyingFailures {
 public:
  virtual ~CameraKeyingFailures() = default;
  virtual void Failed(const CameraKeyingFailure& failure) = 0;
  virtual void KeyedAgain() = 0;
  virtual void NotAsked() = 0;
};

}  // namespace pexon::telemetry
