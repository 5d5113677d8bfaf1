// kd-test-labels: threads
// The backup's read-ahead thread: files come back as they are on disk, in their plan's
// order, within its limits; what it did not read is the caller's.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backup/engine/FileReadAhead.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

std::string Content(int i, int64_t size) {
  std::string s(size_t(size), '\0');
  for (size_t k = 0; k < s.size(); k++) s[k] = char((i * 131 + int(k) * 7) & 0xff);
  return s;
}

class FileReadAheadTest : public ::testing::Test {
 protected:
  // Files f000.. in folder "a", each size bytes.
  void MakeFiles(int count, int64_t size) {
    fs::create_directories(dir_.File("a"));
    for (int i = 0; i < count; i++) WriteWholeFile(Name(i), Content(i, size));
  }
  std::string Name(int i) const {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", i);
    return dir_.File(std::string("a/") + name);
  }
  // The file as the search lists it: its device and inode now (or none, when missing).
  bool Plan(FileReadAhead& ahead, int i, int64_t size) {
    const std::string path = Name(i);
    struct stat st {};
    lstat(path.c_str(), &st);
    const CStr folder(dir_.File("a").c_str());
    return ahead.Plan(i, folder, folder, CStr(fs::path(path).filename().c_str()), CStr(path.c_str()), size,
                      int64_t(st.st_dev), int64_t(st.st_ino));
  }
  TempDir dir_;
};

TEST_F(FileReadAheadTest, FilesComeBackAsTheyAreAndTheThreadGoesOnAsTheyAreTaken) {
  constexpr int kFiles = int(FileReadAhead::kHeldFiles) + 16;
  MakeFiles(kFiles, 1000);
  FileReadAhead ahead;
  for (int i = 0; i < kFiles; i++) ASSERT_TRUE(Plan(ahead, i, 1000));
  // The thread stops at the limit of files held, and goes on when one is taken.
  const int lastHeld = int(FileReadAhead::kHeldFiles) - 1;
  ahead.WaitUntilDone(lastHeld);
  KReadAheadFile file;
  ASSERT_TRUE(ahead.Take(0, file));
  EXPECT_EQ(std::string(file.data.begin(), file.data.end()), Content(0, 1000));
  ahead.WaitUntilDone(lastHeld + 1);
  for (int i = 1; i < kFiles; i++) {
    ahead.WaitUntilDone(i);
    ASSERT_TRUE(ahead.Take(i, file)) << i;
    EXPECT_EQ(std::string(file.data.begin(), file.data.end()), Content(i, 1000)) << i;
    EXPECT_EQ(file.status.st_size, 1000);
  }
}

TEST_F(FileReadAheadTest, WhatItCannotOrNeedNotReadIsTheCallers) {
  MakeFiles(6, 100);
  WriteWholeFile(Name(2), Content(2, FileReadAhead::kMaxFileSize + 1));
  fs::remove(Name(3));
  FileReadAhead ahead;
  EXPECT_TRUE(Plan(ahead, 0, 100));
  EXPECT_TRUE(Plan(ahead, 1, 100));
  // Planned by a size it no longer has, or larger than a file read ahead may be.
  EXPECT_TRUE(Plan(ahead, 2, 100));
  EXPECT_TRUE(Plan(ahead, 3, 100));
  EXPECT_FALSE(Plan(ahead, 4, FileReadAhead::kMaxFileSize + 1));
  EXPECT_TRUE(Plan(ahead, 5, 100));
  KReadAheadFile file;
  ahead.WaitUntilDone(5);
  // Taking a file drops the ones planned before it.
  ASSERT_TRUE(ahead.Take(1, file));
  EXPECT_FALSE(ahead.Take(0, file));
  EXPECT_FALSE(file.read);
  EXPECT_FALSE(ahead.Take(2, file));
  EXPECT_FALSE(ahead.Take(3, file));
  EXPECT_FALSE(ahead.Take(4, file));
  ASSERT_TRUE(ahead.Take(5, file));
  EXPECT_EQ(std::string(file.data.begin(), file.data.end()), Content(5, 100));
}

}  // namespace
