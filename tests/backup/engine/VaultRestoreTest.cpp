// kd-test-labels: threads
// Restores from a backup vault on s3rver through the vault engine's worker: a whole tree
// back byte for byte with modes, times, extended attributes, links and hard links; names
// as long as names may be; a file at its name only as stored; a file that changed while
// the backup read it; the restore's events and history line; overwrite off; the folder
// depth limit; cancels; and
// what the engine does with a vault database or stored data it cannot trust (bad names,
// links out of the destination, blocks under another key or damaged, surplus data).
// Browsing the backups of a vault.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backup/engine/BackupReporting.h"
#include "disk/vocabulary/DirectoryList.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/crypto/KestrelMachineID.h"
#include "foundation/port/KFileAccess.h"
#include "foundation/port/KestrelRestoreTemporaries.h"
#include "tests/backup/support/ChunkTestSupport.h"
#include "tests/backup/support/RestoreTestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/QueryRows.h"

namespace fs = std::filesystem;

namespace {

void MakeFolder(const std::string& path, mode_t mode) {
  fs::create_directories(path);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

void MakeFile(const std::string& path, const std::string& bytes, mode_t mode) {
  WriteWholeFile(path, bytes);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

std::string Field(const std::string& record, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const size_t at = record.find(key);
  if (at == std::string::npos) return "";
  size_t start = at + key.size();
  size_t end;
  if (record[start] == '"') {
    start++;
    end = record.find('"', start);
  } else {
    end = record.find_first_of(",}", start);
  }
  return record.substr(start, end - start);
}

ino_t Inode(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class VaultRestore : public VaultRestoreTest {
 protected:
  // The sample tree "<work>/source/src": nested folders, files of 0, 40 and 100 bytes and
  // 20 MB, a link, extended attributes and a hard-linked pair, with modes and old times.
  std::string MakeSampleTree() {
    const std::string src = work_.File("source/src");
    MakeFolder(src + "/docs/deep/nested", 0755);
    MakeFile(src + "/docs/empty.txt", "", 0644);
    MakeFile(src + "/docs/small.txt", std::string(40, 's'), 0640);
    MakeFile(src + "/docs/deep/nested/hundred.bin", SeededBytes(100, 7), 0600);
    SetUserXattr(src + "/docs/deep/nested/hundred.bin", "user.note", "hello");
    SetUserXattr(src + "/docs", "user.folder", "f");
    MakeFile(src + "/big.bin", SeededBytes(20 * 1024 * 1024, 11), 0644);
    MakeFile(src + "/docs/pair1", SeededText(5000, 3), 0664);
    EXPECT_EQ(link((src + "/docs/pair1").c_str(), (src + "/docs/deep/pair2").c_str()), 0);
    EXPECT_EQ(symlink("docs/small.txt", (src + "/link").c_str()), 0);
    EXPECT_EQ(chmod((src + "/docs").c_str(), 0750), 0);
    // Times last, innermost first: adding entries changes a folder's time.
    int64_t t = 1400000000;
    for (const char* path : {"/docs/empty.txt", "/docs/small.txt", "/docs/deep/nested/hundred.bin", "/big.bin",
                             "/docs/pair1", "/link", "/docs/deep/nested", "/docs/deep", "/docs", ""})
      SetTimes(src + path, t += 86400);
    return src;
  }

  // The versions a folder item of src restores (the folder's own and everything below
  // it): "count|sum of sizes".
  std::string VersionsBelow(const std::string& src) {
    const std::string parent = src.substr(0, src.rfind('/'));
    return vault_
        ->Query(
            "select count(*) || '|' || sum(size) from files join directories using (directoryid) where "
            "(path = '" +
            parent + "' and filename = 'src') or path = '" + src + "' or substr(path, 1, length('" + src +
            "') + 1) = '" + src + "/'")
        .at(0);
  }
};

TEST_F(VaultRestore, TreeComesBackWholeWithLinksTimesAndAttributes) {
  const std::string src = MakeSampleTree();
  const int backupId = BackUp(src);
  // Below the backed-up folder: a backup run keeps no entry of that folder itself.
  const std::vector<TreeEntry> original = ReadTree(src);
  ASSERT_EQ(RunSummaries(Log()), std::vector<std::string>{"COMPLETE/0"});

  RunRestore(ItemList(backupId, src, work_.File("restored/src"), true));
  const std::vector<TreeEntry> restored = ReadTree(work_.File("restored/src"));
  EXPECT_EQ(restored, original);
  EXPECT_EQ(Inode(work_.File("restored/src/docs/pair1")), Inode(work_.File("restored/src/docs/deep/pair2")));
  EXPECT_NE(Inode(work_.File("restored/src/docs/pair1")), Inode(src + "/docs/pair1"));
  EXPECT_TRUE(Leftovers(work_.File("restored")).empty());

  // Every version was written once, but the second of the pair was linked.
  const std::string versions = VersionsBelow(src);
  const int count = std::stoi(versions);
  const long long bytes = std::stoll(versions.substr(versions.find('|') + 1));
  const long long pairSize = std::stoll(vault_->Query("select size from files where filename='pair2'").at(0));
  const RecordingActivityLog::Summary summary = LastSummary();
  EXPECT_EQ(summary.result, "RESTORE COMPLETE");
  EXPECT_EQ(summary.totalFileCount, count - 1);
  EXPECT_EQ(summary.totalBackupSize, bytes - pairSize);
  EXPECT_EQ(summary.errorCount, 0);
  EXPECT_EQ(summary.jobName, "");

  const std::vector<Event> events = Events();
  ASSERT_EQ(events.size(), 4u);  // the backup's two, then the restore's
  EXPECT_EQ(events[2].tagAndMessage, "restore/started");
  EXPECT_EQ(events[3].tagAndMessage, "restore/success");
  const std::string uuid = Field(events[2].record, "uuid");
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_NE(uuid, Field(events[0].record, "uuid"));
  const auto head = [&](const Event& e) {
    return "{\"loginticket\":\"restore-ticket\",\"uuid\":\"" + uuid + "\",\"bucket_name\":\"" + vault_->Bucket() +
           "\",\"backup_guid\":\"" + kTestVaultGUID +
           "\",\"backup_job_name\":\"\",\"retention_period\":0,\"backup_schedule\":-1,\"backup_job_config_count\":1,"
           "\"machine_id\":\"" +
           std::string(GetMachineID().c_str()) +
           "\",\"computer_name\":\"Test Mac\",\"product_id\":14,\"product_version\":97,\"platform_id\":2,"
           "\"timestamp\":" +
           Field(e.record, "timestamp");
  };
  EXPECT_EQ(events[2].record, head(events[2]) + "}");
  EXPECT_EQ(events[3].record,
            head(events[3]) +
                ",\"restore_result\":{\"items_to_restore\":1,\"items_restored\":" + std::to_string(count - 1) +
                ",\"total_restore_size\":" + std::to_string(bytes - pairSize) + ",\"error_count\":0}}");

  // The 40-byte file lies inline in its row: no chunk is fetched for it.
  const int gets = ChunkGets();
  RunRestore(ItemList(backupId, src + "/docs/small.txt", work_.File("single/small.txt"), false));
  EXPECT_EQ(ReadWholeFile(work_.File("single/small.txt")), std::string(40, 's'));
  EXPECT_EQ(ChunkGets(), gets);

  // The pair restored by two operations: two whole files.
  RunRestore(ItemList(backupId, src + "/docs/pair1", work_.File("apart/pair1"), false));
  RunRestore(ItemList(backupId, src + "/docs/deep/pair2", work_.File("apart/pair2"), false));
  EXPECT_EQ(ReadWholeFile(work_.File("apart/pair2")), SeededText(5000, 3));
  EXPECT_NE(Inode(work_.File("apart/pair1")), Inode(work_.File("apart/pair2")));
}

TEST_F(VaultRestore, AnOlderBackupGivesBackOldBytesAndDeletedFiles) {
  const std::string src = work_.File("source/src");
  MakeFolder(src + "/sub", 0755);
  MakeFile(src + "/a.txt", "the first text", 0644);
  MakeFile(src + "/gone.txt", "deleted after the first backup", 0644);
  MakeFile(src + "/sub/big.bin", SeededBytes(3 * 1048576, 5), 0644);
  MakeFile(src + "/sub/same.bin", SeededBytes(200000, 6), 0644);
  const std::vector<TreeEntry> first = ReadTree(src);
  const int older = BackUp(src);

  MakeFile(src + "/a.txt", "the second, longer text", 0644);
  std::string big = SeededBytes(3 * 1048576, 5);
  big[1500000] ^= 1;
  MakeFile(src + "/sub/big.bin", big, 0644);
  fs::remove(src + "/gone.txt");
  // Changes within the second of the first backup must still show.
  SetTimes(src + "/a.txt", 1500000000);
  SetTimes(src + "/sub/big.bin", 1500000000);
  const std::vector<TreeEntry> second = ReadTree(src);
  const int newer = BackUp(src);
  ASSERT_NE(older, newer);

  RunRestore(ItemList(older, src, work_.File("older/src"), true));
  RunRestore(ItemList(newer, src, work_.File("newer/src"), true));
  // Folder times are those of each backup's folder entries; the files are what counts here.
  const auto files = [](const std::vector<TreeEntry>& tree) {
    std::vector<std::string> out;
    for (const TreeEntry& e : tree)
      if (e.kind == "file") out.push_back(e.path + "=" + e.content);
    return out;
  };
  EXPECT_EQ(files(ReadTree(work_.File("older/src"))), files(first));
  EXPECT_EQ(files(ReadTree(work_.File("newer/src"))), files(second));
  EXPECT_EQ(RunSummaries(Log()),
            (std::vector<std::string>{"COMPLETE/0", "COMPLETE/0", "RESTORE COMPLETE/0", "RESTORE COMPLETE/0"}));
}

TEST_F(VaultRestore, ExistingTargetsStayWithOverwriteOffAndAreReplacedWithoutOldCopies) {
  const std::string src = work_.File("source/src");
  MakeFolder(src + "/sub", 0755);
  MakeFile(src + "/a.txt", "new a", 0644);
  MakeFile(src + "/sub/b.txt", "new b", 0644);
  const int backupId = BackUp(src);

  const std::string dst = work_.File("dst/src");
  MakeFolder(dst + "/sub", 0700);
  MakeFile(dst + "/a.txt", "old a", 0600);
  MakeFile(dst + "/sub/b.txt", "old b", 0600);
  RunRestore(ItemList(backupId, src, dst, true, kRestoreKeepExisting));
  EXPECT_EQ(ReadWholeFile(dst + "/a.txt"), "old a");
  EXPECT_EQ(ReadWholeFile(dst + "/sub/b.txt"), "old b");
  EXPECT_EQ(LastSummary().totalFileCount, 0);
  EXPECT_EQ(LastSummary().errorCount, 0);
  EXPECT_EQ(LastSummary().result, "RESTORE COMPLETE");

  RunRestore(ItemList(backupId, src, dst, true));
  EXPECT_EQ(ReadWholeFile(dst + "/a.txt"), "new a");
  EXPECT_EQ(ReadWholeFile(dst + "/sub/b.txt"), "new b");
  EXPECT_EQ(LastSummary().totalFileCount, std::stoi(VersionsBelow(src)));
  EXPECT_TRUE(Leftovers(work_.File("dst")).empty());
}

TEST_F(VaultRestore, FoldersDeeperThanTheLimitEndTheRestore) {
  struct Case {
    int levels;
    const char* result;
  };
  for (const Case& c : {Case{99, "RESTORE COMPLETE"}, Case{100, "RESTORE FAILED"}}) {
    SCOPED_TRACE(c.levels);
    VaultSeeder seeder(Engine());
    std::string path = "/deep" + std::to_string(c.levels);
    for (int i = 1; i <= c.levels; i++) path += "/d";
    seeder.AddInline(path, "leaf.txt", "leaf", 4, 0);
    seeder.Finish();
    const std::string dst = work_.File("depth" + std::to_string(c.levels));
    RunRestore(ItemList(seeder.BackupId(), "/deep" + std::to_string(c.levels), dst, true));
    EXPECT_EQ(LastSummary().result, c.result);
    std::string leaf = dst;
    for (int i = 1; i <= c.levels; i++) leaf += "/d";
    EXPECT_EQ(fs::exists(leaf + "/leaf.txt"), c.levels == 99);
  }
  const std::vector<Event> events = Events();
  ASSERT_EQ(events.size(), 4u);  // two restores, no backup run
  EXPECT_EQ(events[3].tagAndMessage, "restore/failed");
  EXPECT_NE(events[3].record.find("\"restore_result\":{\"error_code\":\"xInvalidDirectory\",\"error_details\":"
                                  "\"Exceeding maximum nested directories during restore: /deep100/d/d"),
            std::string::npos)
      << events[3].record;
}

TEST_F(VaultRestore, CancelLeavesNoTemporaryFile) {
  const std::string src = work_.File("source/src");
  MakeFolder(src, 0755);
  MakeFile(src + "/first.txt", SeededText(300, 1), 0644);
  MakeFile(src + "/second.bin", SeededBytes(20 * 1024 * 1024, 5), 0644);
  const int backupId = BackUp(src);

  auto* list = ItemList(backupId, src + "/first.txt", work_.File("dst/first.txt"), false);
  list->AddFile((src + "/second.bin").c_str(), work_.File("dst/second.bin").c_str(), false, false, backupId, true, 0);
  RunRestoreCancelling(list, [&] { return fs::exists(work_.File("dst/first.txt")); });
  EXPECT_EQ(LastSummary().result, "RESTORE CANCELED");
  EXPECT_EQ(Events().back().tagAndMessage, "restore/aborted");
  EXPECT_FALSE(fs::exists(work_.File("dst/second.bin")));
  EXPECT_TRUE(Leftovers(work_.File("dst")).empty());
  EXPECT_TRUE(Engine().Chunks().DownloadedChunks().empty());  // the chunk cache went with the restore
}

TEST_F(VaultRestore, NamesAsLongAsTheFileSystemAllowsComeBackAsFilesHardLinksAndLinks) {
  const std::string src = work_.File("source/src");
  MakeFolder(src, 0755);
  // A name of length bytes: its length, a kind letter, then that letter.
  const auto name = [](size_t length, char kind) {
    const std::string head = std::to_string(length) + kind;
    return head + std::string(length - head.size(), kind);
  };
  const size_t lengths[] = {240, 246, 250, 255};
  for (const size_t length : lengths) {
    MakeFile(src + "/" + name(length, 'f'), SeededText(3000, int(length)), 0640);
    ASSERT_EQ(link((src + "/" + name(length, 'f')).c_str(), (src + "/" + name(length, 'h')).c_str()), 0);
    ASSERT_EQ(symlink(name(length, 'f').c_str(), (src + "/" + name(length, 'l')).c_str()), 0);
  }
  SetTimes(src, 1400000000);
  const std::vector<TreeEntry> original = ReadTree(src);
  ASSERT_EQ(original.size(), 3 * std::size(lengths));
  const int backupId = BackUp(src);
  ASSERT_EQ(RunSummaries(Log()), std::vector<std::string>{"COMPLETE/0"});

  // Into an empty folder, then over what that restore wrote.
  const std::string dst = work_.File("restored/src");
  for (const char* pass : {"new", "over"}) {
    SCOPED_TRACE(pass);
    RunRestore(ItemList(backupId, src, dst, true));
    EXPECT_EQ(LastSummary().result, "RESTORE COMPLETE");
    EXPECT_EQ(ReadTree(dst), original);
    for (const size_t length : lengths)
      EXPECT_EQ(Inode(dst + "/" + name(length, 'f')), Inode(dst + "/" + name(length, 'h'))) << length;
    EXPECT_TRUE(Leftovers(work_.File("restored")).empty());
  }
}

// A restored file appears under its own name only as it was stored: its mode, owner,
// extended attributes and times are set before it takes the name, so a private file is
// never readable by others for a moment, also where it replaces an older file.
TEST_F(VaultRestore, AFileTakesItsNameOnlyWithItsStoredModeAttributesAndTimes) {
  const std::string src = work_.File("source/src");
  MakeFolder(src, 0755);
  const struct {
    const char* name;
    mode_t mode;
  } files[] = {{"private.txt", 0600}, {"readonly.txt", 0400}, {"shared.txt", 0644}, {"script.sh", 0750}};
  for (const auto& f : files) {
    MakeFile(src + "/" + f.name, SeededText(2000, int(f.mode)), f.mode);
    SetUserXattr(src + "/" + f.name, "user.kind", f.name);
    SetTimes(src + "/" + f.name, 1300000000 + f.mode);
  }
  const std::vector<TreeEntry> original = ReadTree(src);
  const int backupId = BackUp(src);

  // What each entry was at the moment it took its name.
  std::vector<TreeEntry> placed;
  SetRestorePlacementObserver([&](const char* temporary, const char* target) {
    const std::string from(temporary), to(target);
    for (TreeEntry e : ReadTree(from.substr(0, from.rfind('/')))) {
      if (e.path != from.substr(from.rfind('/') + 1)) continue;
      e.path = to.substr(to.rfind('/') + 1);
      placed.push_back(e);
    }
  });
  struct ObserverEnd {
    ~ObserverEnd() { SetRestorePlacementObserver(nullptr); }
  } observerEnd;
  const std::string dst = work_.File("dst/src");
  MakeFolder(dst, 0755);
  MakeFile(dst + "/private.txt", "an older file, open to all", 0666);
  for (const char* pass : {"new", "over"}) {
    SCOPED_TRACE(pass);
    placed.clear();
    RunRestore(ItemList(backupId, src, dst, true));
    std::sort(placed.begin(), placed.end(), [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; });
    EXPECT_EQ(placed, original);
    EXPECT_EQ(ReadTree(dst), original);
  }
}

// A file that changes while a backup reads it is read once more and stored as it then is;
// one that keeps changing is an error that names it, gets no version, and its previous
// version stays current and restores.
TEST_F(VaultRestore, AFileChangedWhileItIsReadIsReadAgainOrKeepsItsPreviousVersion) {
  const std::string src = work_.File("source/src");
  MakeFolder(src, 0755);
  const std::string once = src + "/once.bin", always = src + "/always.bin";
  MakeFile(once, SeededBytes(3 * 1048576, 1), 0644);
  MakeFile(always, SeededBytes(3 * 1048576, 2), 0644);
  const int first = BackUp(src);
  const std::vector<TreeEntry> before = ReadTree(src);

  // New contents, then changes in the middle of the reads: once.bin during its first
  // read only (rewritten shorter), always.bin during every read (grown).
  MakeFile(once, SeededBytes(3 * 1048576 + 7, 3), 0644);
  MakeFile(always, SeededBytes(3 * 1048576 + 7, 4), 0644);
  const std::string onceFinal = SeededBytes(1500000, 5);
  std::map<std::string, int> reads;  // the worker's alone while the run lasts
  SetBackupReadObserver([&](const char* path, int64_t bytesRead) {
    if (bytesRead != 1048576) return;  // between the first and the second piece
    const int read = ++reads[path];
    if (path == once && read == 1) WriteWholeFile(once, onceFinal);
    if (path == always) std::ofstream(always, std::ios::binary | std::ios::app) << "more";
  });
  struct ObserverEnd {
    ~ObserverEnd() { SetBackupReadObserver(nullptr); }
  } observerEnd;
  const int second = BackUp(src);
  SetBackupReadObserver(nullptr);
  EXPECT_EQ(reads[once], 2);
  EXPECT_EQ(reads[always], 2);
  EXPECT_EQ(RunSummaries(Log()), (std::vector<std::string>{"COMPLETE/0", "COMPLETE WITH ERRORS/1"}));
  std::vector<std::string> failed;
  for (const auto& line : Log().LinesOfType(OperationType::Write))
    if (line.result != "OK") failed.push_back(line.path + " " + line.result + " " + line.details);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], always + " xFileReadFailed The file changed while it was read for backup, 2 times: " + always);
  // always.bin: only its first version, still current.
  EXPECT_EQ(vault_->Query("select addedinbackupid || ':' || lastbackupid from files where filename = 'always.bin'"),
            std::vector<std::string>{std::to_string(first) + ":2000000000"});

  RunRestore(ItemList(second, src, work_.File("restored/src"), true));
  EXPECT_EQ(LastSummary().errorCount, 0);
  EXPECT_EQ(ReadWholeFile(work_.File("restored/src/once.bin")), onceFinal);
  EXPECT_EQ(ReadWholeFile(work_.File("restored/src/always.bin")), SeededBytes(3 * 1048576, 2));
  const auto alwaysEntry = [](const std::vector<TreeEntry>& tree) {
    return *std::find_if(tree.begin(), tree.end(), [](const TreeEntry& e) { return e.path == "always.bin"; });
  };
  EXPECT_EQ(alwaysEntry(ReadTree(work_.File("restored/src"))), alwaysEntry(before));
}

TEST_F(VaultRestore, BrowsingListsABackupAndAMissingPathIsEmpty) {
  const std::string src = work_.File("source/src");
  MakeFolder(src + "/sub", 0755);
  MakeFile(src + "/a.txt", "aaa", 0644);
  MakeFile(src + "/sub/b.txt", "bbbbb", 0644);
  const int backupId = BackUp(src);

  std::unique_ptr<DirectoryList> listing(Engine().GetBackupDirectoryListing(backupId, src.c_str(), true, true));
  std::vector<std::string> names;
  for (DirectoryEntry* e = listing->First(); e; e = DirectoryList::Next(e))
    names.push_back(std::string(e->path) + (e->isDirectory ? "/" : "=" + std::to_string(e->fileSize)));
  EXPECT_EQ(names, (std::vector<std::string>{src + "/sub/", "a.txt=3"}));

  int count = -1;
  int64_t bytes = -1;
  Engine().GetBackupDirectorySize(backupId, src.c_str(), true, count, bytes);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(bytes, 8);
  Engine().GetBackupDirectorySize(backupId, (src + "/").c_str(), false, count, bytes);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(bytes, 3);

  std::unique_ptr<DirectoryList> missing(
      Engine().GetBackupDirectoryListing(backupId, (src + "/nothing").c_str(), true, true));
  EXPECT_EQ(missing->Count(), 0);
  Engine().GetBackupDirectorySize(backupId, (src + "/nothing").c_str(), true, count, bytes);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(bytes, 0);

  std::unique_ptr<BackupInfoList> backups(Engine().GetBackupList());
  ASSERT_EQ(backups->Count(), 1);
  EXPECT_EQ(backups->First()->backupId, backupId);
  backups->RemoveAll(true);
}

}  // namespace
