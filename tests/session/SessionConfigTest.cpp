// The settings files: tolerant loading of both files, key-by-key device updates through an
// atomic replace, and the one-time move of device keys out of an older session file.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/LogCapture.h"
#include "session/SessionConfig.h"

using pexon::test::LogCapture;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Each test gets a fresh folder named after the process id and the test name, and
// PEXON_STORAGE_ROOT points the loader's storage at it, so both settings files live there.
class SettingsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("pexon-session-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left behind by an earlier run that had the same pid and test name.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    ::setenv("PEXON_STORAGE_ROOT", folder_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("PEXON_STORAGE_ROOT");
    fs::remove_all(folder_);
  }

  fs::path Session() const { return folder_ / ".session.json"; }
  fs::path Devices() const { return folder_ / ".devices.json"; }

  // Binary mode keeps the bytes exactly as given, so byte-for-byte comparisons of file text hold
  // on every platform.
  static void Write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // `Load` takes a wide path, so the path goes through the loader's own UTF-8 conversion, which
  // `PathsLieInTheStorageFolder` checks.
  static std::optional<SessionConfig> LoadText(const fs::path& path, const std::string& text) {
    Write(path, text);
    return SessionConfigLoader::Load(SessionConfigLoader::Utf8ToWide(path.string()));
  }

  fs::path folder_;
};

TEST_F(SettingsFiles, PathsLieInTheStorageFolder) {
  EXPECT_EQ(SessionConfigLoader::WideToUtf8(SessionConfigLoader::GetDevicesPath()),
            (folder_ / ".devices.json").string());
  EXPECT_EQ(SessionConfigLoader::WideToUtf8(SessionConfigLoader::GetDefaultSessionPath()),
            (folder_ / ".session.json").string());
  const std::string text = "Kamera \xC3\xBC \xF0\x9F\x8E\xA5";
  // A text with multi-byte UTF-8 sequences comes back unchanged from wide and back again.
  EXPECT_EQ(SessionConfigLoader::WideToUtf8(SessionConfigLoader::Utf8ToWide(text)), text);
  EXPECT_TRUE(SessionConfigLoader::Utf8ToWide("").empty());
}

TEST_F(SettingsFiles, MissingOrBrokenFilesGiveNone) {
  // A devices file that does not exist loads as none.
  EXPECT_FALSE(SessionConfigLoader::Load(SessionConfigLoader::GetDevicesPath()));
  // Each of these fails the whole load: bad JSON, a top-level value that is not an object, a
  // number where an id string belongs, a null mic id, and a key colour with a non-number in it.
  for (const char* text : {"{", "[1,2]", "\"text\"", R"({"camera_id": 5})",
                           R"({"default_mic_id": null})",
                           R"({"chroma_key": {"color": [1, "x", 1, 1]}})"}) {
    EXPECT_FALSE(LoadText(Devices(), text)) << text;
  }
  // An ignorable wrong type does not spoil the load.
  auto config = LoadText(Devices(), R"({"camera_name": 3, "default_camera": false})");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->camera_name, "");
  EXPECT_FALSE(config->default_camera);
}

TEST_F(SettingsFiles, DefaultsOfAnEmptyObject) {
  auto config = LoadText(Devices(), "{}");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->green_screen, pexon::session::kGreenScreenNone);
  EXPECT_EQ(config->beauty_preset, pexon::session::kBeautyOff);
  EXPECT_EQ(config->camera_mirror, CameraOrientation::kSelfieMirror);
  EXPECT_FLOAT_EQ(config->similarity, 0.435f);
  EXPECT_EQ(config->language, "en");
  EXPECT_EQ(config->key_color, (std::array<float, 3>{0, 1, 0}));
}

TEST_F(SettingsFiles, CameraViewIsClampedOrKept) {
  // Out-of-range values are clamped: zoom 7 becomes 3, pan_x −3 becomes −1, and the missing pan_y
  // stays 0.
  auto config = LoadText(Devices(), R"({"camera_zoom": {"zoom": 7, "pan_x": -3}})");
  ASSERT_TRUE(config);
  EXPECT_FLOAT_EQ(config->camera_zoom, 3.0f);
  EXPECT_FLOAT_EQ(config->camera_pan_x, -1.0f);
  EXPECT_FLOAT_EQ(config->camera_pan_y, 0.0f);

  // 1e39 is beyond the largest float (about 3.4e38), so the whole view falls back: zoom 1, and
  // pan_x 0 even though 0.5 was valid.
  config = LoadText(Devices(), R"({"camera_zoom": {"zoom": 1e39, "pan_x": 0.5}})");
  ASSERT_TRUE(config);
  EXPECT_FLOAT_EQ(config->camera_zoom, 1.0f);
  EXPECT_FLOAT_EQ(config->camera_pan_x, 0.0f);
}

TEST_F(SettingsFiles, MirrorMustBeABool) {
  LogCapture camera("camera");
  auto config = LoadText(Devices(), R"({"camera_mirror": false})");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->camera_mirror, CameraOrientation::kUnmirrored);
  config = LoadText(Devices(), R"({"camera_mirror": "yes"})");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->camera_mirror, CameraOrientation::kSelfieMirror);
  // Only the non-bool value is logged; `false` is accepted silently.
  ASSERT_EQ(camera.Messages().size(), 1u);
  EXPECT_EQ(camera.Messages()[0],
            "Devices file: camera_mirror must be true or false (got \"yes\"); starting with the "
            "selfie mirror");
}

TEST_F(SettingsFiles, GreenScreenWords) {
  struct Case {
    const char* chroma;
    std::int32_t expected;
    bool logged;
  };
  // An empty chroma key gives kit; `background` picks kit or none; a `green_screen` word wins over
  // `background`; a wrongly cased word or a number falls back to kit and logs once.
  const Case cases[] = {
      {R"({})", pexon::session::kGreenScreenKit, false},
      {R"({"background": false})", pexon::session::kGreenScreenNone, false},
      {R"({"background": true})", pexon::session::kGreenScreenKit, false},
      {R"({"green_screen": "virtual", "background": false})", pexon::session::kGreenScreenVirtual,
       false},
      {R"({"green_screen": "none"})", pexon::session::kGreenScreenNone, false},
      {R"({"green_screen": "Virtual"})", pexon::session::kGreenScreenKit, true},
      {R"({"green_screen": 1})", pexon::session::kGreenScreenKit, true},
  };
  for (const auto& c : cases) {
    // A fresh capture each round, so the log count belongs to this case alone.
    LogCapture chroma("chroma");
    auto config = LoadText(Session(), std::string(R"({"chroma_key": )") + c.chroma + "}");
    ASSERT_TRUE(config) << c.chroma;
    EXPECT_EQ(config->green_screen, c.expected) << c.chroma;
    EXPECT_EQ(chroma.Messages().size(), c.logged ? 1u : 0u) << c.chroma;
  }
  LogCapture chroma("chroma");
  LoadText(Session(), R"({"chroma_key": {"green_screen": "Virtual"}})");
  EXPECT_EQ(chroma.Messages().at(0),
            "Session file: chroma_key.green_screen must be \"kit\", \"virtual\" or \"none\" (got "
            "\"Virtual\"); starting with kit");
}

TEST_F(SettingsFiles, BeautyPresetAndItsOlderForm) {
  struct Case {
    const char* chroma;
    std::uint8_t expected;
  };
  // In the older form, `beauty` false gives off whatever the strength; with `beauty` true,
  // strengths 0.1, 0.7, 0.875 and 2 give natural, refined, polished and polished, and no strength
  // gives natural. A `beauty_preset` word overrides both, and a wrongly cased one gives off.
  const Case cases[] = {
      {R"({"beauty": true, "beauty_strength": 0.7})", pexon::session::kBeautyRefined},
      {R"({"beauty": true, "beauty_strength": 0.875})", pexon::session::kBeautyPolished},
      {R"({"beauty": true, "beauty_strength": 2})", pexon::session::kBeautyPolished},
      {R"({"beauty": true, "beauty_strength": 0.1})", pexon::session::kBeautyNatural},
      {R"({"beauty": false, "beauty_strength": 0.9})", pexon::session::kBeautyOff},
      {R"({"beauty": true})", pexon::session::kBeautyNatural},
      {R"({"beauty_preset": "natural", "beauty": true, "beauty_strength": 1})",
       pexon::session::kBeautyNatural},
      {R"({"beauty_preset": "Polished", "beauty": true})", pexon::session::kBeautyOff},
  };
  for (const auto& c : cases) {
    auto config = LoadText(Session(), std::string(R"({"chroma_key": )") + c.chroma + "}");
    ASSERT_TRUE(config) << c.chroma;
    EXPECT_EQ(config->beauty_preset, c.expected) << c.chroma;
  }
}

TEST_F(SettingsFiles, MatteSettings) {
  LogCapture chroma("chroma");
  auto config = LoadText(Session(), R"({"chroma_key": {"matte_enabled": true,
      "matte_quad": [0, 0, 1, 0, 1, 1, 0, 1]}, "person_matte": {"start": [640, 360]}})");
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->matte_enabled);
  // The quad is stored as eight numbers, four x,y corners, and `start` becomes width and height.
  EXPECT_EQ(config->matte_quad.size(), 8u);
  EXPECT_EQ(config->person_matte_start.width, 640);
  EXPECT_EQ(config->person_matte_start.height, 360);
  EXPECT_TRUE(chroma.Messages().empty());

  // Each wrong shape falls back and logs once: 1 is not a bool, a two-number quad is dropped, and
  // 640.0 is not an integer pixel count, giving three lines.
  config = LoadText(Session(), R"({"chroma_key": {"matte_enabled": 1, "matte_quad": [1, 2]},
      "person_matte": {"start": [640.0, 360]}})");
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->matte_enabled);
  EXPECT_TRUE(config->matte_quad.empty());
  EXPECT_EQ(config->person_matte_start.width, 0);
  const auto lines = chroma.Messages();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2],
            "Session file: person_matte.start must be [width, height] in pixels (got [640.0,360]); "
            "the person matte starts at its smallest size");
}

TEST_F(SettingsFiles, UpdatesWriteSortedIndentedFilesAndKeepOtherKeys) {
  Write(Devices(), R"({"zzz": {"kept": true}, "camera_index": 3})");
  SessionConfigLoader::UpdateCameraIdentity("Cam", "id-1");
  ASSERT_TRUE(SessionConfigLoader::SetDefaultCamera("Cam", ""));
  ASSERT_TRUE(SessionConfigLoader::UpdateCameraOrientation(CameraOrientation::kSelfieMirror));
  // Keys come out sorted with two-space indents and a final newline; the unknown "zzz" survives,
  // while `camera_index` from the old file is gone.
  EXPECT_EQ(Read(Devices()),
            "{\n  \"camera_id\": \"id-1\",\n  \"camera_mirror\": true,\n  \"camera_name\": "
            "\"Cam\",\n  \"default_camera\": \"Cam\",\n  \"zzz\": {\n    \"kept\": true\n  }\n}\n");
  // No leftover .tmp file, so the update writes a temporary file and replaces the target with it.
  EXPECT_FALSE(fs::exists(folder_ / ".devices.json.tmp"));

  ASSERT_TRUE(SessionConfigLoader::SetDefaultCamera("Cam", "id-1"));
  ASSERT_TRUE(SessionConfigLoader::SetDefaultMic("mic-1"));
  ASSERT_TRUE(SessionConfigLoader::UpdateMicSelection("mic-2", "USB mic"));
  ASSERT_TRUE(SessionConfigLoader::UpdateCameraZoom(2.0f, 0.5f, -0.25f));
  // The values written by the separate updates above all read back together, so each update keeps
  // the keys written by the others.
  auto config = SessionConfigLoader::Load(SessionConfigLoader::GetDevicesPath());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->camera_mirror, CameraOrientation::kSelfieMirror);
  EXPECT_EQ(config->default_camera_id, "id-1");
  EXPECT_EQ(config->default_mic_id, "mic-1");
  EXPECT_EQ(config->last_used_mic_name, "USB mic");
  EXPECT_FLOAT_EQ(config->camera_pan_y, -0.25f);

  ASSERT_TRUE(SessionConfigLoader::ClearDefaultCamera());
  ASSERT_TRUE(SessionConfigLoader::ClearDefaultMic());
  // The clears remove the default camera name, its id and the default mic id, and touch nothing
  // else.
  const json devices = json::parse(Read(Devices()));
  EXPECT_FALSE(devices.contains("default_camera"));
  EXPECT_FALSE(devices.contains("default_camera_id"));
  EXPECT_FALSE(devices.contains("default_mic_id"));
  EXPECT_TRUE(devices.contains("zzz"));
}

TEST_F(SettingsFiles, BrokenDevicesFileIsSetAsideAndRewrittenWithOnlyTheChange) {
  Write(Devices(), "{ broken");
  LogCapture camera("camera");
  ASSERT_TRUE(SessionConfigLoader::SetDefaultMic("mic-9"));
  // The unreadable file is moved aside byte for byte and replaced by a file holding only this
  // change.
  EXPECT_EQ(json::parse(Read(Devices())), (json{{"default_mic_id", "mic-9"}}));
  EXPECT_EQ(Read(folder_ / ".devices.json.damaged"), "{ broken");
  ASSERT_FALSE(camera.Messages().empty());
  EXPECT_EQ(camera.Messages()[0], "SetDefaultMic: the damaged '" + Devices().string() + "' was set aside as '" +
                                   Devices().string() + ".damaged'");
}

TEST_F(SettingsFiles, ANullDevicesFileReadsAsEmpty) {
  // A JSON null counts as an empty object, not as damage: the save writes "{}\n" and nothing is
  // set aside.
  Write(Devices(), "null");
  EXPECT_TRUE(SessionConfigLoader::ClearDefaultMic());
  EXPECT_EQ(Read(Devices()), "{}\n");
  EXPECT_FALSE(fs::exists(folder_ / ".devices.json.damaged"));
}

TEST_F(SettingsFiles, WithoutStorageFolderNothingIsWritten) {
  const char* home = std::getenv("HOME");
  const std::string savedHome = home ? home : "";
  ::setenv("HOME", "", 1);
  ::unsetenv("PEXON_STORAGE_ROOT");
  LogCapture camera("camera");
  EXPECT_FALSE(SessionConfigLoader::SetDefaultMic("x"));
  EXPECT_TRUE(SessionConfigLoader::GetDevicesPath().empty());
  // HOME is put back before the `.at(0)` check, which throws if nothing was logged.
  if (home) ::setenv("HOME", savedHome.c_str(), 1);
  EXPECT_EQ(camera.Messages().at(0), "SetDefaultMic: no storage folder to write to");
}

TEST_F(SettingsFiles, UnwritableFolderFailsAndLeavesTheTarget) {
  Write(Devices(), R"({"default_mic_id": "old"})");
  // A directory sitting at the temporary path makes the write fail before the target is touched,
  // so the old value must survive.
  fs::create_directory(folder_ / ".devices.json.tmp");  // the temporary file cannot be opened
  LogCapture camera("camera");
  EXPECT_FALSE(SessionConfigLoader::SetDefaultMic("new"));
  EXPECT_EQ(camera.Messages().at(0), "SetDefaultMic: cannot write '" + Devices().string() + "'");
  EXPECT_EQ(json::parse(Read(Devices()))["default_mic_id"], "old");
}

TEST_F(SettingsFiles, ADamagedDevicesFileIsSetAsideAndSavesGoOn) {
  // An array, a string, a number past the double range, and truncated JSON are each treated as
  // damage.
  for (const char* damaged : {"[1,2]", "\"text\"", "{\"camera_zoom\": 1e400}", "{\"a\":"}) {
    SCOPED_TRACE(damaged);
    Write(Devices(), damaged);
    // Removes the previous round's damaged copy, so the read below sees only this round's file.
    fs::remove(folder_ / ".devices.json.damaged");
    LogCapture camera("camera");
    ASSERT_TRUE(SessionConfigLoader::UpdateCameraOrientation(CameraOrientation::kUnmirrored));
    EXPECT_EQ(Read(folder_ / ".devices.json.damaged"), damaged);
    EXPECT_EQ(json::parse(Read(Devices())), (json{{"camera_mirror", false}}));
    ASSERT_FALSE(camera.Messages().empty());
    EXPECT_NE(camera.Messages().back().find("was set aside as"), std::string::npos) << camera.Messages().back();
    // The next save reads the fresh file.
    ASSERT_TRUE(SessionConfigLoader::UpdateCameraZoom(2.0f, 0.0f, 0.0f));
    EXPECT_EQ(json::parse(Read(Devices()))["camera_mirror"], false);
  }
}

TEST_F(SettingsFiles, AnOutOfRangeNumberInTheSessionIsTakenAsEmpty) {
  // The session's device choices are read once, on the first save of an older installation.
  Write(Session(), R"({"camera_id": "cam-1", "x": 1e400})");
  LogCapture camera("camera");
  // The unparsable session is logged and skipped: its camera_id is not carried over, and the
  // devices file holds only the mic.
  ASSERT_TRUE(SessionConfigLoader::SetDefaultMic("m"));
  EXPECT_EQ(json::parse(Read(Devices())), (json{{"default_mic_id", "m"}}));
  ASSERT_FALSE(camera.Messages().empty());
  EXPECT_NE(camera.Messages().front().find("parse failed"), std::string::npos) << camera.Messages().front();
}

TEST_F(SettingsFiles, FirstUpdateOfAnOlderInstallationCarriesTheSessionChoices) {
  Write(Session(), R"({"camera_id": "cam-1", "language": "de", "default_mic_id": "m"})");
  ASSERT_TRUE(SessionConfigLoader::SetDefaultCamera("Cam", "cam-2"));
  // Only the device keys (camera_id, default_mic_id) are copied from the session, `language` is
  // not, and the change is applied on top.
  EXPECT_EQ(json::parse(Read(Devices())), (json{{"camera_id", "cam-1"},
                                                {"default_mic_id", "m"},
                                                {"default_camera", "Cam"},
                                                {"default_camera_id", "cam-2"}}));
}

TEST_F(SettingsFiles, MoveDevicesOutOfSessionRunsOnce) {
  Write(Session(), R"({"camera_id": "cam-1", "default_mic_id": "m", "chroma_key": {}})");
  LogCapture camera("camera");
  SessionConfigLoader::MoveDevicesOutOfSession();
  // `chroma_key` stays behind; the session keeps its own copies of the device keys, which are
  // copied, not removed.
  EXPECT_EQ(json::parse(Read(Devices())), (json{{"camera_id", "cam-1"}, {"default_mic_id", "m"}}));
  EXPECT_EQ(camera.Messages().at(0),
            "Copied the camera and microphone choices from .session.json into .devices.json");
  EXPECT_TRUE(json::parse(Read(Session())).contains("camera_id"));

  Write(Session(), R"({"camera_id": "other"})");
  // A second call does not copy again: the changed session camera_id never reaches the devices
  // file.
  SessionConfigLoader::MoveDevicesOutOfSession();
  EXPECT_EQ(json::parse(Read(Devices()))["camera_id"], "cam-1");
}

TEST_F(SettingsFiles, SessionWithoutDeviceKeysCreatesNoDevicesFile) {
  Write(Session(), R"({"language": "fr"})");
  SessionConfigLoader::MoveDevicesOutOfSession();
  // With no device keys to copy, no devices file is created.
  EXPECT_FALSE(fs::exists(Devices()));
}

}  // namespace
