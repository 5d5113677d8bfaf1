// The consistency check of the Compatible and 1.0 formats: missing folders above listed
// entries created from the top down, the walk by depth of 1.0 names, invalid names
// counted, and short AppleDouble companions repaired (only real ones).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disk/simple/KestrelDiskSimple.h"
#include "disk/simple/SimpleObjectNames.h"
#include "tests/disk/support/SimpleDiskSupport.h"

namespace {

using Names = std::vector<std::string>;

struct Counts {
  int issues = 0, fixed = 0, files = 0, directories = 0;
};

// The 70 bytes of an AppleDouble companion with only its Finder Info entry, and the 82
// its repair gives: two entries, the Finder Info moved from 38 to 50 behind an empty
// resource fork entry (id 2, offset 82, length 0).
std::string ShortCompanion() {
  std::string bytes(
      "\x00\x05\x16\x07\x00\x02\x00\x00Mac OS X        \x00\x01"
      "\x00\x00\x00\x09\x00\x00\x00\x26\x00\x00\x00\x20",
      38);
  for (int i = 0; i < 32; i++) bytes.push_back(char('a' + i % 26));
  return bytes;
}
std::string RepairedCompanion() {
  std::string bytes = ShortCompanion().substr(0, 38);
  bytes[25] = 2;
  bytes[33] = 50;
  bytes += std::string("\x00\x00\x00\x02\x00\x00\x00\x52\x00\x00\x00\x00", 12);
  return bytes + ShortCompanion().substr(38);
}

class SimpleCheckTest : public SimpleDiskTest {
 protected:
  using SimpleDiskTest::SimpleDiskTest;

  Counts Check(bool fix = true) {
    Counts c;
    Disk().RunConsistencyCheck(c.issues, c.fixed, c.files, c.directories, fix);
    return c;
  }
  void PutFile(const std::string& path, const std::string& data) { PutObject(ObjectName(path, kSimpleFile), data); }

  // A tree with its folders' objects missing, three "._" files of 70 and 71 bytes (one
  // not an AppleDouble companion at all), and a name the format would never write.
  void OrphansAndShortCompanionsAreRepaired(const std::string& invalidName) {
    config_->archiveFlag.Set(0);  // a repair would keep the short version in the archive
    StartDisk();
    PutFile("/a/b/c", "deep");
    PutFile("/._x", ShortCompanion());
    PutFile("/._y", ShortCompanion() + "!");
    PutFile("/._z", std::string(70, 'z'));
    if (!invalidName.empty()) PutObject(invalidName, "?");

    // Without fixing, what would be fixed counts as issues and nothing changes.
    const Names before = ObjectNames();
    Counts c = Check(false);
    EXPECT_EQ(c.fixed, 0);
    EXPECT_EQ(c.issues, 3 + (invalidName.empty() ? 0 : 1));  // /a, /a/b, /._x
    EXPECT_EQ(ObjectNames(), before);

    c = Check(true);
    EXPECT_EQ(c.fixed, 3);
    EXPECT_EQ(c.issues, invalidName.empty() ? 0 : 1);
    EXPECT_EQ(c.files, 4);
    EXPECT_TRUE(HasObject(ObjectName("/a", kSimpleDirectory)));
    EXPECT_TRUE(HasObject(ObjectName("/a/b", kSimpleDirectory)));
    Reopen();
    EXPECT_EQ(List("/a/b"), Names{"c"});
    EXPECT_EQ(Read("/._x", true), RepairedCompanion());
    EXPECT_EQ(Read("/._y", true), ShortCompanion() + "!");
    EXPECT_EQ(Read("/._z", true), std::string(70, 'z'));

    // Once repaired, a second check finds nothing to do.
    c = Check(true);
    EXPECT_EQ(c.fixed, 0);
    EXPECT_EQ(c.files, 4);
  }
};

class LegacyCheckTest : public SimpleCheckTest {
 protected:
  LegacyCheckTest() : SimpleCheckTest(SimpleFormat::kLegacy) {}
};
class CompatCheckTest : public SimpleCheckTest {
 protected:
  CompatCheckTest() : SimpleCheckTest(SimpleFormat::kCompat) {}
};
using LegacyMemoryCheckTest = LegacyCheckTest;

TEST_P(LegacyCheckTest, OrphansAndShortCompanionsAreRepaired) {
  OrphansAndShortCompanionsAreRepaired("1.bad_2Gname.file");
}

TEST_P(CompatCheckTest, OrphansAndShortCompanionsAreRepaired) { OrphansAndShortCompanionsAreRepaired(""); }

TEST_P(LegacyMemoryCheckTest, MissingFoldersAreCreatedFromTheTopDown) {
  StartDisk();
  PutFile("/a/b/c", "deep");
  Names created;
  Memory().OnWriteStart([&](const std::string& name) { created.push_back(name); });
  const Counts c = Check();
  Memory().OnWriteStart(nullptr);
  EXPECT_EQ(created, (Names{"1.a.dir", "2.a.b.dir"}));
  EXPECT_EQ(c.fixed, 2);
  EXPECT_EQ(c.directories, 2);
  EXPECT_EQ(c.files, 1);
}

TEST_P(LegacyMemoryCheckTest, TheWalkByDepthStopsAfterFiveEmptyLevels) {
  StartDisk();
  MakeDirectory("/a");
  std::string path = "/a";
  for (const char* part : {"/b", "/c", "/d", "/e", "/f"}) {
    path += part;
    MakeDirectory(path);
  }
  Write(path + "/g", "deepest");  // depth 7
  const size_t earlier = Memory().Listings().size();
  const Counts c = Check();
  Names prefixes;
  const auto listings = Memory().Listings();
  for (size_t i = earlier; i < listings.size(); i++) prefixes.push_back(listings[i].prefix);
  Names expected;
  for (int depth = 0; depth <= 12; depth++) expected.push_back(std::to_string(depth) + ".");
  EXPECT_EQ(prefixes, expected);
  EXPECT_EQ(c.directories, 7);  // the root and /a ... /a/b/c/d/e/f
  EXPECT_EQ(c.files, 1);
  EXPECT_EQ(c.issues + c.fixed, 0);
}

TEST_P(LegacyMemoryCheckTest, InvalidNamesCountAsIssues) {
  StartDisk();
  Write("/fine", "x");
  for (const char* name : {"1.upper_2Fcase.file", "1.cut_2.file_", "1.bad_ffutf8.file", "1.a.file.x.attr"})
    PutObject(name, "");
  const Counts c = Check();
  // An attribute object's text is not read by the check: only the three names count.
  EXPECT_EQ(c.issues, 3);
  EXPECT_EQ(c.files, 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, LegacyCheckTest, ::testing::Values(Backend::kMemory, Backend::kS3), BackendName);
INSTANTIATE_TEST_SUITE_P(Backends, CompatCheckTest, ::testing::Values(Backend::kMemory, Backend::kS3), BackendName);
INSTANTIATE_TEST_SUITE_P(Memory, LegacyMemoryCheckTest, ::testing::Values(Backend::kMemory), BackendName);

}  // namespace
