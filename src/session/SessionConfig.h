#pragma once
// The two settings files in the storage folder. ".session.json" holds the look of the camera
// picture (chroma key, colour values, beauty preset, person-matte start size, language) and is
// only read. ".devices.json" holds the camera and microphone choices and the camera view; it is
// read and updated key by key, each update a whole read, change and atomic replace.
//
// Every file access here runs under one process-wide lock, so a load never sees half an update
// and concurrent updates of different keys never lose each other's keys.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// How the camera picture is oriented: 0 the selfie mirror, 1 the unmirrored picture.
enum class CameraOrientation : std::uint8_t {
  kSelfieMirror = 0,
  kUnmirrored = 1,
};

namespace pexon::session {

// Values of SessionConfig::green_screen.
inline constexpr std::int32_t kGreenScreenKit = 0;
inline constexpr std::int32_t kGreenScreenVirtual = 1;
inline constexpr std::int32_t kGreenScreenNone = 2;

// Values of SessionConfig::beauty_preset.
inline constexpr std::uint8_t kBeautyOff = 0;
inline constexpr std::uint8_t kBeautyNatural = 1;
inline constexpr std::uint8_t kBeautyRefined = 2;
inline constexpr std::uint8_t kBeautyPolished = 3;

// The person matte's start size in pixels; 0 x 0 is the smallest size.
struct MatteStartSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

}  // namespace pexon::session

// One record for either file; each caller reads the fields of the file it loaded.
struct SessionConfig {
  std::string camera_id;
  std::string camera_name;
  std::optional<std::string> default_camera;
  std::string default_camera_id;
  std::string default_mic_id;
  std::string last_used_mic_id;
  std::string last_used_mic_name;
  float camera_zoom = 1.0f;
  float camera_pan_x = 0.0f;
  float camera_pan_y = 0.0f;
  CameraOrientation camera_mirror = CameraOrientation::kSelfieMirror;
  std::array<float, 4> color{1.0f, 1.0f, 1.0f, 1.0f};
  std::array<float, 3> key_color{0.0f, 1.0f, 0.0f};  // red, green, blue
  float contrast = 1.0f;
  float brightness = 0.0f;
  float gamma = 1.0f;
  float similarity = 0.435f;
  float smoothness = 0.08f;
  std::int32_t green_screen = pexon::session::kGreenScreenNone;
  bool matte_enabled = false;
  std::vector<float> matte_quad;
  std::uint8_t beauty_preset = pexon::session::kBeautyOff;
  std::string language = "en";
  pexon::session::MatteStartSize person_matte_start;
};

class SessionConfigLoader {
 public:
  SessionConfigLoader() = delete;

  // The storage folder joined with ".session.json" / ".devices.json"; empty without a storage
  // folder.
  static std::wstring GetDefaultSessionPath();
  static std::wstring GetDevicesPath();

  static std::wstring Utf8ToWide(const std::string& text);
  static std::string WideToUtf8(const std::wstring& text);

  // None when the file cannot be opened or parsed, its root is not an object, or a key has a
  // type the file never holds; unusable values of single keys fall back to their defaults.
  static std::optional<SessionConfig> Load(const std::wstring& path);

  // Copies the device choices of an older ".session.json" into a new ".devices.json", once.
  static void MoveDevicesOutOfSession();

  // Reads ".devices.json" (or, while it does not exist, the device keys of ".session.json"),
  // applies `change` and writes the result. True when the file was written. A change that
  // throws leaves the file unchanged and the exception goes to the caller.
  static bool UpdateDevices(const std::string& name,
                            const std::function<void(nlohmann::json&)>& change);

  static void UpdateCameraIdentity(const std::string& name, const std::string& uniqueId);
  static bool SetDefaultCamera(const std::string& name, const std::string& uniqueId);
  static bool ClearDefaultCamera();
  static bool UpdateMicSelection(const std::string& micId, const std::string& micName);
  static bool SetDefaultMic(const std::string& micId);
  static bool ClearDefaultMic();
  static bool UpdateCameraZoom(float zoom, float panX, float panY);
  static bool UpdateCameraOrientation(CameraOrientation orientation);
};
