// The name rules of folder sync (names never synced, temporary transfer names, conflict
// and companion names) and the local conflict copy, which takes the first name that
// nothing occupies, a dangling link included, and replaces nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelFileOps.h"
#include "sync/rules/SyncConflictCopies.h"
#include "sync/rules/SyncUtil.h"
#include "tests/support/CatchKD.h"
#include "tests/support/TempDir.h"

namespace {

// Puts each name to both rules, since a name ignored for a file need not be ignored for a folder:
// ".DS_Store" is skipped only as a file, ".Trash" only as a folder.
TEST(SyncUtil, NamesNeverSynced) {
  struct Case {
    const char* name;
    bool ignoredFile;
    bool ignoredFolder;
  };
  // Near misses sit beside the matches to pin down the limits. "Report.TMP" shows that the suffix
  // is case-sensitive, "Report.sync.db.bak" that the database name counts in mid-name too, and
  // "Icon" that the carriage return in "Icon\r" matters. After ".Trash-" there must be digits and
  // nothing else: "1000" passes, while an empty rest, "1000x" and "me" do not.
  const Case cases[] = {
      {"Thumbs.tmp", true, false},
      {"~$Budget.xlsx", true, false},
      {".DS_Store", true, false},
      {"._Photo.jpg", true, false},
      {"Icon\r", true, false},
      {".localized", true, false},
      {"Report.sync.db.bak", true, false},
      {".sync.db", true, false},
      {"Report.doc.$$$restoring$$$", true, false},
      {"Report.doc.$$$syncing$$$", true, false},
      {".VolumeIcon.icns", true, false},
      {"Report.TMP", false, false},
      {"DS_Store", false, false},
      {"Icon", false, false},
      {"Report.tmp.doc", false, false},
      {".git", false, false},
      {".gitignore", false, false},
      {"Report.doc", false, false},
      {".Trashes", false, true},
      {".Trash", false, true},
      {".Spotlight-V100", false, true},
      {".fseventsd", false, true},
      {".vol", false, true},
      {"Trashes", false, false},
      {".Trash-1000", false, true},
      {".Trash-0", false, true},
      {".Trash-", false, false},
      {".Trash-1000x", false, false},
      {".Trash-me", false, false},
      {"Trash-1000", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SyncUtil::IsIgnoredFileName(c.name), c.ignoredFile) << c.name;
    EXPECT_EQ(SyncUtil::IsIgnoredFolderName(c.name), c.ignoredFolder) << c.name;
  }
}

TEST(SyncUtil, TransferTemporaryNames) {
  struct Case {
    const char* path;
    bool temporary;
  };
  // The marker has to end the name, so "Report.$$$syncing$$$.doc" is an ordinary file.
  // "Report.tmp" is not a transfer name either, although the ignore rule above skips names ending
  // in ".tmp".
  const Case cases[] = {
      {"/a/Report.doc.$$$syncing$$$", true},  {"/a/.Report.doc.$$$restoring$$$", true},
      {"/a/Probe.$$$cs-test$$$", true},       {"/a/Report.doc", false},
      {"/a/Report.$$$syncing$$$.doc", false}, {"/a/Report.tmp", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SyncUtil::IsTransferTempName(c.path), c.temporary) << c.path;
}

TEST(SyncUtil, ConflictAndCompanionNames) {
  struct Case {
    const char* path;
    int count;
    const char* conflict;
  };
  // The number goes before the last dot of the last path component, hence "archive.tar - Conflict
  // 2.gz". A leading dot starts no extension, so ".profile" gets the suffix at its end, and the
  // dot in the folder "a.b" does not count for "notes".
  const Case cases[] = {
      {"/a/Report.doc", 1, "/a/Report - Conflict 1.doc"},
      {"/a/Report.doc", 12, "/a/Report - Conflict 12.doc"},
      {"/a/archive.tar.gz", 2, "/a/archive.tar - Conflict 2.gz"},
      {"/a/Makefile", 1, "/a/Makefile - Conflict 1"},
      {"/a/.profile", 1, "/a/.profile - Conflict 1"},
      {"/a.b/notes", 1, "/a.b/notes - Conflict 1"},
      {"Report.doc", 3, "Report - Conflict 3.doc"},
  };
  for (const Case& c : cases) EXPECT_STREQ(SyncUtil::MakeConflictName(c.path, c.count).c_str(), c.conflict) << c.path;
  // Numbering starts at 1; zero and negative counts fail the assertion, whose text is the failed
  // condition itself.
  for (int count : {0, -1}) {
    const KDException e = CatchKD([&] { SyncUtil::MakeConflictName("/a/Report.doc", count); });
    EXPECT_EQ(e.code, xAssertFailed);
    EXPECT_STREQ(e.errorDetails.c_str(), "copyCount > 0");
  }
  // The separator is an argument, so a backslash path can be split on any platform. With no
  // separator in the path, the prefix goes in front of the whole name.
  EXPECT_STREQ(SyncUtil::GetResourceForkPath("/x/y/Report.doc", '/').c_str(), "/x/y/._Report.doc");
  EXPECT_STREQ(SyncUtil::GetResourceForkPath("C:\\x\\Report.doc", '\\').c_str(), "C:\\x\\._Report.doc");
  EXPECT_STREQ(SyncUtil::GetResourceForkPath("Report.doc", '/').c_str(), "._Report.doc");
}

class LocalConflictCopy : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.File(name); }
  // Uses lstat because stat follows the link and would fail on one whose target does not exist.
  static bool IsLink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }

  TempDir dir_;
};

TEST_F(LocalConflictCopy, TakesTheFirstFreeNumber) {
  WriteWholeFile(Path("Report.doc"), "mine");
  EXPECT_EQ(std::string(RenameLocalToConflict(Path("Report.doc").c_str()).c_str()), Path("Report - Conflict 1.doc"));
  EXPECT_EQ(ReadWholeFile(Path("Report - Conflict 1.doc")), "mine");
  // The original name is free again because the file was moved, not copied; the steps below rely
  // on that to write a new "Report.doc" each time.
  EXPECT_FALSE(FileExists(Path("Report.doc").c_str()));

  // Taken by a file and by a folder: the next copies are 2 and 3.
  WriteWholeFile(Path("Report.doc"), "second");
  EXPECT_EQ(std::string(RenameLocalToConflict(Path("Report.doc").c_str()).c_str()), Path("Report - Conflict 2.doc"));
  ASSERT_TRUE(CreateDirectory(Path("Report - Conflict 3.doc").c_str()));
  WriteWholeFile(Path("Report.doc"), "third");
  EXPECT_EQ(std::string(RenameLocalToConflict(Path("Report.doc").c_str()).c_str()), Path("Report - Conflict 4.doc"));
  // Reading the earlier copies again at the end shows that no later rename replaced one of them.
  EXPECT_EQ(ReadWholeFile(Path("Report - Conflict 1.doc")), "mine");
  EXPECT_EQ(ReadWholeFile(Path("Report - Conflict 2.doc")), "second");
  EXPECT_EQ(ReadWholeFile(Path("Report - Conflict 4.doc")), "third");
}

// A check that follows links would report this name as free, and a plain POSIX rename onto it
// would then silently replace the link. The copy must therefore skip to number 2.
TEST_F(LocalConflictCopy, ADanglingLinkOnTheFirstNameSurvives) {
  WriteWholeFile(Path("Report.doc"), "mine");
  ASSERT_EQ(symlink("no-such-target", Path("Report - Conflict 1.doc").c_str()), 0);
  EXPECT_EQ(std::string(RenameLocalToConflict(Path("Report.doc").c_str()).c_str()), Path("Report - Conflict 2.doc"));
  EXPECT_TRUE(IsLink(Path("Report - Conflict 1.doc")));
  // readlink writes no terminator; the zeroed buffer, with its last byte held back from the call,
  // keeps the target a valid string for the comparison.
  char target[64] = {};
  ASSERT_GT(readlink(Path("Report - Conflict 1.doc").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "no-such-target");
  EXPECT_EQ(ReadWholeFile(Path("Report - Conflict 2.doc")), "mine");
}

TEST_F(LocalConflictCopy, AFailedRenameThrowsAndMovesNothing) {
  // The source does not exist, so a free name is found but the rename itself fails. The error must
  // carry the intended target, here number 1.
  const KDException e = CatchKD([&] { RenameLocalToConflict(Path("Missing.doc").c_str()); });
  EXPECT_EQ(e.code, xFileRenameFailed);
  EXPECT_NE(std::string(e.errorDetails.c_str()).find("Missing - Conflict 1.doc"), std::string::npos)
      << e.errorDetails.c_str();
  // Nothing may be left under the chosen name after the failure, not even an empty placeholder.
  EXPECT_FALSE(FileExists(Path("Missing - Conflict 1.doc").c_str()));
}

}  // namespace
