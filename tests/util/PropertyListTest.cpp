/*
 * Tests PropertyList. Parse reads an XML property list whose top element is a dict and returns
 * only its top-level string values, refusing malformed text. Load reads from a file first, refuses
 * a file over kMaxFileBytes, and names a missing file in its error text.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/EngineProcess.h"
#include "util/PropertyList.h"

using pexon::util::PropertyList;

namespace {

// The sample holds a doctype, a comment, character and entity references, an empty string, values
// of other types and a nested dict, with a key after the nested dict to show that parsing carries
// on past nesting.
constexpr const char* kInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<!-- the bundle's settings -->
<dict>
  <key>CFBundleIdentifier</key>
  <string>pexon.app.mac-vcam-extension</string>
  <key>Escaped</key><string>a &amp; b &lt;c&gt; &#x41;&#66;</string>
  <key>Empty</key><string/>
  <key>Number</key><integer>5</integer>
  <key>Flag</key><true/>
  <key>Nested</key><dict><key>Inner</key><string>x</string><key>List</key><array><string>y</string></array></dict>
  <key>Later</key><string>z</string>
</dict>
</plist>
)";

}  // namespace

TEST(PropertyList, ReadsTopLevelStringsAndTreatsOtherValuesAsMissing) {
  auto list = PropertyList::Parse(kInfo);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->String("CFBundleIdentifier"), "pexon.app.mac-vcam-extension");
  EXPECT_EQ(list->String("Escaped"), "a & b <c> AB");
  EXPECT_EQ(list->String("Empty"), "");
  EXPECT_EQ(list->String("Later"), "z");
  // Keys inside the nested dict are not visible at the top level, and values that are not strings
  // read as absent.
  for (const char* missing : {"Number", "Flag", "Nested", "Inner", "List", "Absent"}) {
    EXPECT_EQ(list->String(missing), std::nullopt) << missing;
  }
}

TEST(PropertyList, MalformedDocumentsAreUnreadable) {
  // The value of one key is 100 nested arrays.
  const std::string deep = "<plist><dict><key>k</key>" + std::string(200, ' ') + [] {
    std::string open, close;
    for (int i = 0; i < 100; ++i) open += "<array>", close += "</array>";
    return open + close;
  }() + "</dict></plist>";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"not xml", "hello"},
      {"top is an array", "<plist><array><string>a</string></array></plist>"},
      {"no plist element", "<dict><key>a</key><string>b</string></dict>"},
      {"unclosed dict", "<plist><dict><key>a</key><string>b</string>"},
      {"key without value", "<plist><dict><key>a</key></dict></plist>"},
      {"value without key", "<plist><dict><string>b</string></dict></plist>"},
      {"mismatched close", "<plist><dict><key>a</key><string>b</key></dict></plist>"},
      {"unknown entity", "<plist><dict><key>a</key><string>&bogus;</string></dict></plist>"},
      {"bad character reference", "<plist><dict><key>a</key><string>&#0;</string></dict></plist>"},
      {"unclosed comment", "<plist><!-- <dict></dict></plist>"},
      {"text between tags", "<plist><dict>stray<key>a</key><string>b</string></dict></plist>"},
      {"trailing element", "<plist><dict></dict></plist><plist/>"},
      {"nesting too deep", deep},
  };
  for (const auto& c : cases) EXPECT_FALSE(PropertyList::Parse(c.text)) << c.name;
}

TEST(PropertyList, LoadReportsMissingAndOversizedFiles) {
  pexon::test::TempDir dir;
  std::string error;
  EXPECT_FALSE(PropertyList::Load(dir.path() / "absent.plist", &error));
  EXPECT_NE(error.find("absent.plist"), std::string::npos);

  const auto big = dir.path() / "big.plist";
  // The file is one byte past kMaxFileBytes.
  std::ofstream(big) << std::string(PropertyList::kMaxFileBytes + 1, ' ');
  EXPECT_FALSE(PropertyList::Load(big, &error));

  const auto good = dir.path() / "Info.plist";
  std::ofstream(good) << kInfo;
  auto list = PropertyList::Load(good, &error);
  // On failure, the assertion prints the error text.
  ASSERT_TRUE(list) << error;
  EXPECT_EQ(list->String("Later"), "z");
}
