/*
 * Loads the camera-picture settings of ".session.json" and reads and rewrites the device choices
 * of ".devices.json", both in the storage folder. Load parses a file with ParseBoundedJson and
 * hands the root to ReadConfig. ReadConfig fills a default SessionConfig key by key through the
 * Read* helpers: most bad values are logged or ignored and keep their defaults, while a required
 * string of the wrong type, or a non-number inside a colour array of the right length, throws and
 * makes the load return none. Every device setter goes through UpdateDevices, which works under
 * the one mutex: it reads the devices file (or, until that exists, the device keys of the session
 * file), applies the change and writes the whole object through a temporary file and a replace.
 * Paths travel as wide strings and become filesystem paths through the UTF-8 converters at the end
 * of the file.
 */
#include "session/SessionConfig.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "logging/Log.h"
#include "platform/Paths.h"
#include "util/BoundedJson.h"
#include "util/DurableFile.h"
#include "util/Utf8.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Serialises every read and write of the two files.
std::mutex g_sessionConfigMutex;

// The device keys of an older ".session.json", in the order they are copied.
constexpr const char* kDeviceKeys[] = {
    "camera_name",      "camera_index",     "camera_id",          "default_camera",
    "default_camera_id", "default_mic_id",  "last_used_mic_id",   "last_used_mic_name",
    "camera_zoom",
};

// Converts a wide path through WideToUtf8 into a filesystem path; an empty string yields an empty
// path, which UpdateDevices and WriteJson test for.
fs::path ToPath(const std::wstring& path) {
  return fs::path(SessionConfigLoader::WideToUtf8(path));
}

std::string PathForLog(const fs::path& path) { return path.string(); }

// Empty when the storage folder is unknown, so callers must treat an empty result as no file;
// otherwise it is the folder joined with the given name, converted to a wide string.
std::wstring StorageFile(const char* name) {
  const fs::path storage = pexon::getPexonLocalStoragePath();
  if (storage.empty()) return {};
  return SessionConfigLoader::Utf8ToWide((storage / name).string());
}

// Reads the whole file and parses it. A file that cannot be opened gives an empty object silently,
// and a parse error gives an empty object with a warning. A readable file can still yield a
// non-object value such as an array or null, so callers check the type.
json LoadJsonOrEmpty(const fs::path& path, const std::string& name) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return json::object();
  std::stringstream text;
  text << in.rdbuf();
  try {
    return pexon::util::ParseBoundedJson(text.str());
  } catch (const json::exception& e) {  // a syntax error, or a number out of range (1e400)
    PEXON_WARN("camera", "{}: parse failed for '{}' ({}); taken as empty", name, PathForLog(path),
               e.what());
    return json::object();
  }
}

// True when the file holds a JSON object, or null (read as empty); members are checked by their
// readers.
bool ReadableAsDevices(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  try {
    const json value = pexon::util::ParseBoundedJson(text.str());
    // Anything else counts as damaged, which makes UpdateDevices set the file aside before writing
    // a fresh one.
    return value.is_object() || value.is_null();
  } catch (const json::exception&) {
    return false;
  }
}

// Renames a damaged file to "<name>.damaged" (replacing an older one), so that it is kept for a
// look but no longer read.
void SetAsideDamaged(const fs::path& path, const std::string& name) {
  fs::path aside = path;
  aside += ".damaged";
  std::error_code ec;
  // The error_code overload keeps a failed rename from throwing; on failure only an error is
  // logged.
  fs::rename(path, aside, ec);
  if (ec) {
    PEXON_ERROR("camera", "{}: cannot set aside the damaged '{}' ({})", name, PathForLog(path), ec.message());
  } else {
    PEXON_WARN("camera", "{}: the damaged '{}' was set aside as '{}'", name, PathForLog(path), PathForLog(aside));
  }
}

// Copies only the keys listed in kDeviceKeys, with their values as they stand. An unreadable,
// unparsable or non-object file, or one with none of the keys, gives an empty object.
json DevicesInSession(const fs::path& path, const std::string& name) {
  const json session = LoadJsonOrEmpty(path, name);
  json devices = json::object();
  if (!session.is_object()) return devices;
  for (const char* key : kDeviceKeys) {
    auto it = session.find(key);
    if (it != session.end()) devices[key] = *it;
  }
  return devices;
}

bool WriteJson(const fs::path& path, const json& value, const std::string& name) {
  if (path.empty()) {
    PEXON_ERROR("camera", "{}: no storage folder to write to", name);
    return false;
  }
  // The new content goes to "<path>.tmp" first and only then replaces the target, so a failed
  // write leaves the old file whole.
  fs::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (out) {
      out << value.dump(2) << '\n';
      // Flushing before the check lets a failed write of the buffered text show up as a bad stream
      // state.
      out.flush();
    }
    if (!out) {
      PEXON_ERROR("camera", "{}: cannot write '{}'", name, PathForLog(path));
      return false;
    }
  }
  if (pexon::telemetry::durable::Replace(temporary, path)) return true;
  PEXON_ERROR("camera", "{}: cannot replace '{}'", name, PathForLog(path));
  std::error_code ec;
  // fs::remove also returns false when the file is already gone, so a warning is logged only when
  // the error code is set.
  if (!fs::remove(temporary, ec) && ec) {
    PEXON_WARN("camera", "{}: cannot remove '{}' ({})", name, PathForLog(temporary), ec.message());
  }
  return false;
}

// A string member: absent keeps the default; present but not a string throws (the load fails).
void ReadRequiredString(const json& root, const char* key, std::string& out) {
  auto it = root.find(key);
  if (it != root.end()) out = it->get<std::string>();
}

bool FitsFloat(double value) { return std::isfinite(value) && std::fabs(value) <= FLT_MAX; }

void ReadCameraZoom(const json& zoomObject, SessionConfig& config) {
  // Missing or non-number members fall back to the neutral view: zoom 1, no pan.
  auto number = [&](const char* key, double fallback) {
    auto it = zoomObject.find(key);
    return it != zoomObject.end() && it->is_number() ? it->get<double>() : fallback;
  };
  const double zoom = number("zoom", 1.0);
  const double panX = number("pan_x", 0.0);
  const double panY = number("pan_y", 0.0);
  // One unusable value discards all three and leaves the defaults, so zoom and pan are never taken
  // half from the file.
  if (!FitsFloat(zoom) || !FitsFloat(panX) || !FitsFloat(panY)) return;
  // Clamped to a zoom of 1 to 3 and a pan of -1 to 1: a stored zoom of 5 and a pan_x of -2 load as
  // 3 and -1.
  config.camera_zoom = std::clamp(static_cast<float>(zoom), 1.0f, 3.0f);
  config.camera_pan_x = std::clamp(static_cast<float>(panX), -1.0f, 1.0f);
  config.camera_pan_y = std::clamp(static_cast<float>(panY), -1.0f, 1.0f);
}

template <std::size_t N>
void ReadFloats(const json& chroma, const char* key, std::array<float, N>& out) {
  auto it = chroma.find(key);
  // A missing member, a non-array or a wrong length keeps the defaults; a non-number element
  // throws in get<float>, which fails the whole load.
  if (it == chroma.end() || !it->is_array() || it->size() != N) return;
  std::array<float, N> values{};
  for (std::size_t i = 0; i < N; ++i) values[i] = (*it)[i].template get<float>();
  // Assigned only after every element has converted, so `out` is never left half overwritten.
  out = values;
}

void ReadBeauty(const json& chroma, SessionConfig& config) {
  auto preset = chroma.find("beauty_preset");
  // A present beauty_preset decides alone: a non-string or an unknown word means off, and the
  // beauty and beauty_strength keys are then ignored.
  if (preset != chroma.end()) {
    config.beauty_preset = pexon::session::kBeautyOff;
    if (!preset->is_string()) return;
    const auto& word = preset->get_ref<const std::string&>();
    if (word == "natural") config.beauty_preset = pexon::session::kBeautyNatural;
    if (word == "refined") config.beauty_preset = pexon::session::kBeautyRefined;
    if (word == "polished") config.beauty_preset = pexon::session::kBeautyPolished;
    return;
  }
  auto beauty = chroma.find("beauty");
  // The beauty flag counts as on only when it is the boolean true.
  const bool on = beauty != chroma.end() && beauty->is_boolean() && beauty->get<bool>();
  auto strength = chroma.find("beauty_strength");
  if (strength != chroma.end() && strength->is_number()) {
    if (!on) {
      config.beauty_preset = pexon::session::kBeautyOff;
      return;
    }
    // The clamped strength picks the preset by thresholds: 0.5 gives natural, 0.7 gives refined,
    // and 0.9 or more gives polished.
    const double value = std::clamp(strength->get<double>(), 0.0, 1.0);
    config.beauty_preset = value < 0.625   ? pexon::session::kBeautyNatural
                           : value < 0.875 ? pexon::session::kBeautyRefined
                                           : pexon::session::kBeautyPolished;
    return;
  }
  // A flag without a numeric strength maps on to natural and anything else to off.
  config.beauty_preset = on ? pexon::session::kBeautyNatural : pexon::session::kBeautyOff;
}

void ReadChromaKey(const json& chroma, SessionConfig& config) {
  ReadFloats(chroma, "color", config.color);
  ReadFloats(chroma, "key_color", config.key_color);
  // Each of these members is taken only when it is a number; the others keep their values.
  for (auto [key, field] : {std::pair<const char*, float*>{"contrast", &config.contrast},
                            {"brightness", &config.brightness},
                            {"gamma", &config.gamma},
                            {"similarity", &config.similarity},
                            {"smoothness", &config.smoothness}}) {
    auto it = chroma.find(key);
    if (it != chroma.end() && it->is_number()) *field = it->get<float>();
  }

  // When chroma_key is present the screen starts as kit, not the record's default of none; only an
  // explicit word or a false background changes that.
  config.green_screen = pexon::session::kGreenScreenKit;
  auto screen = chroma.find("green_screen");
  if (screen != chroma.end()) {
    const std::string word = screen->is_string() ? screen->get<std::string>() : std::string();
    if (screen->is_string() && word == "kit") {
      config.green_screen = pexon::session::kGreenScreenKit;
    } else if (screen->is_string() && word == "virtual") {
      config.green_screen = pexon::session::kGreenScreenVirtual;
    } else if (screen->is_string() && word == "none") {
      config.green_screen = pexon::session::kGreenScreenNone;
    } else {
      // Any other value, including a non-string, is logged and leaves kit.
      PEXON_ERROR("chroma", "Session file: {} (got {}); starting with kit",
                  "chroma_key.green_screen must be \"kit\", \"virtual\" or \"none\"", screen->dump());
    }
  } else {
    // Without green_screen, only a background set to false selects none; true or absent keeps kit.
    auto background = chroma.find("background");
    if (background != chroma.end() && background->is_boolean() && !background->get<bool>()) {
      config.green_screen = pexon::session::kGreenScreenNone;
    }
  }

  auto matte = chroma.find("matte_enabled");
  if (matte != chroma.end()) {
    // A non-boolean leaves matte_enabled at its default of off.
    if (matte->is_boolean()) {
      config.matte_enabled = matte->get<bool>();
    } else {
      PEXON_ERROR("chroma",
                  "Session file: chroma_key.matte_enabled must be true or false (got {}); starting "
                  "with Auto-fill off",
                  matte->dump());
    }
  }

  auto quad = chroma.find("matte_quad");
  if (quad != chroma.end() && !quad->is_null()) {
    // Accepted only as exactly 8 numbers, all checked before any is appended, so matte_quad holds
    // either all 8 values or none; null counts as absent.
    bool good = quad->is_array() && quad->size() == 8;
    if (good) {
      for (const auto& element : *quad) good = good && element.is_number();
    }
    if (good) {
      for (const auto& element : *quad) config.matte_quad.push_back(element.get<float>());
    } else {
      PEXON_ERROR("chroma",
                  "Session file: chroma_key.matte_quad must be 8 numbers (got {}); starting without "
                  "an Auto-fill area",
                  quad->dump());
    }
  }

  ReadBeauty(chroma, config);
}

// Accepts only JSON integers from 1 to 2147483647. Each kind is read through its own 64-bit type
// before the range test, so the later get<int32_t> cannot truncate. Floats such as 640.0 are
// refused, as are zero, negatives and 2147483648.
bool PositiveInt32(const json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    return v > 0 && v <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    return v > 0 && v <= std::numeric_limits<std::int32_t>::max();
  }
  return false;
}

void ReadPersonMatte(const json& matte, SessionConfig& config) {
  auto start = matte.find("start");
  // No start key keeps the 0 x 0 smallest size, without a log.
  if (start == matte.end()) return;
  // Both elements must pass, for example [1280, 720]; [1280] or [0, 720] is logged and keeps 0 x
  // 0.
  if (start->is_array() && start->size() == 2 && PositiveInt32((*start)[0]) &&
      PositiveInt32((*start)[1])) {
    config.person_matte_start.width = (*start)[0].get<std::int32_t>();
    config.person_matte_start.height = (*start)[1].get<std::int32_t>();
    return;
  }
  PEXON_ERROR("chroma",
              "Session file: person_matte.start must be [width, height] in pixels (got {}); the "
              "person matte starts at its smallest size",
              start->dump());
}

// Starts from the record's defaults, so every absent key keeps its default. Mistyped camera_name,
// default_camera and language are ignored, while the ReadRequiredString keys throw. camera_zoom,
// chroma_key and person_matte are read only when they are objects.
SessionConfig ReadConfig(const json& root) {
  SessionConfig config;
  ReadRequiredString(root, "camera_id", config.camera_id);
  if (auto it = root.find("camera_name"); it != root.end() && it->is_string()) {
    config.camera_name = it->get<std::string>();
  }
  if (auto it = root.find("default_camera"); it != root.end() && it->is_string()) {
    config.default_camera = it->get<std::string>();
  }
  ReadRequiredString(root, "default_camera_id", config.default_camera_id);
  ReadRequiredString(root, "default_mic_id", config.default_mic_id);
  ReadRequiredString(root, "last_used_mic_id", config.last_used_mic_id);
  ReadRequiredString(root, "last_used_mic_name", config.last_used_mic_name);

  if (auto it = root.find("camera_zoom"); it != root.end() && it->is_object()) {
    ReadCameraZoom(*it, config);
  }
  // True maps to the selfie mirror, matching what UpdateCameraOrientation writes; a non-boolean is
  // logged and keeps the selfie mirror.
  if (auto it = root.find("camera_mirror"); it != root.end()) {
    if (it->is_boolean()) {
      config.camera_mirror =
          it->get<bool>() ? CameraOrientation::kSelfieMirror : CameraOrientation::kUnmirrored;
    } else {
      PEXON_ERROR("camera",
                  "Devices file: camera_mirror must be true or false (got {}); starting with the "
                  "selfie mirror",
                  it->dump());
    }
  }
  if (auto it = root.find("language"); it != root.end() && it->is_string()) {
    config.language = it->get<std::string>();
  }
  if (auto it = root.find("chroma_key"); it != root.end() && it->is_object()) {
    ReadChromaKey(*it, config);
  }
  if (auto it = root.find("person_matte"); it != root.end() && it->is_object()) {
    ReadPersonMatte(*it, config);
  }
  return config;
}

}  // namespace

std::wstring SessionConfigLoader::GetDefaultSessionPath() { return StorageFile(".session.json"); }

std::wstring SessionConfigLoader::GetDevicesPath() { return StorageFile(".devices.json"); }

// Empty input returns at once; otherwise each code point that DecodeUtf8 yields becomes one
// wchar_t.
std::wstring SessionConfigLoader::Utf8ToWide(const std::string& text) {
  std::wstring wide;
  if (text.empty()) return wide;
  for (std::uint32_t cp : pexon::util::DecodeUtf8(text).code_points) {
    wide.push_back(static_cast<wchar_t>(cp));
  }
  return wide;
}

// Encodes each wchar_t as one code point in 1 to 4 UTF-8 bytes; a value above 0x10FFFF or in the
// surrogate range becomes the replacement character. For example, U+00E9 gives 0xC3 0xA9.
std::string SessionConfigLoader::WideToUtf8(const std::wstring& text) {
  std::string out;
  for (wchar_t wc : text) {
    auto cp = static_cast<std::uint32_t>(wc);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = pexon::util::kReplacementCharacter;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Holds the lock for the whole read, so a concurrent UpdateDevices is never seen half done. A
// missing file, a non-object root, a parse error and a type error thrown while reading keys all
// give none.
std::optional<SessionConfig> SessionConfigLoader::Load(const std::wstring& path) {
  std::lock_guard<std::mutex> lock(g_sessionConfigMutex);
  std::ifstream in(ToPath(path), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  try {
    const json root = pexon::util::ParseBoundedJson(text.str());
    if (!root.is_object()) return std::nullopt;
    return ReadConfig(root);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

void SessionConfigLoader::MoveDevicesOutOfSession() {
  std::lock_guard<std::mutex> lock(g_sessionConfigMutex);
  const std::wstring devicesPath = GetDevicesPath();
  if (devicesPath.empty()) return;
  std::error_code ec;
  // An existing devices file is never overwritten here, so this copies only while the devices file
  // is absent.
  if (fs::exists(ToPath(devicesPath), ec)) return;
  const json devices = DevicesInSession(ToPath(GetDefaultSessionPath()), "MoveDevicesOutOfSession");
  // Nothing is written when the session file has none of the device keys, so the devices file
  // appears only when there is something to move.
  if (devices.empty()) return;
  if (WriteJson(ToPath(devicesPath), devices, "MoveDevicesOutOfSession")) {
    PEXON_INFO("camera",
               "Copied the camera and microphone choices from .session.json into .devices.json");
  }
}

// The lock is held across read, change and write, so two updates of different keys cannot
// overwrite each other. `change` must not call Load or any setter of this class, because the mutex
// is not recursive.
bool SessionConfigLoader::UpdateDevices(const std::string& name,
                                        const std::function<void(json&)>& change) {
  std::lock_guard<std::mutex> lock(g_sessionConfigMutex);
  const fs::path devicesPath = ToPath(GetDevicesPath());
  std::error_code ec;
  json devices;
  // Without a storage folder the path is empty and the session path is empty too: the read gives
  // an empty object, and WriteJson logs and returns false.
  if (!devicesPath.empty() && fs::exists(devicesPath, ec)) {
    if (ReadableAsDevices(devicesPath)) {
      devices = LoadJsonOrEmpty(devicesPath, name);
    } else {
      // A damaged file would refuse every later save: it is set aside and a fresh one written.
      SetAsideDamaged(devicesPath, name);
      devices = json::object();
    }
  } else {
    // Until the devices file exists, an update starts from the device keys of the session file, so
    // the first update keeps the older choices.
    devices = DevicesInSession(ToPath(GetDefaultSessionPath()), name);
  }
  // A file holding null loads as null, and it is replaced here by an empty object before `change`
  // sees it.
  if (!devices.is_object()) devices = json::object();
  change(devices);
  return WriteJson(devicesPath, devices, name);
}

void SessionConfigLoader::UpdateCameraIdentity(const std::string& name,
                                               const std::string& uniqueId) {
  UpdateDevices("UpdateCameraIdentity", [&](json& devices) {
    devices["camera_name"] = name;
    devices["camera_id"] = uniqueId;
    // The index key is removed whenever a name and id are stored. The result of the update is
    // discarded.
    devices.erase("camera_index");
  });
}

bool SessionConfigLoader::SetDefaultCamera(const std::string& name, const std::string& uniqueId) {
  return UpdateDevices("SetDefaultCamera", [&](json& devices) {
    devices["default_camera"] = name;
    // An empty id removes the key rather than storing an empty string, so no id from an earlier
    // default remains beside the new name.
    if (!uniqueId.empty()) {
      devices["default_camera_id"] = uniqueId;
    } else {
      devices.erase("default_camera_id");
    }
  });
}

bool SessionConfigLoader::ClearDefaultCamera() {
  return UpdateDevices("ClearDefaultCamera", [](json& devices) {
    devices.erase("default_camera");
    devices.erase("default_camera_id");
  });
}

bool SessionConfigLoader::UpdateMicSelection(const std::string& micId, const std::string& micName) {
  return UpdateDevices("UpdateMicSelection", [&](json& devices) {
    devices["last_used_mic_id"] = micId;
    devices["last_used_mic_name"] = micName;
  });
}

bool SessionConfigLoader::SetDefaultMic(const std::string& micId) {
  return UpdateDevices("SetDefaultMic", [&](json& devices) { devices["default_mic_id"] = micId; });
}

bool SessionConfigLoader::ClearDefaultMic() {
  return UpdateDevices("ClearDefaultMic", [](json& devices) { devices.erase("default_mic_id"); });
}

bool SessionConfigLoader::UpdateCameraZoom(float zoom, float panX, float panY) {
  return UpdateDevices("UpdateCameraZoom", [&](json& devices) {
    // Stored as given; ReadCameraZoom clamps the values when they are loaded.
    devices["camera_zoom"] = json{{"zoom", zoom}, {"pan_x", panX}, {"pan_y", panY}};
  });
}

bool SessionConfigLoader::UpdateCameraOrientation(CameraOrientation orientation) {
  return UpdateDevices("UpdateCameraOrientation", [&](json& devices) {
    // Stored as a boolean, true for the selfie mirror, the form ReadConfig expects.
    devices["camera_mirror"] = orientation == CameraOrientation::kSelfieMirror;
  });
}
