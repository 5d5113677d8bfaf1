/*
 * Exercises the file metadata helpers on real files: Finder information and resource forks, which
 * attribute names count as portable or as ACLs, ACL text, birth times and file flags. Each test
 * makes its files in the fixture's own temporary folder, so no test depends on another's files.
 * The fixture's recorded events let a test read the log line that goes with a plain -1. The flag
 * checks need a file system that keeps inode flags, and skip what follows where there is none.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/port/KestrelFileMetadata.h"
#include "tests/support/RecordingLogTest.h"
#include "tests/support/TempDir.h"

namespace {

class FileMetadataTest : public RecordingLogTest {
 protected:
  TempDir dir_;
};

TEST_F(FileMetadataTest, FinderInformationStandIn) {
  const std::string file = dir_.File("f");
  WriteWholeFile(file, "x");
  std::vector<unsigned char> info;
  EXPECT_EQ(GetFinderInfo(file.c_str(), info), -1);  // none yet, and not logged
  EXPECT_FALSE(HasResourceForkOrFinderInfo(file.c_str()));

  // The attribute now exists with its full length of 32, but zeros alone count as no Finder
  // information, so the presence check goes by content.
  SetFinderInfo(file.c_str(), std::vector<unsigned char>(32, 0));
  EXPECT_EQ(GetFinderInfo(file.c_str(), info), 32);
  EXPECT_FALSE(HasResourceForkOrFinderInfo(file.c_str()));  // all zero
  std::vector<unsigned char> flagged(32, 0);
  // One nonzero byte among the 32 is enough to make the information count.
  flagged[8] = 0x04;
  SetFinderInfo(file.c_str(), flagged);
  EXPECT_EQ(GetFinderInfo(file.c_str(), info), 32);
  EXPECT_EQ(info, flagged);
  EXPECT_TRUE(HasResourceForkOrFinderInfo(file.c_str()));

  const std::string other = dir_.File("g");
  WriteWholeFile(other, "y");
  // A second file, without Finder information, shows that a resource fork alone is enough for a
  // yes.
  ASSERT_TRUE(SetXattr(other.c_str(), kResourceForkXattr, "rsrc", 4));
  EXPECT_TRUE(HasResourceForkOrFinderInfo(other.c_str()));
  EXPECT_FALSE(HasResourceForkOrFinderInfo(dir_.File("missing").c_str()));

  // A missing file gives the same -1 as a missing attribute. At this debug level the log line
  // tells which call failed, on which path and with which errno.
  SetDebugLevel(3);
  EXPECT_EQ(GetFinderInfo(dir_.File("missing").c_str(), info), -1);
  ASSERT_FALSE(events_.Lines().empty());
  EXPECT_EQ(events_.Lines().back(), "getxattr size: " + dir_.File("missing") + ": No such file or directory (2)\n");
}

TEST_F(FileMetadataTest, NamespacesAndAclText) {
  const struct {
    const char* name;
    bool portable, acl;
  } names[] = {
      {"user.a", true, false},
      {"user.", false, false},
      {"trusted.a", false, false},
      {"security.selinux", false, false},
      {"system.posix_acl_access", false, true},
      {"system.posix_acl_default", false, true},
  };
  for (const auto& n : names) {
    EXPECT_EQ(IsPortableXattrName(n.name), n.portable) << n.name;
    EXPECT_EQ(IsAclXattrName(n.name), n.acl) << n.name;
  }
  const std::string file = dir_.File("f");
  WriteWholeFile(file, "");
  EXPECT_FALSE(HasExtendedAcl(file.c_str()));  // the permission bits only
  EXPECT_FALSE(SetAclText(file.c_str(), "not an acl"));
  // A valid ACL also needs its group and other entries.
  EXPECT_FALSE(SetAclText(file.c_str(), "user::rw-\n"));  // incomplete
  EXPECT_FALSE(SetAclText(file.c_str(), ""));
  ASSERT_EQ(symlink(file.c_str(), dir_.File("link").c_str()), 0);
  // This text is complete, so only the link can be the reason for the refusal.
  EXPECT_FALSE(SetAclText(dir_.File("link").c_str(), "user::rwx\ngroup::---\nother::---\n"));
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0700, 0700u);  // not set through the link
  EXPECT_FALSE(HasExtendedAcl(dir_.File("link").c_str()));
}

TEST_F(FileMetadataTest, BirthTimeAndFlags) {
  const std::string file = dir_.File("f");
  WriteWholeFile(file, "");
  EXPECT_GT(GetBirthTime(file.c_str()), 0);
  EXPECT_EQ(GetBirthTime(dir_.File("missing").c_str()), 0);

  EXPECT_EQ(GetFileFlags(file.c_str()), 0u);
  EXPECT_TRUE(SetFileFlags(file.c_str(), 0));
  // The unsupported bit is dropped rather than refused: the call succeeds and only kBSDFlagNoDump
  // reads back below. A skip here also leaves out the pipe checks.
  if (!SetFileFlags(file.c_str(), kBSDFlagNoDump | 0x8000 /* hidden: not on this platform */))
    GTEST_SKIP() << "the file system keeps no inode flags";
  EXPECT_EQ(GetFileFlags(file.c_str()), kBSDFlagNoDump);
  EXPECT_TRUE(SetFileFlags(file.c_str(), 0));
  EXPECT_EQ(GetFileFlags(file.c_str()), 0u);
  // Links and pipes have no flags: nothing to set is fine, something to set is not.
  ASSERT_EQ(mkfifo(dir_.File("fifo").c_str(), 0600), 0);
  EXPECT_TRUE(SetFileFlags(dir_.File("fifo").c_str(), 0));
  EXPECT_FALSE(SetFileFlags(dir_.File("fifo").c_str(), kBSDFlagNoDump));
  EXPECT_EQ(GetFileFlags(dir_.File("fifo").c_str()), 0u);
}

}  // namespace
