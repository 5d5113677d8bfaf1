// Resetting a sync folder's state database: done with the folder owner's rights only, so
// a link planted at or in another user's folder reaches nothing of root's.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "sync/manager/SyncManager.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

TEST(SyncManagerResetTest, ResettingAnotherUsersFolderNeverReachesThroughALink) {
  constexpr uid_t kUid = 64123;  // a user id nobody has
  constexpr gid_t kGid = 64123;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  if (getpwuid(kUid) || getgrgid(kGid)) GTEST_SKIP() << "the unused user id is used here";
  TempDir user("kduser");
  TempDir outside("kdoutside");  // root's, 0755
  chmod(user.Path().c_str(), 0755);
  chmod(outside.Path().c_str(), 0755);
  ASSERT_EQ(lchown(user.Path().c_str(), kUid, kGid), 0);
  WriteWholeFile(outside.File(".sync.db"), "root's database");
  WriteWholeFile(outside.File(".sync.db-journal"), "root's journal");

  // The sync folder turned into a link to root's folder.
  fs::create_symlink(outside.Path(), user.File("synced"));
  ASSERT_EQ(lchown(user.File("synced").c_str(), kUid, kGid), 0);
  SyncManager::ResetSyncFolderDatabaseFiles(user.File("synced").c_str());
  EXPECT_EQ(ReadWholeFile(outside.File(".sync.db")), "root's database");
  EXPECT_EQ(ReadWholeFile(outside.File(".sync.db-journal")), "root's journal");

  // In the owner's own folder the files go; a planted database link goes as a link.
  fs::create_directory(user.File("own"));
  WriteWholeFile(user.File("own/.sync.db-wal"), "wal");
  fs::create_symlink(outside.File(".sync.db"), user.File("own/.sync.db"));
  for (const char* path : {"own", "own/.sync.db-wal", "own/.sync.db"})
    ASSERT_EQ(lchown(user.File(path).c_str(), kUid, kGid), 0) << path;
  SyncManager::ResetSyncFolderDatabaseFiles(user.File("own").c_str());
  EXPECT_FALSE(fs::exists(fs::symlink_status(user.File("own/.sync.db"))));
  EXPECT_FALSE(fs::exists(user.File("own/.sync.db-wal")));
  EXPECT_EQ(ReadWholeFile(outside.File(".sync.db")), "root's database");
}
