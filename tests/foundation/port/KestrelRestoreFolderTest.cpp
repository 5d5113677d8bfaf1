// A restore's folders below its destination: made and opened one component at a time,
// never through a link or a file, never by a name that is not one entry, and made for the
// restore's owner; on the way to the destination only links nobody else could have
// placed are followed; entries placed, linked and removed relative to the open folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "foundation/port/KestrelRestoreFolder.h"
#include "tests/support/CatchKD.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

TEST(IsPlainFileName, OnlyNamesOfOneEntryPass) {
  struct Case {
    std::string name;
    bool plain;
  };
  for (const Case& c :
       {Case{"a", true}, Case{"with space *?:|\\", true}, Case{"..a", true}, Case{"", false}, Case{".", false},
        Case{"..", false}, Case{"a/b", false}, Case{"/", false}, Case{std::string("a\0b", 3), false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsPlainFileName(c.name.c_str(), c.name.size()), c.plain);
  }
}

TEST(KRestoreFolder, MakesTheMissingFoldersBelowTheDestination) {
  TempDir dir;
  KRestoreFolder folder;
  folder.Open(dir.File("dest").c_str(), "/a/b/", true);
  EXPECT_TRUE(fs::is_directory(dir.File("dest/a/b")));
  EXPECT_EQ(std::string(folder.Path().c_str()), dir.File("dest/a/b"));
  EXPECT_EQ(std::string(folder.PathOf("x").c_str()), dir.File("dest/a/b/x"));
  EXPECT_EQ(folder.KindOf("x"), KRestoreFolder::Kind::kNone);

  KRestoreFolder missing;
  EXPECT_EQ(CatchKD([&] { missing.Open(dir.File("dest").c_str(), "c", false); }).code, xFileOpenFailed);
  EXPECT_FALSE(missing.IsOpen());
}

TEST(KRestoreFolder, NeverWalksThroughALinkAFileOrABadName) {
  TempDir dir;
  const std::string outside = dir.File("outside");
  fs::create_directories(outside);
  fs::create_directories(dir.File("dest"));
  ASSERT_EQ(symlink(outside.c_str(), dir.File("dest/link").c_str()), 0);
  WriteWholeFile(dir.File("dest/file"), "x");
  struct Case {
    const char* relative;
    int code;
  };
  for (const Case& c :
       {Case{"link", xInvalidDirectory}, Case{"link/sub", xInvalidDirectory}, Case{"file/sub", xInvalidDirectory},
        Case{"a/../b", xInvalidPath}, Case{"a//b", xInvalidPath}, Case{"./a", xInvalidPath}}) {
    SCOPED_TRACE(c.relative);
    KRestoreFolder folder;
    EXPECT_EQ(CatchKD([&] { folder.Open(dir.File("dest").c_str(), c.relative, true); }).code, c.code);
    EXPECT_FALSE(folder.IsOpen());
  }
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(dir.File("dest/a")));  // names are checked before anything is made

  // The destination itself is the user's choice: a link there is followed.
  KRestoreFolder viaLink;
  viaLink.Open(dir.File("dest/link").c_str(), "made", true);
  EXPECT_TRUE(fs::is_directory(outside + "/made"));
}

// Links followed are followed with the restore owner's ids: the owner's own link leads
// only where the owner may write, whatever it points at.
TEST(KRestoreFolder, FollowsOnTheWayToTheDestinationOnlyLinksNobodyElseCouldHavePlaced) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kUser = 65534;  // a user without privileges ("nobody")
  TempDir dir;
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  const std::string target = dir.File("target");
  fs::create_directories(target);
  ASSERT_EQ(chmod(target.c_str(), 0755), 0);
  // A folder holding one link to the target: its owner and mode, the link's owner.
  auto linkIn = [&](const std::string& name, uid_t folderOwner, mode_t mode, uid_t linkOwner, const char* to) {
    const std::string folder = dir.File(name);
    fs::create_directories(folder);
    EXPECT_EQ(chown(folder.c_str(), folderOwner, folderOwner), 0);
    EXPECT_EQ(chmod(folder.c_str(), mode), 0);
    EXPECT_EQ(symlink(to, (folder + "/link").c_str()), 0);
    EXPECT_EQ(lchown((folder + "/link").c_str(), linkOwner, linkOwner), 0);
    return folder + "/link";
  };
  const struct {
    const char* name;
    std::string root;
    uid_t owner;  // the restore's, or -1
    bool followed;
    int writing;  // what making an entry in the target answers
  } cases[] = {
      {"root's link in root's folder", linkIn("a", 0, 0755, 0, target.c_str()), uid_t(-1), true, 0},
      {"root's link by a relative path", linkIn("b", 0, 0755, 0, "../target"), uid_t(-1), true, 0},
      {"root's link in a sticky folder open to all", linkIn("c", 0, 01777, 0, target.c_str()), uid_t(-1), true, 0},
      {"the owner's link in the owner's folder", linkIn("d", kUser, 0755, kUser, target.c_str()), kUser, true, EACCES},
      {"another user's link", linkIn("e", 0, 0755, kUser, target.c_str()), uid_t(-1), false, 0},
      {"root's link in another user's folder", linkIn("f", kUser, 0755, 0, target.c_str()), uid_t(-1), false, 0},
      {"root's link in a folder open to all", linkIn("g", 0, 0777, 0, target.c_str()), uid_t(-1), false, 0},
      {"root's link in a folder its group may change", linkIn("h", 0, 0775, 0, target.c_str()), uid_t(-1), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KRestoreFolder folder;
    RestoreOwner owner;
    owner.uid = c.owner;
    owner.gid = c.owner;
    folder.SetRestoreOwner(owner);
    if (c.followed) {
      folder.Open(c.root.c_str(), "", false);
      EXPECT_TRUE(folder.IsOpen());
      EXPECT_EQ(std::string(folder.Path().c_str()), c.root);
      EXPECT_EQ(folder.MakeFolder(c.name), c.writing);
      EXPECT_EQ(fs::is_directory(target + "/" + c.name), c.writing == 0);
      // Nor does the service make its private folders there, or put there an entry made
      // in one, where the owner may not.
      CStr ownName;
      const int own = folder.MakePrivateFolder(ownName);
      EXPECT_EQ(own >= 0 ? 0 : errno, c.writing);
      if (own >= 0) {
        close(own);
        folder.Remove(ownName.c_str(), true);
      }
      KRestoreFolder service;
      service.Open(dir.Path().c_str(), "", false);
      CStr stageName;
      const int stage = service.MakePrivateFolder(stageName);
      ASSERT_GE(stage, 0);
      ASSERT_EQ(symlinkat("x", stage, "entry"), 0);
      EXPECT_EQ(folder.PlaceFrom(stage, "entry", (std::string(c.name) + " placed").c_str()), c.writing);
      unlinkat(stage, "entry", 0);
      close(stage);
      service.Remove(stageName.c_str(), true);
      EXPECT_EQ(fs::is_symlink(target + "/" + c.name + " placed"), c.writing == 0);
    } else {
      EXPECT_EQ(CatchKD([&] { folder.Open((c.root + "/made").c_str(), "below", true); }).code, xInvalidDirectory);
      EXPECT_FALSE(folder.IsOpen());
      EXPECT_FALSE(fs::exists(target + "/made"));
    }
  }
}

TEST(KRestoreFolder, FoldersItMakesTakeTheRestoreOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kUser = 65534;
  TempDir dir;
  ASSERT_EQ(chmod(dir.Path().c_str(), 0777), 0);
  KRestoreFolder folder;
  folder.SetRestoreOwner(ParseRestoreOwner(CStr("65534:65534")));
  folder.Open(dir.File("new/dest").c_str(), "a/b", true);
  for (const char* made : {"new", "new/dest", "new/dest/a", "new/dest/a/b"}) {
    struct stat st;
    ASSERT_EQ(stat(dir.File(made).c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_uid, kUser) << made;
    EXPECT_EQ(st.st_gid, kUser) << made;
  }
  struct stat st;
  ASSERT_EQ(stat(dir.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "what was there keeps its owner";

  EXPECT_FALSE(ParseRestoreOwner(CStr()).IsSet());
  for (const char* bad : {"1", "1:", ":1", "a:b", "1:2:3", "-1:2", "99999999999:1"})
    EXPECT_EQ(CatchKD([&] { ParseRestoreOwner(CStr(bad)); }).code, xAssertFailed) << bad;
}

TEST(KRestoreFolder, PlacesLinksAndRemovesEntriesInTheOpenFolder) {
  TempDir dir;
  KRestoreFolder folder;
  folder.Open(dir.Path().c_str(), "f", true);
  WriteWholeFile(dir.File("f/new"), "new");
  WriteWholeFile(dir.File("f/old"), "old");
  EXPECT_EQ(folder.Rename("new", "old"), 0);
  EXPECT_EQ(ReadWholeFile(dir.File("f/old")), "new");
  EXPECT_EQ(folder.KindOf("new"), KRestoreFolder::Kind::kNone);

  // Without replacing: an entry at the target stays, and so does the source.
  WriteWholeFile(dir.File("f/newer"), "newer");
  EXPECT_EQ(folder.RenameNoReplace("newer", "old"), EEXIST);
  EXPECT_EQ(ReadWholeFile(dir.File("f/old")), "new");
  EXPECT_EQ(ReadWholeFile(dir.File("f/newer")), "newer");
  EXPECT_EQ(folder.RenameNoReplace("newer", "free"), 0);
  EXPECT_EQ(ReadWholeFile(dir.File("f/free")), "newer");
  EXPECT_EQ(folder.KindOf("newer"), KRestoreFolder::Kind::kNone);
  EXPECT_EQ(folder.Remove("free"), 0);

  EXPECT_EQ(folder.Link(dir.File("f/old").c_str(), "twin"), 0);
  dev_t d1, d2;
  ino_t i1, i2;
  ASSERT_TRUE(folder.Identity("old", d1, i1));
  ASSERT_TRUE(folder.Identity("twin", d2, i2));
  EXPECT_EQ(i1, i2);
  EXPECT_EQ(folder.Link(dir.File("f/old").c_str(), "twin"), EEXIST);

  ASSERT_EQ(symlink("old", dir.File("f/sym").c_str()), 0);
  EXPECT_EQ(folder.KindOf("sym"), KRestoreFolder::Kind::kLink);
  EXPECT_NE(folder.SetMode("sym", 0600), 0);  // never through the link
  EXPECT_EQ(folder.SetMode("old", 0600), 0);
  struct stat st;
  ASSERT_EQ(stat(dir.File("f/old").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(folder.MakeFolder("sub"), 0);
  EXPECT_EQ(folder.KindOf("sub"), KRestoreFolder::Kind::kFolder);
  EXPECT_EQ(folder.Remove("sub", true), 0);
  EXPECT_EQ(folder.Remove("sym"), 0);
  EXPECT_EQ(folder.KindOf("old"), KRestoreFolder::Kind::kFile);
  EXPECT_TRUE(fs::exists(dir.File("f/old")));  // removing the link left its target
  EXPECT_EQ(folder.Remove("gone"), ENOENT);
}

}  // namespace
