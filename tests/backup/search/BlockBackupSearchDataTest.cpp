// The block backup's search against a seeded vault database: new, updated and missing
// entries, time-zone shifts, alwaysBackup, other jobs' files, and files rewritten with
// their old time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "backup/db/BackupDB.h"
#include "backup/search/BackupDirectorySearch.h"
#include "backup/search/BlockBackupSearchData.h"
#include "config/BackupDirectoryConfig.h"
#include "config/BackupJobConfig.h"
#include "foundation/files/KFileFinder.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;

constexpr int kJob = 1;
constexpr int kOtherJob = 2;
constexpr int64_t kTime = 1700000000;

void SetTime(const std::string& path, int64_t time) {
  const struct timeval times[2] = {{time, 0}, {time, 0}};
  ASSERT_EQ(lutimes(path.c_str(), times), 0) << path;
}

KFoundFile Stat(const std::string& path) {
  KFoundFile f;
  EXPECT_TRUE(GetFileInfo(path.c_str(), f)) << path;
  return f;
}

class BlockSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    top = dir.File("top");
    fs::create_directories(top);
    db.Open(dir.File("vault-backup.db").c_str());
    db.AttachSearchDB(dir.File("vault-search.db").c_str());
    folder.directoryName.value = top.c_str();
  }
  void TearDown() override { db.DetachSearchDB(); }

  // A file on disk with the time kTime.
  std::string MakeFile(const std::string& relative, const std::string& bytes = "data") {
    const std::string path = top + "/" + relative;
    fs::create_directories(fs::path(path).parent_path());
    WriteWholeFile(path, bytes);
    SetTime(path, kTime);
    return path;
  }

  // A current version in the vault; a stream of dataLength bytes behind metadataLength
  // bytes of header and metadata.
  int64_t Seed(const std::string& path, int job, int64_t lastModified, int64_t dataLength, int64_t inode = 0,
               int type = 0, int64_t metadataLength = 0) {
    BackupFileRecord r;
    r.fileId = db.NextFileId();
    const fs::path p(path);
    r.directoryId = db.GetDirectoryId(p.parent_path().c_str(), true);
    r.filename = p.filename().c_str();
    r.size = dataLength + metadataLength;
    r.dataOffset = metadataLength;
    r.type = type;
    r.lastModified = lastModified;
    r.addedInBackupId = 1;
    r.backupJobId = job;
    r.deviceId = 2049;
    r.deviceFileId = inode;
    db.AddFile(r);
    return r.fileId;
  }
  // Seeds the vault with the file as it is on disk now.
  int64_t SeedAsIs(const std::string& path, int job = kJob, int64_t metadataLength = 0) {
    const KFoundFile f = Stat(path);
    return Seed(path, job, f.modifiedTime, f.fileSize, f.deviceFileID, BlockBackupSearchData::EntryType(f),
                metadataLength);
  }

  // Runs the search of the folder for the job; the result rows as
  // "<path relative to the top>:<status>:<type>:<old file id or -1>".
  // Each search starts from a new search database, as a backup run's does.
  Lines Search(int job = kJob, BackupJobConfig* jobConfig = nullptr) {
    db.DetachSearchDB();
    fs::remove(dir.File("vault-search.db"));
    db.AttachSearchDB(dir.File("vault-search.db").c_str());
    BackupJobConfig defaults;
    db.SeedSearchDirectories(job);
    BackupDirectorySearch search(&folder, false);
    BlockBackupSearchData data(&db, jobConfig ? jobConfig : &defaults, job, nullptr);
    data.SetBackupDirectory(&folder);
    EXPECT_TRUE(search.Search(&data, true, nullptr, false, true, true, true));
    data.FinishSearch();
    found = data.FoundCount();
    changed = data.ChangedCount();
    Lines out;
    int64_t last = -1;
    BackupSearchFile f;
    while (db.GetNextSearchFile(last, 7, f)) {
      std::string path = std::string(f.path.c_str()) + "/" + f.filename.c_str();
      path = path.size() > top.size() ? path.substr(top.size() + 1) : path;
      out.push_back(path + ":" + std::to_string(f.status) + ":" + std::to_string(f.type) + ":" +
                    std::to_string(f.oldFileId));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir;
  std::string top;
  BackupDB db;
  BackupDirectoryConfig folder;
  int found = 0, changed = 0;
};

TEST_F(BlockSearch, NewUpdatedAndMissingEntries) {
  const int64_t keep = SeedAsIs(MakeFile("keep.txt"));
  const std::string changedPath = MakeFile("changed.txt");
  const int64_t changedId = Seed(changedPath, kJob, kTime - 60, 4);
  MakeFile("new.txt");
  MakeFile("sub/inner.txt");
  const int64_t subId = Seed(top + "/sub", kJob, 0, 0, 0, kFileTypeDirectory);  // the folder's time differs
  const int64_t gone = Seed(top + "/gone.txt", kJob, kTime, 4);
  const int64_t oldFolderFile = Seed(top + "/oldsub/x.txt", kJob, kTime, 4);  // a folder no longer there
  Seed(top + "/theirs.txt", kOtherJob, kTime, 4);                             // another job's, not on disk
  Seed(top + "/oldsub/y.txt", kOtherJob, kTime, 4);
  fs::create_directory_symlink(dir.Path(), top + "/link");
  ASSERT_EQ(mkfifo((top + "/fifo").c_str(), 0600), 0);
  (void)keep;

  EXPECT_EQ(Search(), (Lines{"changed.txt:4:0:" + std::to_string(changedId), "fifo:1:4:-1",
                             "gone.txt:2:0:" + std::to_string(gone), "link:1:2:-1", "new.txt:1:0:-1",
                             "oldsub/x.txt:2:0:" + std::to_string(oldFolderFile), "sub/inner.txt:1:0:-1",
                             "sub:4:1:" + std::to_string(subId)}));
  EXPECT_EQ(found, 6);  // files, links and the fifo; the folder "sub" is no file of the run's total
  EXPECT_EQ(changed, 6);
}

TEST_F(BlockSearch, TimeShiftsAndAlwaysBackup) {
  struct Case {
    const char* what;
    int64_t shift;
    bool ignoreTZChanges, alwaysBackup, updated;
  };
  const Case cases[] = {
      {"same time", 0, false, false, false},
      {"one hour later, zone changes ignored", 3600, true, false, false},
      {"one hour earlier, zone changes ignored", -3600, true, false, false},
      {"twelve hours", 12 * 3600, true, false, false},
      {"one hour, zone changes counted", 3600, false, false, true},
      {"thirteen hours", 13 * 3600, true, false, true},
      {"half an hour", 1800, true, false, true},
      {"alwaysBackup", 0, false, true, true},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string name = "f" + std::to_string(i) + ".txt";
    const std::string path = MakeFile(name);
    const KFoundFile f = Stat(path);
    const int64_t id = Seed(path, kJob, kTime - c.shift, f.fileSize, f.deviceFileID);
    BackupJobConfig job;
    job.ignoreTZChanges.value = c.ignoreTZChanges;
    folder.alwaysBackup.value = c.alwaysBackup;
    Lines mine;
    for (const std::string& line : Search(kJob, &job))
      if (line.rfind(name + ":", 0) == 0) mine.push_back(line);
    EXPECT_EQ(mine, c.updated ? Lines{name + ":4:0:" + std::to_string(id)} : Lines{});
  }
}

TEST_F(BlockSearch, FileRewrittenWithItsOldTimeIsUpdated) {
  // Same time, other length.
  const std::string longer = MakeFile("longer.txt", "old");
  const int64_t longerId = SeedAsIs(longer);
  WriteWholeFile(longer, "new and longer");
  SetTime(longer, kTime);
  // Same time and length, replaced by a new file (a new inode).
  const std::string replaced = MakeFile("replaced.txt", "old!");
  const int64_t replacedId = SeedAsIs(replaced);
  const std::string fresh = MakeFile("fresh.tmp", "new!");
  fs::rename(fresh, replaced);
  // Untouched files: one whose stream holds extended attributes before its data, one
  // recorded without an inode.
  SeedAsIs(MakeFile("xattrs.txt", "payload"), kJob, 2 + 40);
  const std::string noInode = MakeFile("noinode.txt");
  Seed(noInode, kJob, kTime, Stat(noInode).fileSize, 0);

  EXPECT_EQ(Search(),
            (Lines{"longer.txt:4:0:" + std::to_string(longerId), "replaced.txt:4:0:" + std::to_string(replacedId)}));
}

TEST_F(BlockSearch, EntryOfAnotherKindIsUpdated) {
  const std::string path = MakeFile("entry");
  const int64_t id = Seed(path, kJob, kTime, 0, 0, kFileTypeDirectory);
  EXPECT_EQ(Search(), (Lines{"entry:4:0:" + std::to_string(id)}));
}

TEST_F(BlockSearch, OtherJobsFilesAreNeverMarkedMissing) {
  const std::string shared = MakeFile("shared.txt");
  SeedAsIs(shared, kJob);
  SeedAsIs(shared, kOtherJob);  // added last: the first of its name in the table
  Seed(top + "/theirs.txt", kOtherJob, kTime, 4);
  Seed(top + "/theirs-too.txt", kOtherJob, kTime, 4);
  // shared.txt is compared with this job's own version; the other job's files stay.
  EXPECT_EQ(Search(kJob), Lines{});
  // The other job finds its own file gone.
  Lines other = Search(kOtherJob);
  ASSERT_EQ(other.size(), 2u);
  EXPECT_EQ(other[0].substr(0, 15), "theirs-too.txt:");
  EXPECT_EQ(other[1].substr(0, 13), "theirs.txt:2:");
}

TEST_F(BlockSearch, CancelStopsTheWalk) {
  MakeFile("a");
  MakeFile("b");
  db.SeedSearchDirectories(kJob);
  BackupJobConfig job;
  std::atomic<bool> cancel{true};
  BackupDirectorySearch search(&folder, false);
  BlockBackupSearchData data(&db, &job, kJob, &cancel);
  EXPECT_FALSE(search.Search(&data, true, nullptr, false, true, true, true));
  EXPECT_EQ(data.FoundCount(), 0);
}

}  // namespace
