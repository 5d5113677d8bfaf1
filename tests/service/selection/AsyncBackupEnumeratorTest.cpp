// kd-test-labels: threads
// The oracle's background count over temporary trees: files and bytes that would be backed
// up, the per-type and per-group entries, restarting and cancelling, and the counters and
// type entries read from another thread while the walk runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/BackupJobConfig.h"
#include "foundation/text/KestrelFileTypes.h"
#include "service/selection/BackupJobOracle.h"
#include "service/selection/SelectionCodes.h"
#include "tests/support/Eventually.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Builds a real directory tree per test, has a BackupJobOracle count it in the background and
// compares totals and per-type entries with figures known from the files written. The fixture's
// helpers write the files and add one folder to the oracle's job; a test then starts the count,
// waits until the oracle reports it inactive and only then checks the final numbers. Entries are
// copied into rows keyed by name, so they can be looked up in whatever order the oracle visits
// them. One test hands the oracle to a second thread and takes it back through a join.
struct TypeRow {
  int count = 0;
  int64_t size = 0;
  int state = 0;
  std::vector<std::string> members;
};

// Copies the entries out, so the checks don't depend on the visit. Looking up a missing name with
// [] adds an all-zero row, so a test that counts the rows must do so before its lookups.
std::map<std::string, TypeRow> TypeRows(BackupJobOracle& oracle) {
  std::map<std::string, TypeRow> rows;
  oracle.ForEachType([&](const FileTypeCounts& e) {
    TypeRow& row = rows[e.name];
    row.count = e.fileCount;
    row.size = e.totalSize;
    row.state = e.state;
    for (int i = 0; i < e.members.Count(); i++) row.members.emplace_back(e.members.Get(i).c_str());
    // Sorted so that the expected members can be written in a fixed order; capitals sort first,
    // giving ".JPG" before ".jpg".
    std::sort(row.members.begin(), row.members.end());
    return true;
  });
  return rows;
}

class Enumeration : public ::testing::Test {
 protected:
  void Write(const std::string& name, size_t bytes) {
    const std::string path = tree_.File(name);
    fs::create_directories(fs::path(path).parent_path());
    WriteWholeFile(path, std::string(bytes, 'x'));
  }
  // The job's one folder over the tree.
  BackupDirectoryConfig& Folder(int includeType = itAllFiles, std::vector<const char*> fileList = {}) {
    // The job takes over the raw pointer, and the returned reference is good only while the job
    // keeps the folder. A second call adds a second folder instead of changing the first.
    auto* d = new BackupDirectoryConfig();
    d->directoryName.Set(tree_.Path().c_str());
    d->includeType.Set(static_cast<IncludeTypeSetting>(includeType));
    for (const char* t : fileList) d->fileList.value.Add(t);
    oracle_.Job().AddBackupDirectory(d);
    return *d;
  }
  bool Finished() {
    return Eventually([&] { return !oracle_.BackupEnumerationActive(); });
  }

  // Declared before the oracle and so destroyed after it: a count still running at the end of a
  // test is stopped before its tree is deleted.
  TempDir tree_{"enum"};
  BackupJobOracle oracle_{std::make_unique<BackupJobConfig>()};
};

TEST_F(Enumeration, CountsFilesBytesAndTypes) {
  Write("a.txt", 5);
  Write("b.JPG", 10);
  Write("sub/c.jpg", 20);
  Write("noext", 7);
  Write("x.abcdefghijklmnopqrstuvwxyz", 1);
  Write("sub/y.ABCDEFGHIJKLMNOPQRSTUVWXYZ", 2);
  // Starting at -1 shows that the call itself writes the zeros when no count has run yet.
  int count = -1;
  int64_t size = -1;
  oracle_.GetEnumerationCounts(count, size);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(size, 0);

  oracle_.StartBackupEnumeration(Folder(), true);
  ASSERT_TRUE(Finished());
  oracle_.GetEnumerationCounts(count, size);
  // Six files of 5 + 10 + 20 + 7 + 1 + 2 = 45 bytes.
  EXPECT_EQ(count, 6);
  EXPECT_EQ(size, 45);

  const int pictures = GetFileTypeCategory("b.jpg");
  const int documents = GetFileTypeCategory("a.txt");
  ASSERT_NE(pictures, 0);
  ASSERT_NE(documents, 0);
  const std::string pictureGroup = kFileTypeGroupPrefix + std::to_string(pictures);
  const std::string documentGroup = kFileTypeGroupPrefix + std::to_string(documents);
  std::map<std::string, TypeRow> rows = TypeRows(oracle_);
  // One lower-case entry for both spellings; the group lists both; no extension, no group;
  // a long extension is cut and still counted once.
  EXPECT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[".jpg"].count, 2);
  EXPECT_EQ(rows[".jpg"].size, 30);
  EXPECT_EQ(rows[".jpg"].state, kTypeUnchecked);
  EXPECT_EQ(rows[pictureGroup].count, 2);
  EXPECT_EQ(rows[pictureGroup].members, (std::vector<std::string>{".JPG", ".jpg"}));
  EXPECT_EQ(rows[".txt"].count, 1);
  EXPECT_EQ(rows[documentGroup].members, std::vector<std::string>{".txt"});
  EXPECT_EQ(rows[""].count, 1);
  EXPECT_EQ(rows[""].size, 7);
  EXPECT_TRUE(rows[""].members.empty());
  // The dot and the first 18 letters remain, so both long names fall into one lower-case entry of
  // 1 + 2 = 3 bytes.
  EXPECT_EQ(rows[".abcdefghijklmnopqr"].count, 2);
  EXPECT_EQ(rows[".abcdefghijklmnopqr"].size, 3);
}

TEST_F(Enumeration, TypesLeftOutByTheFilterAreCountedAndAListedGroupChecksItsMembers) {
  Write("a.jpg", 3);
  Write("b.txt", 4);
  const int pictures = GetFileTypeCategory("a.jpg");
  const std::string group = kFileTypeGroupPrefix + std::to_string(pictures);
  oracle_.StartBackupEnumeration(Folder(itAllButListedTypes, {group.c_str()}), true);
  ASSERT_TRUE(Finished());
  int count = 0;
  int64_t size = 0;
  oracle_.GetEnumerationCounts(count, size);
  // Only b.txt passes the filter and reaches the totals, while the .jpg entry below still counts
  // the file that was left out.
  EXPECT_EQ(count, 1);
  EXPECT_EQ(size, 4);
  std::map<std::string, TypeRow> rows = TypeRows(oracle_);
  EXPECT_EQ(rows[".jpg"].count, 1);
  EXPECT_EQ(rows[".jpg"].state, kTypeCheckedByGroup);
  EXPECT_EQ(rows[group].state, kTypeUnchecked);
  EXPECT_EQ(rows[".txt"].state, kTypeUnchecked);

  // Without countTypes there are no entries.
  oracle_.StartBackupEnumeration(*oracle_.Job().backupDirectories.First(), false);
  ASSERT_TRUE(Finished());
  EXPECT_TRUE(TypeRows(oracle_).empty());
}

TEST_F(Enumeration, ASecondStartReplacesTheFirstAndCancelDiscardsTheCount) {
  for (int i = 0; i < 3000; i++) Write("big/f" + std::to_string(i), 1);
  Write("small/a", 10);
  Write("small/b", 20);
  BackupDirectoryConfig& whole = Folder();
  BackupDirectoryConfig small(whole, false);
  small.directoryName.Set(tree_.File("small").c_str());

  oracle_.StartBackupEnumeration(whole, false);
  // Waits until the first walk has counted something, so the restart normally meets it midway. The
  // second condition ends the wait when the walk is already over.
  ASSERT_TRUE(Eventually([&] {
    int count = 0;
    int64_t size = 0;
    oracle_.GetEnumerationCounts(count, size);
    return count > 0 || !oracle_.BackupEnumerationActive();
  }));
  oracle_.StartBackupEnumeration(small, false);
  ASSERT_TRUE(Finished());
  int count = 0;
  int64_t size = 0;
  oracle_.GetEnumerationCounts(count, size);
  // Just small/a and small/b, 10 + 20 bytes; anything carried over from the 3000 files of the
  // first walk would show here.
  EXPECT_EQ(count, 2);
  EXPECT_EQ(size, 30);

  oracle_.CancelBackupEnumeration();
  EXPECT_FALSE(oracle_.BackupEnumerationActive());
  oracle_.GetEnumerationCounts(count, size);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(size, 0);
  // A count in progress is stopped by the oracle's end.
  oracle_.StartBackupEnumeration(whole, true);
}

TEST_F(Enumeration, CountsAndTypesReadWhileTheWalkRuns) {
  const char* extensions[] = {".jpg", ".JPG", ".txt", ".pdf", ".mp3", "", ".c", ".Jpg"};
  // As 40 is a multiple of 8, a directory holds a single extension: d0 gets files 0, 40, 80 and so
  // on, all ".jpg". The three spellings of .jpg thus meet only across directories, 500 files each,
  // 1500 in the merged entry.
  for (int i = 0; i < 4000; i++) Write("d" + std::to_string(i % 40) + "/f" + std::to_string(i) + extensions[i % 8], 2);
  oracle_.StartBackupEnumeration(Folder(), true);
  // The reader is the oracle's one caller until the count ends.
  std::atomic<int> reads{0};
  std::atomic<bool> decreased{false};
  GuardedThread reader([&] {
    int last = 0;
    // At least one read, also when a fast walk has ended before this thread runs.
    do {
      int count = 0;
      int64_t size = 0;
      oracle_.GetEnumerationCounts(count, size);
      if (count < last) decreased = true;
      last = count;
      int64_t typed = 0;
      // Summing the fields makes the reader touch each entry's count and member list while the
      // walk may still be extending them.
      oracle_.ForEachType([&](const FileTypeCounts& e) {
        typed += e.fileCount + e.members.Count();
        return true;
      });
      reads++;
    } while (oracle_.BackupEnumerationActive());
  });
  // The reader leaves its loop only when the count is inactive, so after the join the totals are
  // final and this thread may call the oracle again.
  reader.join();
  EXPECT_FALSE(decreased.load());
  EXPECT_GT(reads.load(), 0);
  int count = 0;
  int64_t size = 0;
  oracle_.GetEnumerationCounts(count, size);
  EXPECT_EQ(count, 4000);
  EXPECT_EQ(size, 8000);
  std::map<std::string, TypeRow> rows = TypeRows(oracle_);
  EXPECT_EQ(rows[".jpg"].count, 1500);
  EXPECT_EQ(rows[""].count, 500);
}

}  // namespace
