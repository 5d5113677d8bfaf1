/*
 * Runs the file helpers against real files, links, pipes and folders, and checks both the result
 * and what is left on disk. Expected failures come back as false, -1, 0, an errno value or an
 * empty string, while broken preconditions and some failed operations throw a KDException that
 * CatchKD hands to the test. Most tests work only inside their own TempDir. The case-sensitivity
 * answers are the exception: they are kept between calls, so the tests that use them reset them
 * first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/port/KestrelFileOps.h"
#include "tests/support/CatchKD.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The folder callback: userData must point to a vector of strings, which gets the folders in the
// order they are reported.
void Record(const char* folder, void* userData) { static_cast<std::vector<std::string>*>(userData)->push_back(folder); }

TEST(CreateParentDirectories, CreatesEachMissingFolderAndOwnsOnlyTheLast) {
  TempDir dir;
  std::vector<std::string> created;
  const std::string path = dir.File("a/b/c/file.txt");
  // Giving a folder to another user needs root. Any other user passes -1 for both ids, which asks
  // for no change of owner, and skips the owner checks below.
  const uid_t uid = geteuid() == 0 ? 1234 : uid_t(-1);
  ASSERT_TRUE(CreateParentDirectories(path.c_str(), Record, &created, uid, uid == uid_t(-1) ? gid_t(-1) : 5678));
  // The outermost folder is reported first, and the file's own name is never created.
  EXPECT_EQ(created, (std::vector<std::string>{dir.File("a"), dir.File("a/b"), dir.File("a/b/c")}));
  EXPECT_TRUE(fs::is_directory(dir.File("a/b/c")));
  EXPECT_FALSE(fs::exists(path));
  if (uid != uid_t(-1)) {
    struct stat st;
    ASSERT_EQ(stat(dir.File("a/b/c").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    // The folder in between stays with the creating user; only the deepest one gets the requested
    // owner.
    ASSERT_EQ(stat(dir.File("a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
  }
  // With the whole chain in place the call still succeeds but reports nothing, so the callback
  // means created, not merely present.
  created.clear();
  EXPECT_TRUE(CreateParentDirectories(path.c_str(), Record, &created, uid_t(-1), gid_t(-1)));
  EXPECT_TRUE(created.empty());
  // A path without a separator has no parent to create, which counts as success.
  EXPECT_TRUE(CreateParentDirectories("no-separator", nullptr, nullptr, uid_t(-1), gid_t(-1)));

  // Unlike CreateParentDirectories, this also creates the last part of the path. An empty path is
  // a failure here.
  EXPECT_TRUE(CreateDirectoryTree(dir.File("x/y").c_str()));
  EXPECT_TRUE(fs::is_directory(dir.File("x/y")));
  EXPECT_FALSE(CreateDirectoryTree(""));
}

// Mend: a user's file where a folder must be created is kept, and the failure says why.
TEST(CreateParentDirectories, AFileInTheWayIsKeptAndReported) {
  TempDir dir;
  WriteWholeFile(dir.File("report"), "the user's data");
  const KDException e = CatchKD([&] { CreateDirectoryTree(dir.File("report/sub").c_str()); });
  EXPECT_EQ(e.code, xFileExists);
  EXPECT_EQ(Str(e.codeString), "xFileExists");
  EXPECT_NE(Str(e.errorDetails).find(dir.File("report")), std::string::npos);
  EXPECT_EQ(ReadWholeFile(dir.File("report")), "the user's data");

  // The link's target does not exist, so a check that follows links finds nothing, yet the name is
  // taken and no folder can be made there. It must be reported like a file in the way, and the
  // link must stay.
  ASSERT_EQ(symlink("nowhere", dir.File("dangling").c_str()), 0);
  EXPECT_EQ(CatchKD([&] { CreateParentDirectories(dir.File("dangling/x").c_str(), nullptr, nullptr, -1, -1); }).code,
            xFileExists);
  EXPECT_TRUE(fs::is_symlink(dir.File("dangling")));
}

TEST(FileOps, ExistenceSizesAndTimes) {
  TempDir dir;
  WriteWholeFile(dir.File("f"), "12345");
  ASSERT_EQ(symlink(dir.File("f").c_str(), dir.File("link").c_str()), 0);
  // A link is judged by its target. The empty path does not exist as a file, yet it counts as a
  // folder.
  const struct {
    std::string path;
    bool exists, folder, regular;
  } cases[] = {
      {dir.File("f"), true, false, true}, {dir.File("link"), true, false, true},
      {dir.Path(), true, true, false},    {dir.File("missing"), false, false, false},
      {"", false, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileExists(c.path.c_str()), c.exists) << c.path;
    EXPECT_EQ(DirectoryExists(c.path.c_str()), c.folder) << c.path;
    EXPECT_EQ(IsRegularFile(c.path.c_str()), c.regular) << c.path;
  }
  EXPECT_EQ(GetFileSize(dir.File("f").c_str()), 5);
  EXPECT_EQ(GetFileSize(dir.File("missing").c_str()), -1);
  EXPECT_TRUE(SetFileTimes(dir.File("f").c_str(), 1234567890));
  EXPECT_EQ(GetFileModificationTime(dir.File("f").c_str()), 1234567890);
  // A missing file has the time 0, where its size above was -1.
  EXPECT_EQ(GetFileModificationTime(dir.File("missing").c_str()), 0);
  EXPECT_FALSE(SetFileTimes(dir.File("missing").c_str(), 1));

  EXPECT_FALSE(IsFileInUse(dir.File("f").c_str()));
  EXPECT_FALSE(IsFileInUse(dir.File("missing").c_str()));
  EXPECT_TRUE(IsFileInUse(dir.Path().c_str()));  // a folder cannot be opened for appending

  int64_t bytes = -1;
  EXPECT_TRUE(GetFreeDiskSpace(dir.Path().c_str(), bytes));
  EXPECT_GT(bytes, 0);
  EXPECT_FALSE(GetFreeDiskSpace(dir.File("missing").c_str(), bytes));

  EXPECT_STREQ(GetTempFolder(), "/tmp");
  // A folder that is already there gives false, not an exception; only the null path below breaks
  // a precondition.
  EXPECT_FALSE(CreateDirectory(dir.Path().c_str()));
  EXPECT_TRUE(CreateDirectory(dir.File("new").c_str()));
  const KDException e = CatchKD([] { CreateDirectory(nullptr); });
  EXPECT_EQ(e.code, xAssertFailed);
  EXPECT_EQ(Str(e.errorDetails), "path != NULL");
}

TEST(FileOps, ReadWholeFileBytes) {
  TempDir dir;
  const std::string file = dir.Path() + "/f";
  // The explicit length keeps the NUL in the middle, so a reader that stops at a NUL would return
  // 1 byte instead of 200,003.
  const std::string bytes = std::string("a\0b", 3) + std::string(200000, 'x');
  WriteWholeFile(file, bytes);
  ASSERT_EQ(mkfifo((dir.Path() + "/pipe").c_str(), 0600), 0);
  const struct {
    std::string path;
    int error;
    std::string bytes;
  } cases[] = {
      {file, 0, bytes},
      {dir.Path() + "/missing", ENOENT, ""},
      {dir.Path(), EISDIR, ""},
      {dir.Path() + "/pipe", EINVAL, ""},  // answered at once, never waiting for a writer
  };
  for (const auto& c : cases) {
    // The old contents must be gone after a failure too, so a caller that ignores the error cannot
    // take them for the file's bytes.
    std::string read = "left over";
    EXPECT_EQ(ReadWholeFileBytes(c.path.c_str(), read), c.error) << c.path;
    EXPECT_EQ(read, c.bytes) << c.path;
  }
  // A file of the proc file system tells a size of 0 and still reads whole.
  std::string status;
  ASSERT_EQ(ReadWholeFileBytes("/proc/self/status", status), 0);
  EXPECT_NE(status.find("\nPid:"), std::string::npos);
}

TEST(FileOps, CopyLocalFile) {
  TempDir dir;
  const std::string data(5000, 'q');
  WriteWholeFile(dir.File("src"), data);
  // A mode with no rights for others, so that the check below shows the source's mode carried over
  // rather than a usual default.
  ASSERT_EQ(chmod(dir.File("src").c_str(), 0640), 0);
  ASSERT_TRUE(CopyLocalFile(dir.File("src").c_str(), dir.File("dst").c_str()));
  EXPECT_EQ(ReadWholeFile(dir.File("dst")), data);
  struct stat st;
  ASSERT_EQ(stat(dir.File("dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A source that cannot be opened gives false before any destination appears.
  EXPECT_FALSE(CopyLocalFile(dir.File("missing").c_str(), dir.File("out").c_str()));
  EXPECT_FALSE(fs::exists(dir.File("out")));
  EXPECT_FALSE(CopyLocalFile(dir.File("src").c_str(), dir.File("no/such/folder").c_str()));

  // A source that cannot be read is a failed copy, not an empty one.
  fs::create_directories(dir.File("folder"));
  // Linux lets a folder be opened for reading and fails only at the read. The copy therefore gets
  // past the open and throws, where a missing source returned false.
  const KDException e = CatchKD([&] { CopyLocalFile(dir.File("folder").c_str(), dir.File("copy").c_str()); });
  EXPECT_EQ(e.code, xFileWriteFailed);
  EXPECT_EQ(Str(e.errorDetails), "Error copying file: '" + dir.File("folder") + "' to '" + dir.File("copy") + "'");
}

TEST(FileOps, OwnersNamesAndLinks) {
  TempDir dir;
  // The path is changed in place: it is cut back to the nearest folder that exists, here the
  // temporary folder, and the ids are that folder's owner.
  CStr path((dir.File("missing/deeper/file")).c_str());
  uid_t uid = 0;
  gid_t gid = 0;
  GetPathOwner(path, uid, gid);
  EXPECT_EQ(Str(path), dir.Path());
  EXPECT_EQ(uid, geteuid());
  // With no existing folder below the root, both ids come back as -1 instead of the root folder's
  // owner.
  CStr none("/no-such-top-level-folder");
  GetPathOwner(none, uid, gid);
  EXPECT_EQ(uid, uid_t(-1));
  EXPECT_EQ(gid, gid_t(-1));

  WriteWholeFile(dir.File("Name.TXT"), "");
  EXPECT_EQ(Str(GetNameOnDisk(dir.File("Name.TXT").c_str())), "Name.TXT");
  // The name must match the one on disk in case too; a name that differs gives an empty string.
  EXPECT_EQ(Str(GetNameOnDisk(dir.File("name.txt").c_str())), "");

  // The new link's path comes first and the existing file second.
  CreateHardLink(dir.File("hard").c_str(), dir.File("Name.TXT").c_str());
  EXPECT_TRUE(fs::equivalent(dir.File("hard"), dir.File("Name.TXT")));
  const KDException hard = CatchKD([&] { CreateHardLink(dir.File("hard").c_str(), dir.File("Name.TXT").c_str()); });
  EXPECT_EQ(hard.code, xCreateHardlinkFailed);
  EXPECT_EQ(Str(hard.errorDetails), "File exists (17)");
  CreateSymbolicLink(dir.File("soft").c_str(), "Name.TXT");
  EXPECT_EQ(fs::read_symlink(dir.File("soft")), "Name.TXT");
  // The name is taken, even though by a link, so the call throws and does not replace it.
  EXPECT_EQ(CatchKD([&] { CreateSymbolicLink(dir.File("soft").c_str(), "x"); }).code, xCreateSymbolicLinkFailed);
}

TEST(FileOps, CaseSensitivityProbeLeavesNothingAndIsKept) {
  // Answers kept from an earlier test would hide whether this one probes.
  ResetCaseSensitivityCache();
  TempDir dir;
  fs::create_directories(dir.File("probe"));
  EXPECT_TRUE(IsCaseSensitiveFolder(dir.File("probe").c_str()));
  EXPECT_TRUE(fs::is_empty(dir.File("probe")));
  // The answer is kept: the folder is not probed again.
  fs::remove(dir.File("probe"));
  // The folder is gone and could not be probed, so this yes can only be the kept answer. The same
  // call after the reset gives no.
  EXPECT_TRUE(IsCaseSensitiveFolder(dir.File("probe").c_str()));
  ResetCaseSensitivityCache();
  EXPECT_FALSE(IsCaseSensitiveFolder(dir.File("probe").c_str()));  // nothing could be created
}

// A process ended amid its probe leaves the probe's files; what is left goes, while a
// probe file written moments ago (another process may be probing), anything named
// otherwise and a link in a probe file's name stay.
TEST(FileOps, LeftOverProbeFilesAreRemovedOnceStale) {
  TempDir dir;
  const int64_t now = int64_t(std::time(nullptr));
  // A removable name is a dot, digits, a dot, aBa or AbA, and the fixed ending. So .12.AbA passes,
  // while .x.aBa has a letter for its number, .5.aba has the wrong case and ..aBa has no number.
  // The age must also have passed kStaleCaseProbeSeconds, hence the row just 5 seconds over it.
  const struct {
    const char* name;
    int64_t age;  // seconds; -1: a link
    bool removed;
  } cases[] = {
      {".0.aBa.$$$cs-test$$$", 600, true},  {".12.AbA.$$$cs-test$$$", kStaleCaseProbeSeconds + 5, true},
      {".3.aBa.$$$cs-test$$$", -60, false},  // written after the look, as far as the clock goes
      {".4.aBa.$$$cs-test$$$", -1, false},  {".x.aBa.$$$cs-test$$$", 600, false},
      {".5.aba.$$$cs-test$$$", 600, false}, {"report.$$$cs-test$$$", 600, false},
      {"..aBa.$$$cs-test$$$", 600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.name);
    if (c.age == -1) {
      fs::create_symlink(dir.File("elsewhere"), path);
    } else {
      WriteWholeFile(path, "A");
      // Access time first, then modification time. An age of -60 puts both a minute into the
      // future.
      const timeval times[2] = {{time_t(now - c.age), 0}, {time_t(now - c.age), 0}};
      ASSERT_EQ(utimes(path.c_str(), times), 0);
    }
    EXPECT_EQ(RemoveStaleCaseProbe(dir.Path().c_str(), c.name), c.removed);
    // symlink_status looks at the link itself. Its target does not exist, so a plain exists would
    // report the kept link as gone.
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), !c.removed);
  }
}

TEST(FileOps, CaseSensitivityAnswerGivenByATestIsKeptUntilReset) {
  ResetCaseSensitivityCache();
  TempDir dir;
  // The disk tells case apart, so a no can only come from the answer set here.
  SetCaseSensitivityAnswer(dir.Path().c_str(), false);
  EXPECT_FALSE(IsCaseSensitiveFolder(dir.Path().c_str()));
  EXPECT_TRUE(fs::is_empty(dir.Path()));  // no probe ran
  SetCaseSensitivityAnswer(dir.Path().c_str(), true);
  EXPECT_TRUE(IsCaseSensitiveFolder(dir.Path().c_str()));
  // The answer is set to no before the reset, so that the yes afterwards proves it was forgotten.
  SetCaseSensitivityAnswer(dir.Path().c_str(), false);
  ResetCaseSensitivityCache();
  EXPECT_TRUE(IsCaseSensitiveFolder(dir.Path().c_str()));  // probed again: this disk tells case apart
}

TEST(FileOps, WritableFoldersAndFileHeaders) {
  TempDir dir;
  EXPECT_TRUE(IsFolderWritable(dir.Path().c_str()));
  // Whatever the check does to find out, it leaves nothing in the folder.
  EXPECT_TRUE(fs::is_empty(dir.Path()));
  EXPECT_FALSE(IsFolderWritable(dir.File("missing").c_str()));

  WriteWholeFile(dir.File("h"), "PK\3\4rest");
  char header[16];
  // The buffer is filled with x before each read, so that bytes the call left untouched would
  // show.
  std::memset(header, 'x', sizeof header);
  EXPECT_EQ(ReadFileHeader(dir.File("h").c_str(), header, 6), 6);
  EXPECT_EQ(std::string(header, 6), "PK\3\4re");
  std::memset(header, 'x', sizeof header);
  // The file has 8 bytes: asking for 16 returns 8, and the rest of the buffer is zeroed from
  // header[8] on.
  EXPECT_EQ(ReadFileHeader(dir.File("h").c_str(), header, 16), 8);
  EXPECT_EQ(header[8], 0);
  std::memset(header, 'x', sizeof header);
  // A missing file reads as 0 bytes with a zeroed header, so a caller can compare the header
  // without checking the count.
  EXPECT_EQ(ReadFileHeader(dir.File("missing").c_str(), header, 4), 0);
  EXPECT_EQ(std::string(header, 4), std::string(4, '\0'));
  EXPECT_EQ(Str(CatchKD([&] { ReadFileHeader(dir.File("h").c_str(), header, -1); }).errorDetails), "headerSize >= 0");
  EXPECT_EQ(Str(CatchKD([&] { ReadFileHeader(nullptr, header, 1); }).errorDetails), "0 != filename");
  EXPECT_EQ(Str(CatchKD([&] { ReadFileHeader(dir.File("h").c_str(), nullptr, 1); }).errorDetails), "0 != header");

  FILE* file = std::fopen(dir.File("h").c_str(), "rb");
  // Moves the position to 1. The size is still the whole 8 bytes, and the call leaves the position
  // at the start, not where it was.
  std::fgetc(file);
  EXPECT_EQ(GetOpenFileSize(file), 8);
  EXPECT_EQ(std::ftell(file), 0);
  std::fclose(file);
}

}  // namespace
