// kd-test-labels: threads
// What a restore does with what it cannot trust: blocks stored under another key or
// damaged in storage, stored streams longer or shorter than their size, and names in
// the vault database that would leave the destination (bad names, a link beside a folder
// of the same name, a link already in the destination). Each is one counted error of its
// entry; nothing is written outside the destination and no garbage becomes a file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "disk/vocabulary/OperationType.h"
#include "foundation/port/KestrelRestoreTemporaries.h"
#include "tests/backup/support/ChunkTestSupport.h"
#include "tests/backup/support/RestoreTestSupport.h"
#include "tests/support/QueryRows.h"

namespace fs = std::filesystem;

namespace {

// The parent folders are made first, so a test can name a path several levels below a folder that
// does not exist yet.
void MakeFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  WriteWholeFile(path, bytes);
}

// Names of the entries of a folder (sorted), "" for a missing folder.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  // A missing folder gives the same empty list as an empty one, so a check for no names also holds
  // when the restore never made the destination.
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  // A directory iterator gives entries in no fixed order; sorting lets the tests compare whole
  // lists.
  std::sort(names.begin(), names.end());
  return names;
}

// A metadata record of a stored stream.
std::string Record(const std::string& name, const std::string& value) {
  // The NULs are added as one-character strings because a "\0" literal would append nothing.
  // Record("user.x", "kept") is "user.x", NUL, "4", NUL, "kept": 6 + 1 + 1 + 1 + 4 = 13 bytes, a
  // length the data offsets below build on.
  return name + std::string(1, '\0') + std::to_string(value.size()) + std::string(1, '\0') + value;
}

// Each test stores a vault, by a real backup or by seeding rows, spoils something between storing
// and restoring, then checks three places: the summary's error count, the log lines of the failed
// entries and the names found on disk. The last check matters most, since an error may be counted
// and a stray file still be left behind.
class VaultRestoreDamage : public VaultRestoreTest {
 protected:
  // The run-log lines of the last restore's entries (type Write) that failed.
  std::vector<RecordingActivityLog::Line> FailedLines() {
    std::vector<RecordingActivityLog::Line> out;
    // The log keeps the lines of earlier runs too, so they are matched by the run of the last
    // summary. Call this after the restore in question and before the next one.
    const int run = LastSummary().runID;
    for (const auto& line : Log().LinesOfType(OperationType::Write))
      if (line.runID == run && line.result != "OK") out.push_back(line);
    return out;
  }
};

// One vault is restored three times, with only the key changed between the runs; the stored blocks
// stay as the backup wrote them.
TEST_F(VaultRestoreDamage, BlocksUnderAnotherKeyOrNoKeyAreCountedErrors) {
  // The key has to be set before the backup, which encrypts the blocks with it.
  vault_->Disk().Keys().Init("", "the key of the backup", nullptr, false, "");
  const std::string src = work_.File("source/src");
  MakeFile(src + "/secret.bin", SeededBytes(300000, 21));  // incompressible: records of flags 2
  MakeFile(src + "/note.txt", "kept inline, never encrypted");
  const int backupId = BackUp(src);
  // Were the big file kept inline as the note is, no key would be needed to read it and the cases
  // below would prove nothing.
  ASSERT_NE(vault_->Query("select count(*) from blocks").at(0), "0");

  struct Case {
    const char* key;
    const char* code;
  };
  // A wrong key still gives bytes, which then fail the content check; with no key the block itself
  // is refused. The two codes keep these causes apart.
  for (const Case& c : {Case{"another key", "xContentVerificationFailed"}, Case{"", "xInvalidBlockData"}}) {
    SCOPED_TRACE(c.key);
    vault_->Disk().Keys().Init("", c.key, nullptr, false, "");
    // Each case has its own destination, "dst-other/src" or "dst-none/src", so the names found
    // there come from this run alone.
    const std::string dst = work_.File(std::string("dst-") + (*c.key ? "other" : "none") + "/src");
    RunRestore(ItemList(backupId, src, dst, true));
    EXPECT_EQ(LastSummary().result, "RESTORE COMPLETE WITH ERRORS");
    EXPECT_EQ(LastSummary().errorCount, 1);
    EXPECT_EQ(Names(dst), (std::vector<std::string>{"note.txt"}));  // no garbage, no temporary
    const auto failed = FailedLines();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].path, dst + "/secret.bin");
    EXPECT_EQ(failed[0].result, c.code);
    EXPECT_NE(failed[0].details.find("secret.bin"), std::string::npos) << failed[0].details;
  }
  // With the right key back the same blocks restore in full, so the failures above came from the
  // key and not from the stored data.
  vault_->Disk().Keys().Init("", "the key of the backup", nullptr, false, "");
  RunRestore(ItemList(backupId, src, work_.File("dst-right/src"), true));
  EXPECT_EQ(LastSummary().errorCount, 0);
  EXPECT_EQ(ReadWholeFile(work_.File("dst-right/src/secret.bin")), SeededBytes(300000, 21));
}

TEST_F(VaultRestoreDamage, AChunkWithoutMD5DamagedInStorageIsACountedError) {
  const std::string src = work_.File("source/src");
  MakeFile(src + "/data.bin", SeededBytes(200000, 4));
  const int backupId = BackUp(src);
  // As repacking leaves chunks: no MD5 to check the chunk against, only its blocks' own.
  Engine().Database().Execute("update chunks set md5=NULL");
  std::vector<std::string> chunks;
  for (const std::string& name : ObjectNames())
    if (name.find("/CHUNKS/") != std::string::npos) chunks.push_back(name);
  // With a single chunk, the byte changed below is sure to belong to the one file restored.
  ASSERT_EQ(chunks.size(), 1u);
  std::string bytes = ObjectData(chunks[0]);
  ASSERT_GT(bytes.size(), 150000u);
  // One bit flips and the length stays the same, so no size check can notice it; only the block's
  // own checksum can.
  bytes[150000] ^= 0x20;
  ReplaceObject(chunks[0], bytes);

  const std::string dst = work_.File("dst/src");
  RunRestore(ItemList(backupId, src, dst, true));
  EXPECT_EQ(LastSummary().errorCount, 1);
  // Neither the damaged file nor a temporary one may remain.
  EXPECT_TRUE(Names(dst).empty());
  const auto failed = FailedLines();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].result, "xContentVerificationFailed");
  EXPECT_NE(failed[0].details.find("data.bin"), std::string::npos) << failed[0].details;
}

TEST_F(VaultRestoreDamage, StoredStreamsAreReadByTheirSizesAndDataOffsets) {
  const std::string ours = Record("user.x", "kept");
  // Header of 4 bytes (2 unknown ones skipped), this platform's metadata, then data.
  const std::string withHeader = std::string("\x04\x02\xaa\xbb", 4) + ours + "data after metadata";
  // The metadata is the same as in the stream above, but behind another platform's header: it must
  // be skipped, not applied. The data then starts at 2 + 13 = 15.
  const std::string otherPlatform = std::string("\x02\x01", 2) + ours + "foreign";
  // The size is what the vault records for the stream and may differ from the stream's real
  // length; the data offset counts from the stream's start, header and metadata included.
  struct Case {
    const char* name;
    std::string stream;
    int64_t size;
    int64_t dataOffset;
    const char* content;  // null: the entry fails
    const char* xattr;
    const char* code;
  };
  const Case cases[] = {
      {"plain.txt", "forty bytes of data without any header!!", 40, 0, "forty bytes of data without any header!!", "",
       ""},
      {"header.txt", withHeader, int64_t(withHeader.size()), int64_t(4 + ours.size()), "data after metadata",
       "user.x=kept", ""},
      {"foreign.txt", otherPlatform, int64_t(otherPlatform.size()), int64_t(2 + ours.size()), "foreign", "", ""},
      // More bytes than the size: kept aside as "<name>.failed", never shifted.
      {"surplus.txt",
       "0123456789"
       "0123456789"
       "0123456789"
       "0123456789"
       "0123456789"
       "EXTRA",
       50, 0, nullptr, "", "xExcessRestoreData"},
      {"short.txt", "only twenty bytes...", 60, 0, nullptr, "", "xInvalidBlockData"},
  };
  VaultSeeder seeder(Engine());
  for (const Case& c : cases) seeder.AddInline("/vault/src", c.name, c.stream, c.size, c.dataOffset);
  seeder.Finish();

  const std::string dst = work_.File("dst/src");
  RunRestore(ItemList(seeder.BackupId(), "/vault/src", dst, true));
  EXPECT_EQ(LastSummary().errorCount, 2);
  std::vector<std::string> failedCodes;
  for (const auto& line : FailedLines()) failedCodes.push_back(line.path + " " + line.result);
  // The order counts here: the failures are expected in the order the entries were seeded.
  EXPECT_EQ(failedCodes,
            (std::vector<std::string>{dst + "/surplus.txt xExcessRestoreData", dst + "/short.txt xInvalidBlockData"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.content) {
      EXPECT_FALSE(fs::exists(dst + "/" + c.name));
      continue;
    }
    EXPECT_EQ(ReadWholeFile(dst + "/" + c.name), c.content);
    std::vector<std::string> xattrs;
    for (const TreeEntry& e : ReadTree(dst))
      if (e.path == c.name) xattrs = e.xattrs;
    // An empty attribute text means none at all, which is how the foreign stream shows that its
    // metadata was left out.
    EXPECT_EQ(xattrs, *c.xattr ? std::vector<std::string>{c.xattr} : std::vector<std::string>{});
  }
  // The stream has 55 bytes for a size of 50, so the kept file ends before "EXTRA".
  EXPECT_EQ(ReadWholeFile(dst + "/surplus.txt.failed"),
            "0123456789"
            "0123456789"
            "0123456789"
            "0123456789"
            "0123456789");
  struct stat st;
  ASSERT_EQ(stat((dst + "/surplus.txt.failed").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The short stream leaves nothing, not even a ".failed" file: only surplus data is kept aside.
  EXPECT_EQ(Names(dst), (std::vector<std::string>{"foreign.txt", "header.txt", "plain.txt", "surplus.txt.failed"}));
}

// Surplus data kept for the user is for its owner alone and never more open than the
// stored mode, from the moment it has a name the user sees; a name with no room for
// ".failed" keeps its temporary one, which the error gives.
TEST_F(VaultRestoreDamage, SurplusDataIsKeptNeverMoreOpenThanStored) {
  // Fifteen bytes stored for a size of 10, so every entry here fails with five bytes too many.
  const std::string stream = "0123456789EXTRA";
  // 250 characters and the 7 of ".failed" make 257, over the 255 a file name may have on Linux, so
  // the rename cannot succeed.
  const std::string longName = std::string(250, 'n');
  // The kept mode is the stored one with all but the owner's read and write bits removed: 0644 and
  // 0640 become 0600, while 0400 stays 0400 and gains no write bit.
  struct Case {
    std::string name;
    mode_t stored;
    mode_t kept;
    bool renamed;
  };
  const Case cases[] = {
      {"public.txt", 0644, 0600, true},
      {"readonly.txt", 0400, 0400, true},
      {"private.txt", 0600, 0600, true},
      {longName, 0640, 0600, false},
  };
  VaultSeeder seeder(Engine());
  for (const Case& c : cases) {
    CStr metadata;
    // The mode is stored as decimal text with the file type in it: 0644 for a regular file gives
    // "33188".
    metadata.SetPair("attr", std::to_string(S_IFREG | c.stored).c_str());
    seeder.AddInline("/vault/src", c.name, stream, 10, 0, 0, metadata);
  }
  seeder.Finish();

  std::vector<std::string> placed;  // "<name> <mode>" at the moment of each rename
  SetRestorePlacementObserver([&](const char* temporary, const char* target) {
    // Zeroed first, so a failing lstat records mode 0, which matches none of the expected modes.
    struct stat st {};
    lstat(temporary, &st);
    const std::string to(target);
    placed.push_back(to.substr(to.rfind('/') + 1) + " " + std::to_string(st.st_mode & 07777));
  });
  // The observer holds references to this test's locals. Clearing it in a destructor also covers
  // an ASSERT that returns early; otherwise a later restore would call it with those locals gone.
  struct ObserverEnd {
    ~ObserverEnd() { SetRestorePlacementObserver(nullptr); }
  } observerEnd;
  const std::string dst = work_.File("dst/src");
  RunRestore(ItemList(seeder.BackupId(), "/vault/src", dst, true));
  EXPECT_EQ(LastSummary().errorCount, int(std::size(cases)));
  const auto failed = FailedLines();
  // The loop pairs failed[i] with cases[i], so the counts must agree before it starts.
  ASSERT_EQ(failed.size(), std::size(cases));
  std::vector<std::string> expectedPlaced;
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name.substr(0, 20));
    // The long name is expected here too: the observer is told of a rename before it is tried,
    // even of one that then fails. Modes are compared in decimal, so 0600 reads "384".
    expectedPlaced.push_back(c.name + ".failed " + std::to_string(c.kept));
    EXPECT_FALSE(fs::exists(dst + "/" + c.name));
    std::string kept = dst + "/" + c.name + ".failed";
    if (!c.renamed) {
      const size_t at = failed[i].details.find("; the data read is kept as ");
      ASSERT_NE(at, std::string::npos) << failed[i].details;
      kept = failed[i].details.substr(at + std::strlen("; the data read is kept as "));
      // The 12 characters after the destination are "/.kdrestore-", which shows that the temporary
      // file lies in the destination folder itself.
      EXPECT_EQ(kept.substr(0, dst.size() + 12), dst + "/.kdrestore-");
    }
    EXPECT_NE(failed[i].details.find("; the data read is kept as " + kept), std::string::npos) << failed[i].details;
    EXPECT_EQ(ReadWholeFile(kept), "0123456789");
    struct stat st {};
    ASSERT_EQ(lstat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.kept);
  }
  // Both lists are sorted because the order of the renames is not what is tested.
  std::sort(placed.begin(), placed.end());
  std::sort(expectedPlaced.begin(), expectedPlaced.end());
  EXPECT_EQ(placed, expectedPlaced);
}

TEST_F(VaultRestoreDamage, NamesThatWouldLeaveTheDestinationAreRefusedAndCounted) {
  VaultSeeder seeder(Engine());
  seeder.AddInline("/vault/src", "ok.txt", "fine", 4, 0);
  // The last name is built with its length of 3, or it would end at the NUL and become a plain
  // "x".
  for (const std::string& bad :
       {std::string(""), std::string("."), std::string(".."), std::string("a/b"), std::string("x\0y", 3)})
    seeder.AddInline("/vault/src", bad, "bad", 3, 0);
  // A folder ".." below the restored one, and a folder row whose path is not below its
  // parent's.
  seeder.AddInline("/vault/src/..", "escape.txt", "out", 3, 0);
  const int64_t parent = Engine().Database().GetDirectoryId("/vault/src", false);
  // The row claims the restored folder as its parent while its path lies elsewhere, so a walk by
  // parent ids reaches it although its path does not belong there.
  Engine().Database().Execute(
      ("insert into directories (parentdirectoryid, path) values (" + std::to_string(parent) + ", '/elsewhere')")
          .c_str());
  seeder.AddInline("/elsewhere", "escape2.txt", "out", 3, 0);
  seeder.Finish();

  const std::string dst = work_.File("area/dst/src");
  RunRestore(ItemList(seeder.BackupId(), "/vault/src", dst, true));
  // Five bad names and two bad folders make seven; a refused folder counts once and the file in it
  // adds nothing.
  EXPECT_EQ(LastSummary().errorCount, 7);
  EXPECT_EQ(LastSummary().totalFileCount, 1);
  EXPECT_EQ(Names(dst), (std::vector<std::string>{"ok.txt"}));
  // The destination lies two folders down so that anything climbing out by ".." would still land
  // in the work folder, where this and the next two checks would see it.
  EXPECT_EQ(Names(work_.File("area")), (std::vector<std::string>{"dst"}));
  EXPECT_EQ(Names(work_.File("area/dst")), (std::vector<std::string>{"src"}));
  EXPECT_EQ(Names(work_.Path()), (std::vector<std::string>{"area"}));
}

TEST_F(VaultRestoreDamage, ALinkBesideAFolderOfItsNameIsRestoredLastAndNeverFollowed) {
  const std::string outside = work_.File("outside");
  fs::create_directories(outside);
  const std::string src = work_.File("source/src");
  MakeFile(src + "/s/inner.txt", "inside");
  MakeFile(work_.File("other/.keep"), "");
  ASSERT_EQ(symlink(outside.c_str(), work_.File("other/s").c_str()), 0);
  VaultSeeder seeder(Engine());
  seeder.Add(src);
  // The link is added as an entry of the source folder, which then holds both a link and a folder
  // called "s", something no real folder could.
  seeder.Add(work_.File("other/s"), src);  // the link "s" comes first in the folder
  seeder.AddTree(src + "/s");
  seeder.Finish();

  const std::string dst = work_.File("dst/src");
  RunRestore(ItemList(seeder.BackupId(), src, dst, true));
  EXPECT_EQ(ReadWholeFile(dst + "/s/inner.txt"), "inside");
  // Had the link been made first and followed, inner.txt would have landed here.
  EXPECT_TRUE(Names(outside).empty());
  EXPECT_EQ(LastSummary().errorCount, 1);  // the link cannot replace the folder
  EXPECT_EQ(Names(dst), (std::vector<std::string>{"s"}));
  EXPECT_TRUE(Leftovers(work_.File("dst")).empty());
}

TEST_F(VaultRestoreDamage, ALinkAlreadyInTheDestinationIsReplacedOrRefusedNeverFollowed) {
  const std::string outside = work_.File("outside");
  fs::create_directories(outside);
  const std::string src = work_.File("source/src");
  MakeFile(src + "/sub/file.txt", "restored");
  VaultSeeder seeder(Engine());
  seeder.AddTree(src);
  seeder.Finish();

  struct Case {
    bool overwrite;
    bool linkStays;
    int errors;
  };
  // When overwriting, the link gives way to a real folder without an error; when existing entries
  // are kept, it stays and the entry that needed a folder there is the one error.
  for (const Case& c : {Case{true, false, 0}, Case{false, true, 1}}) {
    SCOPED_TRACE(c.overwrite);
    const std::string dst = work_.File(c.overwrite ? "dst-over/src" : "dst-keep/src");
    // Only the destination itself is made, so "sub" exists in it as nothing but the link to the
    // outside folder.
    fs::create_directories(dst);
    ASSERT_EQ(symlink(outside.c_str(), (dst + "/sub").c_str()), 0);
    RunRestore(ItemList(seeder.BackupId(), src, dst, true, c.overwrite ? 0 : kRestoreKeepExisting));
    EXPECT_TRUE(Names(outside).empty());
    EXPECT_EQ(fs::is_symlink(dst + "/sub"), c.linkStays);
    // Where the link stays, this path leads through it into the empty outside folder, so there is
    // nothing to read.
    EXPECT_EQ(ReadWholeFile(dst + "/sub/file.txt"), c.linkStays ? "" : "restored");
    EXPECT_EQ(LastSummary().errorCount, c.errors);
  }
}

}  // namespace
