// The monitor's settings store without windows: values, numbers, the user-defaults file
// and the legacy XML file it falls back to.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "foundation/port/KestrelPaths.h"
#include "monitor/settings/KDMConfiguration.h"
#include "monitor/settings/KDMSettingsNames.h"
#include "shell/desktop/KDUserDefaults.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestRoot.h"

namespace {

// The tests cover a store of ordered name and value pairs, read back as text, numbers or number
// pairs, and its two sources on disk. Save writes the pairs as one group of the user-defaults
// file, beside keys that belong to others. Load takes that group when it is present, even if
// empty, and turns to the legacy XML file only when it is not. The two helpers of the fixture put
// either source in place, so a test decides which of them Load finds.
class MonitorSettingsTest : public ::testing::Test {
 protected:
  void WriteLegacy(const std::string& text) {
    const std::string folder = GetUserPreferencesFolder().c_str();
    std::filesystem::create_directories(folder);
    // The name is appended without a separator, so the folder text has to end in a slash.
    WriteWholeFile(folder + kMonitorSettingsFileName, text);
  }
  void WriteDefaults(const std::string& text) {
    std::filesystem::create_directories(GetUserPreferencesFolder().c_str());
    WriteWholeFile(UserDefaultsPath().c_str(), text);
  }
  TestRoot root_;
};

TEST_F(MonitorSettingsTest, SetValueReplacesInPlaceAndAppendsNewNames) {
  KDMConfiguration c;
  c.SetValue("a", "1");
  c.SetValue("b", "2");
  // An existing name is changed where it stands: a stays ahead of b and the count stays 2. The
  // call gives back the stored text.
  EXPECT_STREQ(c.SetValue("a", "3").c_str(), "3");
  ASSERT_EQ(c.Entries().size(), 2u);
  EXPECT_STREQ(c.Entries()[0].name.c_str(), "a");
  EXPECT_STREQ(c.Entries()[0].value.c_str(), "3");
  EXPECT_STREQ(c.GetValue("A", "d").c_str(), "d");  // names are case-sensitive
  EXPECT_STREQ(c.GetValue("missing").c_str(), "");
}

TEST_F(MonitorSettingsTest, NumbersAndPairs) {
  // GetInt reads the leading number, so "640,480" gives 640, and a number too large for an int
  // stops at 2147483647. GetIntPair needs a comma; without one the caller's default comes back
  // whole, and with nothing after it the second number is 0.
  struct Case {
    const char* stored;
    int asInt;
    std::pair<int, int> asPair;
  };
  const Case cases[] = {
      {"12", 12, {-1, -1}},     // no comma: the default pair
      {"  -7x", -7, {-1, -1}},  // blanks and a sign, stops at the first other character
      {"abc", 0, {-1, -1}},     // no digits
      {"", 0, {-1, -1}},        // empty: the default pair
      {"640,480", 640, {640, 480}},
      {"3,", 3, {3, 0}},
      {"99999999999", 2147483647, {-1, -1}},
  };
  for (const Case& c : cases) {
    KDMConfiguration config;
    config.SetValue("v", c.stored);
    // The default 5 is for a missing name only. Stored text without digits, even empty text, gives
    // 0.
    EXPECT_EQ(config.GetInt("v", 5), c.asInt) << c.stored;
    EXPECT_EQ(config.GetIntPair("v", {-1, -1}), c.asPair) << c.stored;
  }
  KDMConfiguration config;
  EXPECT_EQ(config.GetInt(monitor_settings::kShowDock, 1), 1);
  config.SetInt("n", -3);
  config.SetIntPair("p", {10, -20});
  EXPECT_STREQ(config.GetValue("n").c_str(), "-3");
  EXPECT_STREQ(config.GetValue("p").c_str(), "10,-20");
}

TEST_F(MonitorSettingsTest, SaveWritesAPrivateFileReadBackInOrder) {
  KDMConfiguration saved;
  // The values are ones a line-based file could damage: blanks, an equals sign, an empty field
  // between commas, and no text at all.
  saved.SetValue(monitor_settings::kGatewayUserName, "user name = x");
  saved.SetValue("backuppreview.prewviewList.cwidths", "120,,80");
  saved.SetValue("empty", "");
  ASSERT_TRUE(saved.Save(kMonitorSettingsFileName));
  // Other keys of the file are kept.
  ASSERT_TRUE(WriteUserDefault("KDLastCrashReportCheck", "1700000000"));

  struct stat st {};
  ASSERT_EQ(stat(UserDefaultsPath().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Replaced, not written in place: a new inode each time.
  const ino_t before = st.st_ino;
  ASSERT_TRUE(saved.Save(kMonitorSettingsFileName));
  ASSERT_EQ(stat(UserDefaultsPath().c_str(), &st), 0);
  // A replacement written beside the old file cannot share its inode number, as both exist until
  // the swap; writing in place would keep the number.
  EXPECT_NE(st.st_ino, before);
  EXPECT_EQ(ReadUserDefault("KDLastCrashReportCheck").value_or(""), "1700000000");

  KDMConfiguration loaded;
  loaded.Load(kMonitorSettingsFileName);
  EXPECT_STREQ(loaded.GetValue(monitor_settings::kGatewayUserName).c_str(), "user name = x");
  EXPECT_STREQ(loaded.GetValue("backuppreview.prewviewList.cwidths").c_str(), "120,,80");
  // A stored empty value counts as present, so the default "d" is not used.
  EXPECT_STREQ(loaded.GetValue("empty", "d").c_str(), "");
  // Three, not four: the crash report key is in the same file but outside the store's group.
  EXPECT_EQ(loaded.Entries().size(), 3u);
}

TEST_F(MonitorSettingsTest, LegacyFileIsReadOnlyWithoutTheDefaultsGroup) {
  // The root element is in lower case here and still accepted, unlike the names of its children,
  // whose case counts.
  WriteLegacy(
      "<?xml version=\"1.0\"?>\n<monitorconfiguration><monitor.size>800,600</monitor.size>"
      "<Show.Dock>0</Show.Dock><empty/><deep><inner>1</inner></deep></monitorconfiguration>");
  KDMConfiguration c;
  c.Load(kMonitorSettingsFileName);
  EXPECT_EQ(c.GetIntPair("monitor.size", {0, 0}), std::make_pair(800, 600));
  EXPECT_STREQ(c.GetValue("Show.Dock", "x").c_str(), "0");  // child names keep their case
  EXPECT_STREQ(c.GetValue("empty", "x").c_str(), "");
  // Loading leaves the legacy file where it was.
  EXPECT_TRUE(std::filesystem::exists(GetUserPreferencesFolder().c_str() + std::string(kMonitorSettingsFileName)));

  // An empty group in the defaults counts as present: the file is not read.
  WriteDefaults("[MonitorConfiguration]\n");
  KDMConfiguration suppressed;
  // The legacy file still holds its values, so an empty store shows that it was not read.
  suppressed.Load(kMonitorSettingsFileName);
  EXPECT_TRUE(suppressed.Entries().empty());

  // Saving an empty store keeps the group, so the file stays unread.
  std::filesystem::remove(UserDefaultsPath().c_str());
  // With the defaults file gone, Save itself has to write the empty group.
  KDMConfiguration empty;
  ASSERT_TRUE(empty.Save(kMonitorSettingsFileName));
  KDMConfiguration again;
  again.Load(kMonitorSettingsFileName);
  EXPECT_TRUE(again.Entries().empty());
}

TEST_F(MonitorSettingsTest, UnreadableOrForeignLegacyFileLeavesTheStoreAlone) {
  // Refused for three reasons: another root element, a root that is never closed, and text that is
  // not XML.
  const char* texts[] = {"<Other><a>1</a></Other>", "<MonitorConfiguration><a>1</a>", "not xml"};
  for (const char* text : texts) {
    WriteLegacy(text);
    KDMConfiguration c;
    // Set before loading, so the test sees both that nothing is cleared and that nothing is added,
    // such as the complete a element of the unclosed text.
    c.SetValue("kept", "1");
    c.Load(kMonitorSettingsFileName);
    ASSERT_EQ(c.Entries().size(), 1u) << text;
    EXPECT_STREQ(c.GetValue("kept").c_str(), "1");
  }
}

}  // namespace
