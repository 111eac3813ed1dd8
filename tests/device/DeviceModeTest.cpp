// Device modes from PEXON_DEVICES and their refusal texts.
#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "device/DeviceMode.h"

using namespace pexon::devices;

namespace {

// Runs ParseDeviceMode and returns the invalid_argument text it throws, or "no exception" when the
// value parses, so refusal texts compare as plain strings; any other exception type escapes to the
// test.
std::string InvalidText(const std::optional<std::string>& value) {
  try {
    ParseDeviceMode(value);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "no exception";
}

TEST(DeviceModes, Parsing) {
  EXPECT_EQ(ParseDeviceMode(std::nullopt), DeviceMode::kReal);
  EXPECT_EQ(ParseDeviceMode("real"), DeviceMode::kReal);
  EXPECT_EQ(ParseDeviceMode("stand-in"), DeviceMode::kStandIn);
  EXPECT_EQ(ParseDeviceMode("off"), DeviceMode::kOff);
  // Parsing is exact and case-sensitive: an empty value is refused rather than read as unset, and
  // the refusal echoes the raw value after the equals sign.
  EXPECT_EQ(InvalidText(""), "PEXON_DEVICES=: expected real, stand-in or off");
  EXPECT_EQ(InvalidText("Off"), "PEXON_DEVICES=Off: expected real, stand-in or off");
  EXPECT_EQ(InvalidText("standin"), "PEXON_DEVICES=standin: expected real, stand-in or off");
}

TEST(DeviceModes, Names) {
  EXPECT_EQ(DeviceModeName(DeviceMode::kReal), "real");
  EXPECT_EQ(DeviceModeName(DeviceMode::kStandIn), "stand-in");
  EXPECT_EQ(DeviceModeName(DeviceMode::kOff), "off");
  // 7 is not one of the enum's named values, so the name lookup must throw.
  EXPECT_THROW(DeviceModeName(static_cast<DeviceMode>(7)), std::invalid_argument);
}

// Every query reads PEXON_DEVICES afresh, so setting the variable between calls changes the
// answer; it is unset at the end so later tests see the default.
TEST(DeviceModes, EnvironmentIsReadAtEveryCall) {
  ::unsetenv("PEXON_DEVICES");
  EXPECT_EQ(ProcessDeviceMode(), DeviceMode::kReal);
  EXPECT_TRUE(UsesOsDevices());
  EXPECT_EQ(WhyOff("camera"), "macOS has no camera adapter");
  ::setenv("PEXON_DEVICES", "stand-in", 1);
  EXPECT_FALSE(UsesOsDevices());
  EXPECT_EQ(WhyOff("virtual camera"), "PEXON_DEVICES=stand-in has no virtual camera stand-in");
  ::setenv("PEXON_DEVICES", "off", 1);
  EXPECT_EQ(WhyOff("microphone"), "PEXON_DEVICES=off");
  ::setenv("PEXON_DEVICES", "", 1);
  EXPECT_THROW(WhyOff("camera"), std::invalid_argument);
  ::unsetenv("PEXON_DEVICES");
}

}  // namespace
