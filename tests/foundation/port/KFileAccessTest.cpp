/*
 * Backs up files, folders, links and special files from a temporary folder and restores them,
 * checking the stream and the result on disk. BackupStreamRecorder takes what a backup writes
 * (attributes, metadata records, data) and notes the calls; BackupStreamReplayer hands a recorded
 * or handmade stream to a restore. Later tests compare other ways to read an entry (opened in its
 * folder, read ahead, by device and inode) with the backup by path, which must record the same.
 * Observers are process-wide hooks and have to be cleared before a test ends. Tests that change
 * owners or trusted attributes are skipped without root.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "foundation/port/KFileAccess.h"
#include "foundation/port/KestrelFileMetadata.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/port/KestrelRestoreTemporaries.h"
#include "tests/support/BackupStreamDoubles.h"
#include "tests/support/CatchKD.h"
#include "tests/support/RecordingLogTest.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The seed is fixed, so each call starts the same sequence: the content repeats from run to run,
// and a shorter result is a prefix of a longer one. Varied bytes make a lost, doubled or misplaced
// piece show up in a comparison.
std::string RandomBytes(size_t n) {
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

// Looks at the entry itself, not at a link's target. If the call fails the test is marked failed
// and a zeroed status comes back, so callers go on with zeros.
struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::string Xattr(const std::string& path, const char* name) {
  std::string value;
  return GetXattr(path.c_str(), name, value) ? value : "<none>";
}

// The records of a recorded stream's metadata part, as name=value lines.
std::vector<std::pair<std::string, std::string>> Records(const BackupStreamRecorder& r) {
  std::vector<std::pair<std::string, std::string>> records;
  // Skips the two bytes that open the metadata. The stream must have metadata: with a length of 0
  // the subtraction would wrap around.
  const std::string meta = r.stream.substr(2, size_t(r.metadataLength) - 2);
  size_t at = 0;
  while (at < meta.size()) {
    const size_t nameEnd = meta.find('\0', at);
    const size_t digitsEnd = meta.find('\0', nameEnd + 1);
    // A record is the name, a zero byte, the value's length in decimal, a zero byte and the value.
    // For "user.a", "1", "z" the zero bytes are at 6 and 8, n is 1 and the next record starts at
    // 10. The value is taken by its length, so it may hold zero bytes itself.
    const size_t n = std::stoul(meta.substr(nameEnd + 1, digitsEnd - nameEnd - 1));
    records.emplace_back(meta.substr(at, nameEnd - at), meta.substr(digitsEnd + 1, n));
    at = digitsEnd + 1 + n;
  }
  return records;
}

// Gives each test its own temporary folder and its own KFileAccess, so tests can use the same
// short file names without meeting.
class FileAccessTest : public RecordingLogTest {
 protected:
  bool IsRoot() const { return geteuid() == 0; }
  std::string Path(const std::string& name) const { return dir_.File(name); }
  // Moves the file's access time a day ahead, past its change time, so reading it no
  // longer moves it (relatime) and two backups of it record the same one.
  static void HoldAccessTime(const std::string& path) {
    // UTIME_OMIT leaves the modified time alone, and with AT_SYMLINK_NOFOLLOW the time of a link
    // is set on the link.
    struct timespec times[2] = {{std::time(nullptr) + 86400, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  TempDir dir_;
  KFileAccess access_;
};

// Takes one file the full way: backup into a recorder, restore from a replayer, then
// RestoreFileTimes, and compares owner, mode, times, attributes, ACL and data. The links come last
// because the hard link is made from the restored file and the symbolic link's relative target
// needs that file beside it.
TEST_F(FileAccessTest, FileWithAttributesAndLinksRoundTripsThroughTheStream) {
  if (!IsRoot()) GTEST_SKIP() << "owner restore needs root";
  fs::create_directories(Path("src"));
  fs::create_directories(Path("dst"));
  const std::string src = Path("src/file");
  const std::string data = RandomBytes(2 * 1048576 + 12345);  // three pieces
  WriteWholeFile(src, data);
  ASSERT_EQ(chown(src.c_str(), 1234, 5678), 0);
  ASSERT_EQ(chmod(src.c_str(), 0640), 0);
  // The length is passed explicitly, 14 bytes with the zero in the middle; as a plain C string the
  // value would end after "note".
  const std::string note("note\0with zero", 14);
  ASSERT_TRUE(SetXattr(src.c_str(), "user.note", note.data(), note.size()));
  ASSERT_TRUE(SetXattr(src.c_str(), "user.empty", "", 0));
  // A list with a mask shows the mask as the group bits of the mode. The mask here is r--, the
  // same as the group bits of 0640, so the mode expected below does not change.
  ASSERT_TRUE(SetAclText(src.c_str(), "user::rw-\nuser:65534:r--\ngroup::r--\nmask::r--\nother::---\n"));
  ASSERT_EQ(link(src.c_str(), Path("src/hard").c_str()), 0);
  ASSERT_EQ(symlink("file", Path("src/link").c_str()), 0);
  // Set after the file was written, since the write moves the modified time.
  struct timespec times[2] = {{1500000000, 0}, {1600000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, src.c_str(), times, 0), 0);

  BackupStreamRecorder recorded;
  access_.BackupFile(kEntryFile, src.c_str(), recorded, 0);

  EXPECT_EQ(recorded.attributeOrder,
            (std::vector<std::string>{"attr", "nlinks", "rdevid", "uid", "gid", "mtime", "ctime", "atime", "flags"}));
  EXPECT_EQ(recorded.attributes["attr"], std::to_string(S_IFREG | 0640));
  EXPECT_EQ(recorded.attributes["nlinks"], "2");
  EXPECT_EQ(recorded.attributes["uid"], "1234");
  EXPECT_EQ(recorded.attributes["gid"], "5678");
  EXPECT_EQ(recorded.attributes["mtime"], "1600000000");
  EXPECT_EQ(recorded.attributes["atime"], "1500000000");
  EXPECT_EQ(recorded.calls,
            (std::vector<std::string>{"BeginStream", "WriteMetadata", "WriteMetadata", "WriteMetadata", "WriteMetadata",
                                      "WriteMetadata", "EndMetadata", "WriteData", "WriteData", "WriteData"}));
  // Each call reports what is left after its piece: of 2109497 bytes, 1060921 remain after the
  // first MiB, 12345 after the second and 0 after the last.
  EXPECT_EQ(recorded.remainingReported, (std::vector<int64_t>{1048576 + 12345, 12345, 0}));
  // The ACL record first, then the user attributes; the ACL's own attribute is not sent twice.
  const auto records = Records(recorded);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].first, "kestreldisk.acl");
  EXPECT_NE(records[0].second.find("user:65534:r--"), std::string::npos) << records[0].second;
  std::vector<std::pair<std::string, std::string>> attributes(records.begin() + 1, records.end());
  // Sorted because the order in which a file system lists extended attributes is not fixed.
  std::sort(attributes.begin(), attributes.end());
  EXPECT_EQ(attributes, (std::vector<std::pair<std::string, std::string>>{{"user.empty", ""}, {"user.note", note}}));
  EXPECT_EQ(recorded.stream.substr(size_t(recorded.metadataLength)), data);

  const std::string dst = Path("dst/file");
  BackupStreamReplayer replay(recorded);
  access_.RestoreFile(kEntryFile, dst.c_str(), replay, 0);
  // RestoreFileTimes takes the same replayer, as the times come from the attributes of the stream.
  RestoreFileTimes(dst.c_str(), replay);

  const struct stat st = Lstat(dst);  // before reading moves the access time
  EXPECT_EQ(ReadWholeFile(dst), data);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtime, 1600000000);
  EXPECT_EQ(st.st_atime, 1500000000);
  EXPECT_EQ(Xattr(dst, "user.note"), note);
  EXPECT_EQ(Xattr(dst, "user.empty"), "");
  CStr srcAcl, dstAcl;
  ASSERT_TRUE(GetAclText(src.c_str(), srcAcl));
  ASSERT_TRUE(GetAclText(dst.c_str(), dstAcl));
  EXPECT_EQ(Str(dstAcl), Str(srcAcl));
  EXPECT_TRUE(HasExtendedAcl(dst.c_str()));
  EXPECT_EQ(std::distance(fs::directory_iterator(Path("dst")), fs::directory_iterator()), 1);  // no temporary left

  // The hard link is recreated from the restored file, the symbolic link from its target.
  CreateHardLink(Path("dst/hard").c_str(), dst.c_str());
  EXPECT_EQ(Lstat(Path("dst/hard")).st_ino, st.st_ino);
  BackupStreamRecorder linkRecorded;
  access_.BackupFile(kEntryLink, Path("src/link").c_str(), linkRecorded, 0);
  EXPECT_EQ(linkRecorded.attributes["target"], "file");
  EXPECT_TRUE(linkRecorded.stream.empty());
  BackupStreamReplayer linkReplay(linkRecorded);
  access_.RestoreFile(kEntryLink, Path("dst/link").c_str(), linkReplay, 0);
  EXPECT_EQ(fs::read_symlink(Path("dst/link")), "file");
  // Reads through the new link: its relative target resolves to the restored file in dst.
  EXPECT_EQ(ReadWholeFile(Path("dst/link")), data);
}

// The stream holds 15 bytes but announces 10. The restore puts the ten in place, counts the rest
// and throws with that count, 5, as details; the target exists in spite of the exception.
TEST_F(FileAccessTest, ExcessDataWritesTheAnnouncedBytesAndThrows) {
  WriteWholeFile(Path("src"), "0123456789ABCDE");
  BackupStreamRecorder recorded;
  access_.BackupFile(kEntryFile, Path("src").c_str(), recorded, 0);
  BackupStreamReplayer replay(recorded);
  replay.announcedDataSize = 10;
  const KDException e = CatchKD([&] { access_.RestoreFile(kEntryFile, Path("dst").c_str(), replay, 0); });
  EXPECT_EQ(e.code, xExcessRestoreData);
  EXPECT_EQ(Str(e.codeString), "xExcessRestoreData");
  EXPECT_EQ(Str(e.errorDetails), "5");
  EXPECT_EQ(ReadWholeFile(Path("dst")), "0123456789");
}

// The restored file takes its path only complete: mode, owner, ACL, extended attributes
// and times are on it before the rename, so it never shows more open than stored.
TEST_F(FileAccessTest, RestoredFileHasItsStoredModeAttributesAndTimesBeforeItTakesThePath) {
  const std::string src = Path("src");
  WriteWholeFile(src, RandomBytes(1048576 + 10));
  ASSERT_EQ(chmod(src.c_str(), 0600), 0);
  ASSERT_TRUE(SetXattr(src.c_str(), "user.tag", "private", 7));
  // The file starts as 0600, and this list's mask r-- turns the group bits to r--, so the stored
  // mode is 0640 although the owning group itself gets nothing.
  ASSERT_TRUE(SetAclText(src.c_str(), "user::rw-\nuser:65534:r--\ngroup::---\nmask::r--\nother::---\n"));
  struct timespec times[2] = {{1500000000, 0}, {1600000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
  const mode_t stored = Lstat(src).st_mode & 07777;  // group bits from the list's mask
  BackupStreamRecorder recorded;
  access_.BackupFile(kEntryFile, src.c_str(), recorded, 0);

  // State of the temporary file as the observer found it, copied because the temporary has lost
  // its name by the time the checks run.
  struct Seen {
    std::string temporary, target, tag, acl;
    mode_t mode = 0;
    uid_t uid = 0;
    int64_t mtime = 0;
    bool targetExisted = false;
  };
  std::vector<Seen> seen;
  // Called with the finished temporary and its target just before the rename, so what it reads is
  // what the path will show from its first moment.
  SetRestorePlacementObserver([&](const char* temporary, const char* target) {
    Seen s;
    s.temporary = temporary;
    s.target = target;
    s.tag = Xattr(temporary, "user.tag");
    CStr acl;
    if (GetAclText(temporary, acl)) s.acl = Str(acl);
    const struct stat st = Lstat(temporary);
    s.mode = st.st_mode & 07777;
    s.uid = st.st_uid;
    s.mtime = st.st_mtime;
    s.targetExisted = access(target, F_OK) == 0;
    seen.push_back(s);
  });
  // Clears the observer on each way out, also when an ASSERT returns early; a later restore would
  // otherwise call a lambda whose seen is gone.
  struct ObserverEnd {
    ~ObserverEnd() { SetRestorePlacementObserver(nullptr); }
  } observerEnd;
  for (const bool replacing : {false, true}) {
    SCOPED_TRACE(replacing);
    seen.clear();
    const std::string dst = Path(replacing ? "old" : "new");
    if (replacing) {
      WriteWholeFile(dst, "an older file, open to all");
      ASSERT_EQ(chmod(dst.c_str(), 0666), 0);
    }
    BackupStreamReplayer replay(recorded);
    access_.RestoreFile(kEntryFile, dst.c_str(), replay, 0);
    // Has to stop the test on failure, because seen[0] is read below.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, dst);
    // "/.kdrestore-" has 12 characters. The temporary is in the target's own folder, where a
    // rename stays within one file system and replaces the target in one step.
    EXPECT_EQ(seen[0].temporary.substr(0, dir_.Path().size() + 12), dir_.Path() + "/.kdrestore-");
    EXPECT_EQ(seen[0].mode, stored);
    EXPECT_EQ(seen[0].uid, Lstat(src).st_uid);
    EXPECT_EQ(seen[0].mtime, 1600000000);
    EXPECT_EQ(seen[0].tag, "private");
    EXPECT_NE(seen[0].acl.find("user:65534:r--"), std::string::npos) << seen[0].acl;
    EXPECT_EQ(seen[0].targetExisted, replacing);
    EXPECT_EQ(Lstat(dst).st_mode & 07777, stored);
    EXPECT_EQ(Lstat(dst).st_mtime, 1600000000);
  }
}

// A file that changes while it is read gives no version: BackupFile says so.
TEST_F(FileAccessTest, BackupFileTellsWhetherTheFileHeldStillWhileItWasRead) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;  // run after the first piece
    bool heldStill;
  };
  // The change runs between two reads. Cut to 5 bytes, the file ends before the position already
  // reached; grown, it has more than its size said; rewritten, it keeps its size and gets a
  // modified time in the past, so looking only for a new size or a later time would miss it.
  const Case cases[] = {
      {"untouched", [](const std::string&) {}, true},
      {"cut short", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 5), 0); }, false},
      {"grown", [](const std::string& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "more bytes"; },
       false},
      {"rewritten in place",
       [](const std::string& p) {
         // The stream is a temporary and closes at the end of the statement, so the bytes are
         // written before the time is set.
         std::fstream(p, std::ios::binary | std::ios::in | std::ios::out) << "XYZ";
         struct timespec times[2] = {{1400000000, 0}, {1400000000, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("changing");
    // Three pieces long, so there is more to read after the first one.
    WriteWholeFile(path, RandomBytes(3 * 1048576));
    int calls = 0;
    SetBackupReadObserver([&](const char* read, int64_t bytes) {
      EXPECT_EQ(std::string(read), path);
      if (calls++ == 0) {
        EXPECT_EQ(bytes, 1048576);
        c.change(path);
      }
    });
    BackupStreamRecorder recorded;
    const bool heldStill = access_.BackupFile(kEntryFile, path.c_str(), recorded, 0);
    // Cleared before the next round, as the lambda refers to path and calls of this one.
    SetBackupReadObserver(nullptr);
    EXPECT_EQ(heldStill, c.heldStill);
    EXPECT_GE(calls, 1);
  }
}

// A file is sent as it is read, in pieces of at most 1 MiB, also when it grows or
// shrinks between its size being taken and its bytes being read.
TEST_F(FileAccessTest, FileChangingWhileReadIsSentAsReadInPiecesOfAtMostOneMiB) {
  constexpr int64_t kMiB = 1048576;
  // Where the data begins (after the size was taken), appends the rest of `bytes` to the
  // file or truncates it to newSize.
  struct ChangingRecorder : BackupStreamRecorder {
    std::string path, bytes;
    int64_t newSize = -1;
    std::vector<int64_t> pieces;
    void EndMetadata() override {
      BackupStreamRecorder::EndMetadata();
      const int64_t size = int64_t(fs::file_size(path));
      // A newSize of -1 fails both conditions and leaves the file alone.
      if (newSize > size) {
        std::ofstream(path, std::ios::binary | std::ios::app) << bytes.substr(size_t(size));
      } else if (newSize >= 0 && newSize < size) {
        EXPECT_EQ(truncate(path.c_str(), newSize), 0);
      }
    }
    // Notes each piece's length before passing it on, as the joined stream no longer shows where
    // pieces ended.
    void WriteData(const void* data, size_t length, int64_t remaining) override {
      pieces.push_back(int64_t(length));
      BackupStreamRecorder::WriteData(data, length, remaining);
    }
  };
  // The pieces follow the bytes found, not the size taken at the start. A file of 4096 that grows
  // by one byte is still one piece of 4097, and one that grows from 1 MiB + 3 to 3 MiB gives three
  // full pieces instead of a full one and a piece of 3.
  const struct {
    int64_t size, newSize;  // newSize -1: unchanged
    std::vector<int64_t> pieces;
  } kCases[] = {
      {4096, -1, {4096}},
      {4096, 4097, {4097}},
      {4096, 2 * kMiB + 5, {kMiB, kMiB, 5}},
      {4096, 100, {100}},
      {kMiB - 1, kMiB, {kMiB}},
      {kMiB, -1, {kMiB}},
      {kMiB + 3, -1, {kMiB, 3}},
      {kMiB + 3, 3 * kMiB, {kMiB, kMiB, kMiB}},
  };
  for (const auto& c : kCases) {
    ChangingRecorder r;
    r.path = Path("changing");
    // Large enough for both sizes: the file starts as a prefix of r.bytes and the recorder appends
    // what follows, so at either size the content is a prefix to compare with.
    r.bytes = RandomBytes(size_t(std::max(c.size, c.newSize)));
    r.newSize = c.newSize;
    WriteWholeFile(r.path, r.bytes.substr(0, size_t(c.size)));
    // Both options together leave the metadata out, so r.stream is the data alone.
    access_.BackupFile(kEntryFile, r.path.c_str(), r, kStreamNoSecurity | kStreamNoExtended);
    EXPECT_EQ(r.pieces, c.pieces) << c.size << " -> " << c.newSize;
    EXPECT_EQ(r.stream, r.bytes.substr(0, size_t(c.newSize >= 0 ? c.newSize : c.size)))
        << c.size << " -> " << c.newSize;
  }
}

// Data beyond what the stream announced is counted whatever the file's size.
TEST_F(FileAccessTest, ExcessDataIsCountedForEmptyAndSmallFiles) {
  // 2097159 bytes, more than one piece, so the excess has to be added up over several reads: with
  // 4096 announced it is 2093063.
  const std::string data = RandomBytes(size_t(2 * 1048576 + 7));
  for (int64_t announced : {0, 1, 4096}) {
    BackupStreamReplayer replay(data, 0, {});
    replay.announcedDataSize = announced;
    const std::string dst = Path("excess" + std::to_string(announced));
    const KDException e = CatchKD([&] { access_.RestoreFile(kEntryFile, dst.c_str(), replay, 0); });
    EXPECT_EQ(e.code, xExcessRestoreData) << announced;
    EXPECT_EQ(Str(e.errorDetails), std::to_string(int64_t(data.size()) - announced)) << announced;
    EXPECT_EQ(ReadWholeFile(dst), data.substr(0, size_t(announced))) << announced;
  }
}

TEST_F(FileAccessTest, StreamFromAnotherPlatformRestoresDataOwnerAndModeButNoMetadata) {
  if (!IsRoot()) GTEST_SKIP() << "owner restore needs root";
  const std::string src = Path("src");
  WriteWholeFile(src, "payload");
  ASSERT_EQ(chown(src.c_str(), 4321, 8765), 0);
  ASSERT_TRUE(SetXattr(src.c_str(), "user.tag", "v", 1));
  ASSERT_TRUE(SetAclText(src.c_str(), "user::rw-\nuser:65534:rw-\ngroup::---\nmask::rw-\nother::r--\n"));
  // Has to come after the ACL: setting the list puts its mask into the group bits, and this clears
  // them again, so the stored mode is 0604.
  ASSERT_EQ(chmod(src.c_str(), 0604), 0);
  BackupStreamRecorder recorded;
  access_.BackupFile(kEntryFile, src.c_str(), recorded, 0);

  for (int platform : {kPlatformMac, kPlatformWindows}) {
    const std::string dst = Path("dst" + std::to_string(platform));
    BackupStreamReplayer replay(recorded);
    // The metadata records belong to the platform that wrote them: under another platform they are
    // skipped, while the data behind them and the common attributes are still restored.
    replay.SetRecordedPlatform(platform);
    access_.RestoreFile(kEntryFile, dst.c_str(), replay, 0);
    EXPECT_EQ(ReadWholeFile(dst), "payload");
    const struct stat st = Lstat(dst);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(Xattr(dst, "user.tag"), "<none>");
    EXPECT_FALSE(HasExtendedAcl(dst.c_str()));
  }
}

TEST_F(FileAccessTest, PlainFilesWithoutMetadataAndEmptyFiles) {
  WriteWholeFile(Path("plain"), "abc");
  BackupStreamRecorder plain;
  access_.BackupFile(kEntryFile, Path("plain").c_str(), plain, 0);
  // With neither ACL nor extended attributes there is no BeginStream and no metadata, but
  // EndMetadata still comes before the data.
  EXPECT_EQ(plain.calls, (std::vector<std::string>{"EndMetadata", "WriteData"}));
  EXPECT_EQ(plain.metadataLength, 0);

  WriteWholeFile(Path("empty"), "");
  ASSERT_TRUE(SetXattr(Path("empty").c_str(), "user.x", "1", 1));
  BackupStreamRecorder empty;
  access_.BackupFile(kEntryFile, Path("empty").c_str(), empty, 0);
  // An empty file that has metadata gets it written, but neither EndMetadata nor WriteData
  // follows.
  EXPECT_EQ(empty.calls, (std::vector<std::string>{"BeginStream", "WriteMetadata", "WriteMetadata"}));

  // Either option leaves the metadata out.
  for (int options : {kStreamNoSecurity, kStreamNoExtended}) {
    BackupStreamRecorder r;
    access_.BackupFile(kEntryFile, Path("empty").c_str(), r, options);
    // One option is enough: there is no metadata then, and an empty file has no data either, so
    // nothing is called.
    EXPECT_TRUE(r.calls.empty()) << options;
  }
  // An empty file restores as an empty file.
  BackupStreamReplayer replay(empty);
  access_.RestoreFile(kEntryFile, Path("empty2").c_str(), replay, 0);
  EXPECT_EQ(ReadWholeFile(Path("empty2")), "");
  EXPECT_EQ(Xattr(Path("empty2"), "user.x"), "1");
}

TEST_F(FileAccessTest, SystemNamespacesStayOutOfTheStream) {
  if (!IsRoot()) GTEST_SKIP() << "trusted attributes need root";
  WriteWholeFile(Path("f"), "x");
  ASSERT_TRUE(SetXattr(Path("f").c_str(), "trusted.kd", "t", 1));
  ASSERT_TRUE(SetXattr(Path("f").c_str(), "user.kd", "u", 1));
  BackupStreamRecorder r;
  access_.BackupFile(kEntryFile, Path("f").c_str(), r, 0);
  EXPECT_EQ(Records(r), (std::vector<std::pair<std::string, std::string>>{{"user.kd", "u"}}));

  // A stream naming a system attribute does not get it set.
  std::string meta("\2\2", 2);
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"trusted.evil", "1"}, {"user.ok", "2"}}) {
    // '\0' is added as a character; the string literal "\0" would add nothing, since it ends at
    // once.
    meta += name + '\0' + std::to_string(value.size()) + '\0' + value;
  }
  // The second argument is the length of the metadata at the front; the data starts behind it.
  BackupStreamReplayer replay(meta + "data", int64_t(meta.size()), {});
  access_.RestoreFile(kEntryFile, Path("g").c_str(), replay, 0);
  EXPECT_EQ(Xattr(Path("g"), "trusted.evil"), "<none>");
  EXPECT_EQ(Xattr(Path("g"), "user.ok"), "2");
  EXPECT_EQ(ReadWholeFile(Path("g")), "data");
}

// Mend: a link target is stored whole, not cut at 255 bytes.
TEST_F(FileAccessTest, LongSymbolicLinkTargetIsStoredWhole) {
  // 300 bytes with the slash. Nothing has to exist at the target for a symbolic link to be made.
  const std::string target = "/" + std::string(299, 't');
  ASSERT_EQ(symlink(target.c_str(), Path("long").c_str()), 0);
  BackupStreamRecorder r;
  access_.BackupFile(kEntryLink, Path("long").c_str(), r, 0);
  EXPECT_EQ(r.attributes["target"], target);
  BackupStreamReplayer replay(r);
  access_.RestoreFile(kEntryLink, Path("long2").c_str(), replay, 0);
  EXPECT_EQ(fs::read_symlink(Path("long2")).string(), target);

  BackupStreamReplayer noTarget("", 0, {});
  // For a link the target attribute is required, as the link is created from it; without it the
  // restore throws and names the path.
  const KDException e = CatchKD([&] { access_.RestoreAttributes(kEntryLink, Path("l3").c_str(), noTarget, 0); });
  EXPECT_EQ(e.code, xInvalidLinkTarget);
  EXPECT_EQ(Str(e.errorDetails), "Expected symbolic link target in backup: " + Path("l3"));
}

// Mend: restoring onto a path where a symbolic link stands replaces the link; the file it
// points to is not written.
TEST_F(FileAccessTest, RestoreReplacesALinkInsteadOfWritingThroughIt) {
  WriteWholeFile(Path("victim"), "precious");
  ASSERT_EQ(chmod(Path("victim").c_str(), 0600), 0);
  ASSERT_EQ(symlink(Path("victim").c_str(), Path("target").c_str()), 0);
  BackupStreamReplayer replay("restored", 0, {{"attr", std::to_string(S_IFREG | 0644)}});
  access_.RestoreFile(kEntryFile, Path("target").c_str(), replay, 0);
  // The new file takes the link's place. Content and mode of the old target are both checked,
  // since a chmod by path would follow a link just as a write does.
  EXPECT_EQ(ReadWholeFile(Path("victim")), "precious");
  EXPECT_EQ(Lstat(Path("victim")).st_mode & 07777, 0600u);
  EXPECT_TRUE(S_ISREG(Lstat(Path("target")).st_mode));
  EXPECT_EQ(ReadWholeFile(Path("target")), "restored");
  EXPECT_EQ(Lstat(Path("target")).st_mode & 07777, 0644u);
}

TEST_F(FileAccessTest, FailedRestoreKeepsTheOldFile) {
  WriteWholeFile(Path("doc"), "old contents");
  BackupStreamReplayer replay(std::string(3 * 1048576, 'n'), 0, {});
  // Fails in the second piece, when a part of the data has already been delivered.
  replay.failAfterDataBytes = 1048576 + 5;
  const KDException e = CatchKD([&] { access_.RestoreFile(kEntryFile, Path("doc").c_str(), replay, 0); });
  EXPECT_EQ(e.code, xOperationAborted);
  // The place of the throw plus at least one rethrow on the way out.
  EXPECT_GE(e.LocationCount(), 2);
  EXPECT_EQ(ReadWholeFile(Path("doc")), "old contents");
  // Only doc is left in the folder, so the temporary was removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.Path()), fs::directory_iterator()), 1);

  // Data that stops before the announced length is a broken stream.
  BackupStreamReplayer shortStream("abc", 0, {});
  shortStream.announcedDataSize = 10;
  const KDException s = CatchKD([&] { access_.RestoreFile(kEntryFile, Path("doc").c_str(), shortStream, 0); });
  EXPECT_EQ(s.code, xAssertFailed);
  // Three of ten bytes arrive; the next read gives none while seven are still owed, which trips
  // the assertion.
  EXPECT_EQ(Str(s.errorDetails), "bufLen > 0");
  EXPECT_EQ(ReadWholeFile(Path("doc")), "old contents");

  // A folder where the file belongs cannot be replaced.
  fs::create_directories(Path("folder/inside"));
  BackupStreamReplayer intoFolder("x", 0, {});
  EXPECT_EQ(CatchKD([&] { access_.RestoreFile(kEntryFile, Path("folder").c_str(), intoFolder, 0); }).code,
            xFileOpenFailed);
  EXPECT_TRUE(fs::is_directory(Path("folder/inside")));
}

TEST_F(FileAccessTest, MalformedMetadataIsRefusedBeforeAnythingIsWritten) {
  // In order: a name without its zero byte, an empty name, an empty length, a negative one, one
  // that is no number, and a value of 5 bytes with 2 left. Literals are split before a digit
  // because \0 followed by an octal digit would be read as one escape.
  const struct {
    std::string meta;
    const char* message;
  } cases[] = {
      {std::string("name", 4), "end_pos > current_pos"},
      {std::string("\0"
                   "3\0abc",
                   6),
       "end_pos > current_pos"},
      {std::string("n\0\0", 3), "end_pos > current_pos"},
      {std::string("n\0-1\0", 5), "value_char_count >= 0"},
      {std::string("n\0x\0", 4), "value_char_count >= 0"},
      {std::string("user.a\0"
                   "5\0ab",
                   11),
       "unprocessed_metadata_len >= 0"},
  };
  for (const auto& c : cases) {
    const std::string meta = std::string("\2\2", 2) + c.meta;
    BackupStreamReplayer replay(meta + "data", int64_t(meta.size()), {});
    const KDException e = CatchKD([&] { access_.RestoreFile(kEntryFile, Path("m").c_str(), replay, 0); });
    EXPECT_EQ(e.code, xAssertFailed);
    EXPECT_EQ(Str(e.errorDetails), c.message);
    EXPECT_FALSE(fs::exists(Path("m")));
  }
  // More metadata than a restore holds in memory.
  KFileAccess::SetMetadataLimit(4);
  const std::string meta = std::string("\2\2", 2) + std::string(
                                                        "user.a\0"
                                                        "1\0z",
                                                        10);
  BackupStreamReplayer big(meta, int64_t(meta.size()), {});
  EXPECT_EQ(CatchKD([&] { access_.RestoreFile(kEntryFile, Path("m").c_str(), big, 0); }).code, xExtendedAttribute);
  // The limit is static and would stay for later tests, whose metadata is longer than 4 bytes.
  KFileAccess::SetMetadataLimit(64LL * 1048576);
}

TEST_F(FileAccessTest, NoSecurityOptionLeavesOwnerAndModeAsCreated) {
  // Created as a copy: the stored permissions less set-id bits and less the umask, never
  // more open than stored; the process's owner.
  const struct {
    mode_t stored;
    mode_t expected;
  } cases[] = {{0700, 0700}, {0666, 0644}, {04755, 0755}};
  // With umask 022, 0666 becomes 0644 and 0700 stays; 04755 loses its set-user-ID bit and becomes
  // 0755.
  for (const auto& c : cases) {
    // The umask belongs to the whole process, so the old one is kept and put back right after the
    // restore.
    const mode_t mask = umask(022);
    BackupStreamReplayer replay("x", 0, {{"attr", std::to_string(S_IFREG | c.stored)}, {"uid", "1"}, {"gid", "1"}});
    access_.RestoreFile(kEntryFile, Path("f").c_str(), replay, kStreamNoSecurity);
    umask(mask);
    const struct stat st = Lstat(Path("f"));
    EXPECT_EQ(st.st_mode & 07777, c.expected) << std::oct << c.stored;
    EXPECT_EQ(st.st_uid, geteuid());
  }
}

TEST_F(FileAccessTest, SpecialFilesAndFolders) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  // mkfifo takes the umask off the mode, so the group write bit needs a chmod of its own; the
  // restore has to get past the same limit to reach 0620.
  ASSERT_EQ(chmod(Path("fifo").c_str(), 0620), 0);
  BackupStreamRecorder fifo;
  access_.BackupFile(kEntrySpecial, Path("fifo").c_str(), fifo, 0);
  BackupStreamReplayer fifoReplay(fifo);
  access_.RestoreFile(kEntrySpecial, Path("fifo2").c_str(), fifoReplay, 0);
  EXPECT_TRUE(S_ISFIFO(Lstat(Path("fifo2")).st_mode));
  EXPECT_EQ(Lstat(Path("fifo2")).st_mode & 07777, 0620u);

  if (IsRoot()) {
    ASSERT_EQ(mknod(Path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    BackupStreamRecorder dev;
    access_.BackupFile(kEntrySpecial, Path("null").c_str(), dev, 0);
    // The device number travels as one decimal value, the combined st_rdev, and not as major and
    // minor.
    EXPECT_EQ(dev.attributes["rdevid"], std::to_string(makedev(1, 3)));
    BackupStreamReplayer devReplay(dev);
    access_.RestoreFile(kEntrySpecial, Path("null2").c_str(), devReplay, 0);
    EXPECT_TRUE(S_ISCHR(Lstat(Path("null2")).st_mode));
    EXPECT_EQ(Lstat(Path("null2")).st_rdev, makedev(1, 3));
  }
  // A special entry whose mode is no special file is refused (mknod would make a plain file).
  BackupStreamReplayer bad("", 0, {{"attr", std::to_string(S_IFREG | 0644)}});
  const KDException e = CatchKD([&] { access_.RestoreAttributes(kEntrySpecial, Path("bad").c_str(), bad, 0); });
  EXPECT_EQ(e.code, xFileWriteFailed);
  EXPECT_FALSE(fs::exists(Path("bad")));

  // Folders: created (an existing one is fine) and given their mode.
  BackupStreamReplayer folder("", 0, {{"attr", std::to_string(S_IFDIR | 0750)}});
  access_.RestoreFile(kEntryFolder, Path("dir").c_str(), folder, 0);
  access_.RestoreFile(kEntryFolder, Path("dir").c_str(), folder, 0);
  EXPECT_EQ(Lstat(Path("dir")).st_mode & 07777, 0750u);
}

TEST_F(FileAccessTest, FolderInheritedAclTravelsWithIt) {
  fs::create_directories(Path("shared"));
  ASSERT_TRUE(SetAclText(Path("shared").c_str(),
                         "default:user::rwx\ndefault:user:65534:r-x\ndefault:group::r-x\ndefault:mask::r-x\n"
                         "default:other::---\n"));
  ASSERT_TRUE(SetXattr(Path("shared").c_str(), "user.folder", "f", 1));
  BackupStreamRecorder r;
  access_.BackupFile(kEntryFolder, Path("shared").c_str(), r, 0);
  const auto records = Records(r);
  ASSERT_EQ(records.size(), 2u);
  // The leading line feed means the default entry is not the first line: entries for the folder
  // itself come before it, though only default ones were set.
  EXPECT_NE(records[0].second.find("\ndefault:user:65534:r-x"), std::string::npos) << records[0].second;
  BackupStreamReplayer replay(r);
  access_.RestoreFile(kEntryFolder, Path("copy").c_str(), replay, 0);
  CStr original, copy;
  ASSERT_TRUE(GetAclText(Path("shared").c_str(), original));
  ASSERT_TRUE(GetAclText(Path("copy").c_str(), copy));
  EXPECT_EQ(Str(copy), Str(original));
  EXPECT_EQ(Xattr(Path("copy"), "user.folder"), "f");
  // New entries inherit from the restored folder.
  WriteWholeFile(Path("copy/child"), "");
  CStr child;
  ASSERT_TRUE(GetAclText(Path("copy/child").c_str(), child));
  // The inherited entry is kept as it stands; the mode the child is created with narrows only the
  // mask, not the named user's line.
  EXPECT_NE(Str(child).find("user:65534:r-x"), std::string::npos) << Str(child);
}

// A plain file whose place a link or a pipe took after its status was read: nothing is
// read through the link, and the pipe neither blocks the backup nor counts as read.
TEST_F(FileAccessTest, AFileReplacedByALinkOrAPipeIsNotReadThroughIt) {
  WriteWholeFile(Path("secret"), "not for the caller");
  ASSERT_EQ(symlink(Path("secret").c_str(), Path("link").c_str()), 0);
  BackupStreamRecorder viaLink;
  // A link gives false rather than an exception, and no data piece is sent.
  EXPECT_FALSE(access_.BackupFile(kEntryFile, Path("link").c_str(), viaLink, 0));
  EXPECT_EQ(viaLink.stream.find("not for the caller"), std::string::npos);
  EXPECT_EQ(std::count(viaLink.calls.begin(), viaLink.calls.end(), "WriteData"), 0);

  ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);
  // Nothing writes to the pipe, so an ordinary blocking open would hang the test here; the call
  // has to come back and throw.
  const KDException pipe = CatchKD([&] {
    BackupStreamRecorder r;
    access_.BackupFile(kEntryFile, Path("pipe").c_str(), r, 0);
  });
  EXPECT_EQ(pipe.code, xFileReadFailed);
}

// Attributes and metadata read from the open file are those the calls by path give.
TEST_F(FileAccessTest, APlainFileReportsWhatItsPathReports) {
  WriteWholeFile(Path("f"), "data");
  ASSERT_TRUE(SetXattr(Path("f").c_str(), "user.note", "n", 1));
  HoldAccessTime(Path("f"));
  BackupStreamRecorder file;
  ASSERT_TRUE(access_.BackupFile(kEntryFile, Path("f").c_str(), file, 0));
  // BackupAttributes works by path and sends the attributes alone, which gives the reference for
  // those taken from the open file.
  BackupStreamRecorder byPath;
  access_.BackupAttributes(kEntryFile, Path("f").c_str(), byPath);
  EXPECT_EQ(file.attributes, byPath.attributes);
  EXPECT_EQ(file.attributeOrder, byPath.attributeOrder);
  const auto records = Records(file);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first, "user.note");
  EXPECT_EQ(records[0].second, "n");
}

// A file opened in its folder streams what its path streams, and its status is the
// file's own.
TEST_F(FileAccessTest, AFileOpenedInItsFolderStreamsWhatItsPathStreams) {
  fs::create_directories(Path("folder"));
  const std::string file = Path("folder/f");
  WriteWholeFile(file, RandomBytes(1048576 + 100));
  ASSERT_TRUE(SetXattr(file.c_str(), "user.note", "n", 1));
  if (IsRoot()) {
    ASSERT_TRUE(SetAclText(file.c_str(), "user::rw-\nuser:65534:r--\ngroup::r--\nmask::r--\nother::---\n"));
  }
  // Last step before the backups: the first one reads the file, and a moved access time would make
  // the second record another atime.
  HoldAccessTime(file);

  BackupStreamRecorder byPath;
  ASSERT_TRUE(access_.BackupFile(kEntryFile, file.c_str(), byPath, 0));
  KBackupFolder folder;
  ASSERT_TRUE(folder.Open(Path("folder").c_str()));
  KOpenedPlainFile opened;
  ASSERT_TRUE(access_.OpenPlainFileAt(folder, "f", opened));
  const struct stat st = Lstat(file);
  EXPECT_EQ(opened.Device(), int64_t(st.st_dev));
  EXPECT_EQ(opened.Inode(), int64_t(st.st_ino));
  EXPECT_EQ(opened.Modified(), int64_t(st.st_mtime));
  BackupStreamRecorder inFolder;
  ASSERT_TRUE(access_.BackupOpenedPlainFile(opened, file.c_str(), inFolder, 0));
  // The backup closes the file it was given, so an opened file serves for one backup.
  EXPECT_FALSE(opened.IsOpen());
  EXPECT_EQ(inFolder.stream, byPath.stream);
  EXPECT_EQ(inFolder.metadataLength, byPath.metadataLength);
  EXPECT_EQ(inFolder.attributes, byPath.attributes);
  EXPECT_EQ(inFolder.attributeOrder, byPath.attributeOrder);
  EXPECT_EQ(inFolder.calls, byPath.calls);
  EXPECT_EQ(inFolder.remainingReported, byPath.remainingReported);
}

// A small file read ahead streams what its backup would have streamed from the open
// file; anything else is left to that backup.
TEST_F(FileAccessTest, AFileReadAheadStreamsWhatItsBackupStreams) {
  fs::create_directories(Path("folder"));
  const std::string file = Path("folder/f");
  WriteWholeFile(file, RandomBytes(70000));
  ASSERT_TRUE(SetXattr(file.c_str(), "user.note", "n", 1));
  if (IsRoot()) {
    ASSERT_TRUE(SetAclText(file.c_str(), "user::rw-\nuser:65534:r--\ngroup::r--\nmask::r--\nother::---\n"));
  }
  WriteWholeFile(Path("folder/empty"), "");
  WriteWholeFile(Path("folder/large"), RandomBytes(4096));
  ASSERT_EQ(symlink("f", Path("folder/link").c_str()), 0);
  ASSERT_EQ(mkfifo(Path("folder/fifo").c_str(), 0600), 0);
  HoldAccessTime(file);
  HoldAccessTime(Path("folder/empty"));
  KBackupFolder folder;
  ASSERT_TRUE(folder.Open(Path("folder").c_str()));

  for (const char* name : {"f", "empty"}) {
    const std::string path = Path(std::string("folder/") + name);
    BackupStreamRecorder byPath;
    ASSERT_TRUE(access_.BackupFile(kEntryFile, path.c_str(), byPath, 0));
    KReadAheadFile ahead;
    // The limit of 70000 is the exact size of f, so a file as large as the limit is still taken;
    // below, 4096 bytes against 4095 are refused.
    ASSERT_TRUE(access_.ReadPlainFileAhead(folder, name, path.c_str(), 0, 70000, ahead)) << name;
    const struct stat st = Lstat(path);
    EXPECT_EQ(ahead.Device(), int64_t(st.st_dev));
    EXPECT_EQ(ahead.Inode(), int64_t(st.st_ino));
    EXPECT_EQ(ahead.Modified(), int64_t(st.st_mtime));
    BackupStreamRecorder readAhead;
    // Sends what was read before, and must still make the same calls in the same order, with the
    // same remaining counts, as the backup by path.
    access_.BackupReadAheadFile(ahead, path.c_str(), readAhead);
    EXPECT_EQ(readAhead.stream, byPath.stream) << name;
    EXPECT_EQ(readAhead.metadataLength, byPath.metadataLength) << name;
    EXPECT_EQ(readAhead.attributes, byPath.attributes) << name;
    EXPECT_EQ(readAhead.attributeOrder, byPath.attributeOrder) << name;
    EXPECT_EQ(readAhead.calls, byPath.calls) << name;
    EXPECT_EQ(readAhead.remainingReported, byPath.remainingReported) << name;
  }

  KReadAheadFile ahead;
  for (const char* name : {"large", "link", "fifo", "missing", ""}) {
    EXPECT_FALSE(access_.ReadPlainFileAhead(folder, name, Path(name).c_str(), 0, 4095, ahead)) << name;
    // After a refusal the object must be empty, so no half-read data can be sent for the file.
    EXPECT_FALSE(ahead.read);
    EXPECT_TRUE(ahead.data.empty());
  }
  // Reads a test watches happen where the backup makes them.
  SetBackupReadObserver([](const char*, int64_t) {});
  // The file that was taken above is refused while an observer is set, so a test's observer sees
  // the reads during the backup itself.
  EXPECT_FALSE(access_.ReadPlainFileAhead(folder, "f", file.c_str(), 0, 70000, ahead));
  SetBackupReadObserver(nullptr);
}

// Only a plain file named in the folder itself is opened there; anything else is left to
// the calls by path, and nothing blocks.
TEST_F(FileAccessTest, OnlyAPlainFileOfTheFolderIsOpenedInIt) {
  fs::create_directories(Path("folder/sub"));
  WriteWholeFile(Path("folder/f"), "data");
  WriteWholeFile(Path("folder/sub/g"), "data");
  ASSERT_EQ(symlink("f", Path("folder/link").c_str()), 0);
  ASSERT_EQ(mkfifo(Path("folder/fifo").c_str(), 0600), 0);
  KBackupFolder folder;
  ASSERT_TRUE(folder.Open(Path("folder").c_str()));
  // sub/g is a plain file and still refused: the name has to be a single entry of the folder,
  // without a path through another one.
  const struct {
    const char* name;
    bool opened;
  } cases[] = {{"f", true},        {"link", false},  {"sub", false}, {"fifo", false},
               {"missing", false}, {"sub/g", false}, {"", false}};
  for (const auto& c : cases) {
    KOpenedPlainFile opened;
    EXPECT_EQ(access_.OpenPlainFileAt(folder, c.name, opened), c.opened) << c.name;
    EXPECT_EQ(opened.IsOpen(), c.opened) << c.name;
  }
  KBackupFolder missing;
  EXPECT_FALSE(missing.Open(Path("nothing").c_str()));
  KOpenedPlainFile opened;
  // A KBackupFolder that failed to open gives false too, not a file found some other way.
  EXPECT_FALSE(access_.OpenPlainFileAt(missing, "f", opened));
}

// The folder held is the one opened: a link put in its place afterwards leads nowhere.
TEST_F(FileAccessTest, AFolderReplacedByALinkAfterItWasOpenedIsNotFollowed) {
  fs::create_directories(Path("folder"));
  fs::create_directories(Path("elsewhere"));
  WriteWholeFile(Path("folder/f"), "mine");
  WriteWholeFile(Path("elsewhere/f"), "planted");
  KBackupFolder folder;
  ASSERT_TRUE(folder.Open(Path("folder").c_str()));
  // A rename moves the name only; the open descriptor still leads to the same folder, so "mine" is
  // read although the path now leads to "elsewhere".
  fs::rename(Path("folder"), Path("moved"));
  ASSERT_EQ(symlink(Path("elsewhere").c_str(), Path("folder").c_str()), 0);
  // Asked again for the same path, it keeps the folder it holds.
  ASSERT_TRUE(folder.Open(Path("folder").c_str()));
  KOpenedPlainFile opened;
  ASSERT_TRUE(access_.OpenPlainFileAt(folder, "f", opened));
  BackupStreamRecorder recorded;
  ASSERT_TRUE(access_.BackupOpenedPlainFile(opened, Path("folder/f").c_str(), recorded, 0));
  EXPECT_EQ(recorded.stream.substr(size_t(recorded.metadataLength)), "mine");
}

// A folder, link or special file read in its folder, through descriptors, reports what
// its path reports (a folder's ACL with its default entries too); an entry of another
// device and inode standing there now reports nothing.
TEST_F(FileAccessTest, AnEntryReadInItsFolderReportsWhatItsPathReportsAndNothingOfAnother) {
  fs::create_directories(Path("folder/dir"));
  ASSERT_TRUE(SetXattr(Path("folder/dir").c_str(), "user.note", "n", 1));
  if (IsRoot()) {
    ASSERT_TRUE(SetAclText(Path("folder/dir").c_str(),
                           "user::rwx\nuser:65534:r-x\ngroup::r-x\nmask::r-x\nother::---\n"
                           "default:user::rwx\ndefault:group::r-x\ndefault:other::---\n"));
  }
  ASSERT_EQ(symlink("a rather long target that is no file at all", Path("folder/link").c_str()), 0);
  ASSERT_EQ(mkfifo(Path("folder/fifo").c_str(), 0600), 0);
  KBackupFolder folder;
  ASSERT_TRUE(folder.Open(Path("folder").c_str()));
  const struct {
    const char* name;
    int kind;
  } cases[] = {{"dir", kEntryFolder}, {"link", kEntryLink}, {"fifo", kEntrySpecial}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(std::string("folder/") + c.name);
    HoldAccessTime(path);
    BackupStreamRecorder byPath;
    ASSERT_TRUE(access_.BackupFile(c.kind, path.c_str(), byPath, 0));
    const struct stat st = Lstat(path);
    BackupStreamRecorder inFolder;
    // Device and inode from the earlier status say which entry is meant. If something else stands
    // under the name now, the call returns false and records nothing, neither attributes nor
    // metadata.
    ASSERT_TRUE(access_.BackupEntryAt(c.kind, folder, c.name, path.c_str(), int64_t(st.st_dev), int64_t(st.st_ino),
                                      inFolder, 0));
    EXPECT_EQ(inFolder.attributes, byPath.attributes);
    EXPECT_EQ(inFolder.attributeOrder, byPath.attributeOrder);
    EXPECT_EQ(inFolder.stream, byPath.stream);
    EXPECT_EQ(inFolder.calls, byPath.calls);

    // Another entry of the kind in its place (the old one kept, so its inode stays taken).
    fs::rename(path, Path(std::string("old-") + c.name));
    if (c.kind == kEntryFolder) fs::create_directories(path);
    if (c.kind == kEntryLink) {
      ASSERT_EQ(symlink("/etc/shadow", path.c_str()), 0);
    }
    if (c.kind == kEntrySpecial) {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    }
    BackupStreamRecorder other;
    EXPECT_FALSE(
        access_.BackupEntryAt(c.kind, folder, c.name, path.c_str(), int64_t(st.st_dev), int64_t(st.st_ino), other, 0));
    EXPECT_TRUE(other.attributes.empty());
    EXPECT_TRUE(other.calls.empty());
  }
  BackupStreamRecorder none;
  EXPECT_FALSE(access_.BackupEntryAt(kEntryFolder, folder, "missing", Path("folder/missing").c_str(), 0, 0, none, 0));
}

// A folder is reached from its top name by name: never through a link below the top,
// only below the top, also deeper than the folders it holds open.
TEST_F(FileAccessTest, AFolderIsReachedFromItsTopNameByNameNeverThroughALink) {
  fs::create_directories(Path("top/a/b"));
  fs::create_directories(Path("elsewhere/b"));
  WriteWholeFile(Path("elsewhere/b/f"), "planted");
  ASSERT_EQ(symlink(Path("elsewhere").c_str(), Path("top/link").c_str()), 0);
  ASSERT_EQ(symlink(Path("top").c_str(), Path("toplink").c_str()), 0);
  std::string deep = Path("top/a");
  // More levels than the object holds open, so it cannot keep each folder on the way and must
  // still arrive.
  for (size_t i = 0; i < KBackupFolder::kMaxHeld + 8; i++) deep += "/d";
  fs::create_directories(deep);
  WriteWholeFile(deep + "/f", "deep");
  const struct {
    const char* name;
    std::string top;
    std::string path;
    int error;  // 0: reached
  } cases[] = {
      {"the top itself", Path("top"), Path("top"), 0},
      {"a folder below", Path("top"), Path("top/a/b"), 0},
      {"a top reached through a link", Path("toplink"), Path("toplink/a/b"), 0},
      {"through a link below the top", Path("top"), Path("top/link/b"), ENOTDIR},
      {"a link below the top", Path("top"), Path("top/link"), ENOTDIR},
      {"a missing folder", Path("top"), Path("top/a/b/none"), ENOENT},
      {"outside the top", Path("top"), Path("elsewhere/b"), EINVAL},
      {"past the folders held", Path("top"), deep, 0},
  };
  // One object goes through all the cases: a failed Open has to leave it closed, and the next case
  // starts from that state.
  KBackupFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(folder.Open(c.top.c_str(), c.path.c_str()), c.error == 0);
    EXPECT_EQ(folder.IsOpen(), c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error);
      continue;
    }
    struct stat held, listed;
    ASSERT_EQ(fstat(folder.Descriptor(), &held), 0);
    ASSERT_EQ(stat(c.path.c_str(), &listed), 0);
    // The same inode shows that the descriptor belongs to the folder the path names, also where
    // the top is reached through a link.
    EXPECT_EQ(held.st_ino, listed.st_ino);
  }
  // Deep, it holds no more than its budget (and the top and the folder itself).
  ASSERT_TRUE(folder.Open(Path("top").c_str(), deep.c_str()));
  size_t held = 0;
  // /proc/self/fd lists the open descriptors as links to what they hold; those whose target starts
  // with the path of top are counted. A descriptor can be gone before its link is read, so errors
  // are passed over.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(e.path(), error);
    if (!error && target.string().rfind(Path("top"), 0) == 0) held++;
  }
  EXPECT_LE(held, KBackupFolder::kMaxHeld + 2);
  KOpenedPlainFile opened;
  ASSERT_TRUE(access_.OpenPlainFileAt(folder, "f", opened));
}

TEST_F(FileAccessTest, BackupErrors) {
  const KDException missing = CatchKD([&] {
    BackupStreamRecorder r;
    access_.BackupFile(kEntryFile, Path("missing").c_str(), r, 0);
  });
  EXPECT_EQ(missing.code, xFileReadFailed);
  EXPECT_EQ(Str(missing.errorDetails),
            "Failed to back up file attributes: " + Path("missing") + ".  Error = No such file or directory (2)");

  // A read that fails is not taken for the end of the file.
  fs::create_directories(Path("dir"));
  // A folder can be opened for reading, but reading bytes from it fails; the error must come
  // through instead of an empty backup.
  const KDException unreadable = CatchKD([&] {
    BackupStreamRecorder r;
    access_.BackupFile(kEntryFile, Path("dir").c_str(), r, 0);
  });
  EXPECT_EQ(unreadable.code, xFileReadFailed);

  // A cancelled run stops at the first data piece.
  WriteWholeFile(Path("big"), std::string(100, 'b'));
  BackupStreamRecorder cancelled;
  cancelled.cancelled = true;
  const KDException aborted = CatchKD([&] { access_.BackupFile(kEntryFile, Path("big").c_str(), cancelled, 0); });
  EXPECT_EQ(aborted.code, xOperationAborted);
  EXPECT_GE(aborted.LocationCount(), 2);
}

TEST_F(FileAccessTest, RestoreFileTimesNeedsAllThreeTimesButAppliesFlags) {
  WriteWholeFile(Path("t"), "x");
  ASSERT_TRUE(SetFileTimes(Path("t").c_str(), 1000));
  // ctime is missing, so neither time is set and the modified time stays at 1000; the flags do not
  // depend on the times.
  BackupStreamReplayer noCreate("", 0, {{"atime", "2000"}, {"mtime", "3000"}, {"flags", "1"}});
  RestoreFileTimes(Path("t").c_str(), noCreate);
  EXPECT_EQ(Lstat(Path("t")).st_mtime, 1000);
  const uint32_t flags = GetFileFlags(Path("t").c_str());
  // Ends the test here, without the checks below, on file systems that keep no flags.
  if (flags == 0) GTEST_SKIP() << "the file system keeps no inode flags";
  EXPECT_EQ(flags, kBSDFlagNoDump);

  BackupStreamReplayer all("", 0, {{"atime", "2000"}, {"mtime", "3000"}, {"ctime", "1"}, {"flags", "0"}});
  RestoreFileTimes(Path("t").c_str(), all);
  EXPECT_EQ(Lstat(Path("t")).st_mtime, 3000);
  EXPECT_EQ(Lstat(Path("t")).st_atime, 2000);
  EXPECT_EQ(GetFileFlags(Path("t").c_str()), 0u);

  // A value that is no number is left out and logged.
  SetDebugLevel(3);
  // All three names are present, so times are applied; only the unreadable one is dropped, and the
  // access time stays at the 2000 set before.
  BackupStreamReplayer bad("", 0, {{"atime", "soon"}, {"mtime", "4000"}, {"ctime", "1"}});
  RestoreFileTimes(Path("t").c_str(), bad);
  EXPECT_EQ(Lstat(Path("t")).st_mtime, 4000);
  EXPECT_EQ(Lstat(Path("t")).st_atime, 2000);
  bool logged = false;
  for (const auto& line : events_.Lines()) logged |= line.find("error on access time soon for") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(FileAccessTest, OpenFileAndItsQueries) {
  const KDException e = CatchKD([&] { access_.OpenFile(Path("none").c_str(), true); });
  EXPECT_EQ(e.code, xFileOpenFailed);
  EXPECT_EQ(Str(e.errorDetails), "No such file or directory (2)");
  WriteWholeFile(Path("f"), "12345");
  FILE* file = access_.OpenFile(Path("f").c_str(), true);
  char c = 0;
  // Moves the position to 1, so the zeros from ftell below show that GetFileSize goes back to the
  // start; VerifyReadable also leaves the file there.
  ASSERT_EQ(access_.Read(&c, 1, file), 1u);
  EXPECT_EQ(access_.GetFileSize(file), 5);
  EXPECT_EQ(std::ftell(file), 0);
  access_.VerifyReadable(file);
  EXPECT_EQ(std::ftell(file), 0);
  int64_t modified = 0, created = 0;
  // Set to 7 beforehand, so the 0 below must have been written by the call.
  uint32_t attributes = 7;
  uint16_t mode = 0;
  ASSERT_TRUE(access_.GetOpenFileInfo(file, modified, created, attributes, mode));
  EXPECT_EQ(modified, Lstat(Path("f")).st_mtime);
  // No creation time of its own is reported: it equals the modified time, as in a file record read
  // from XML.
  EXPECT_EQ(created, modified);
  EXPECT_EQ(attributes, 0u);
  EXPECT_TRUE(S_ISREG(mode));
  access_.CloseFile(file);
  access_.CloseFile(nullptr);
  // 978307200 is the start of 2001 in UTC, the moment catalog dates are counted from.
  EXPECT_EQ(ConvertToCatalogDate(978307200), 0);
}

}  // namespace

// A file opened for an upload is the plain file at the path itself, never what a link
// there leads to.
TEST_F(FileAccessTest, OpenFileNoFollowOpensOnlyAPlainFile) {
  std::ofstream(Path("plain"), std::ios::binary) << "plain bytes";
  std::filesystem::create_symlink(Path("plain"), Path("link"));
  std::filesystem::create_directory(Path("folder"));
  KFileAccess access;
  FILE* file = access.OpenFileNoFollow(Path("plain").c_str());
  // Zeroed, so the 11 bytes read are followed by a terminator for the comparison.
  char buffer[32] = {};
  EXPECT_EQ(access.Read(buffer, sizeof buffer, file), 11u);
  EXPECT_STREQ(buffer, "plain bytes");
  access.CloseFile(file);
  for (const char* name : {"link", "folder", "missing"}) {
    SCOPED_TRACE(name);
    // The three cases give the same code: a link is refused although its target is a plain file
    // that opens by its own name.
    EXPECT_EQ(CatchKD([&] { access.OpenFileNoFollow(Path(name).c_str()); }).code, xFileOpenFailed);
  }
}
