// Whom a vault restore writes for, and where: what it makes locally takes the list's
// default owner, a copy never lets anyone read what the stored file did not let them read,
// a link put on the way to a destination after the restore started (a seam in the
// restore's folder steps) is never followed, and a hard link goes only to the file the
// restore wrote, whatever its name stands for by then.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/port/KFileAccess.h"
#include "foundation/port/KestrelRestoreFolder.h"
#include "tests/backup/support/RestoreTestSupport.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kUser = 65534;  // a user without privileges ("nobody")

void MakeFile(const std::string& path, const std::string& bytes, mode_t mode, uid_t uid = 0) {
  fs::create_directories(fs::path(path).parent_path());
  WriteWholeFile(path, bytes);
  ASSERT_EQ(chown(path.c_str(), uid, uid), 0);  // before the mode: a change of owner clears set-id bits
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

struct Status {
  uid_t uid = uid_t(-1);
  gid_t gid = gid_t(-1);
  mode_t mode = 0;
};

Status StatusOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return {};
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

class VaultRestoreOwner : public VaultRestoreTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    VaultRestoreTest::SetUp();
    // The user's own folder, which the service's temporary folder holds.
    ASSERT_EQ(chmod(work_.Path().c_str(), 0755), 0);
    fs::create_directories(home_);
    ASSERT_EQ(chown(home_.c_str(), kUser, kUser), 0);
  }
  void TearDown() override {
    SetRestoreFolderFaultHook(nullptr);
    VaultRestoreTest::TearDown();
  }
  const std::string home_ = work_.File("home");
};

TEST_F(VaultRestoreOwner, WhatIsMadeTakesTheDefaultOwnerWithoutGivingAwayWhatTheOwnerCouldNotRead) {
  const std::string src = work_.File("source/src");
  MakeFile(src + "/public.txt", "for all", 0644);
  MakeFile(src + "/secret.txt", "root only", 0600);
  MakeFile(src + "/mine.txt", "the user's", 0600, kUser);
  MakeFile(src + "/run.sh", "#!/bin/sh", 04755);
  MakeFile(src + "/sub/inner.txt", "inner", 0644);
  ASSERT_EQ(chmod((src + "/sub").c_str(), 0755), 0);
  VaultSeeder seeder(Engine());
  seeder.AddTree(src);
  seeder.Finish();
  const int backupId = seeder.BackupId();

  const std::string user = std::to_string(kUser) + ":" + std::to_string(kUser);
  struct Expected {
    uid_t uid;
    mode_t mode;
  };
  const struct {
    const char* name;
    std::string defaultOwner;
    int options;
    // folder: the restored folders; made: the folder the restore made for the destination
    Expected folder, made, publicFile, secret, mine, run;
  } cases[] = {
      // Owners not restored: what the user could read becomes the user's, with its stored
      // permissions less set-id bits; root's own file stays root's.
      {"for a user, without owners",
       user,
       kStreamNoSecurity,
       {kUser, 0755},
       {kUser, 0},
       {kUser, 0644},
       {0, 0600},
       {kUser, 0600},
       {kUser, 0755}},
      // Owners restored: as stored; the folders the restore had to make are the user's.
      {"for a user, with owners", user, 0, {0, 0755}, {kUser, 0}, {0, 0644}, {0, 0600}, {kUser, 0600}, {0, 04755}},
      // Nobody named: the service's own ids, never more open than stored.
      {"for nobody, without owners",
       "",
       kStreamNoSecurity,
       {0, 0755},
       {0, 0},
       {0, 0644},
       {0, 0600},
       {0, 0600},
       {0, 0755}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dst = home_ + "/dst" + std::to_string(n++) + "/made/src";
    RestoreFileList* list = ItemList(backupId, src, dst, true, c.options);
    list->defaultOwner = CStr(c.defaultOwner.c_str());
    RunRestore(list);
    EXPECT_EQ(LastSummary().errorCount, 0);
    EXPECT_EQ(ReadWholeFile(dst + "/secret.txt"), "root only");
    const auto check = [](const std::string& path, const Expected& e) {
      const Status s = StatusOf(path);
      EXPECT_EQ(s.uid, e.uid) << path;
      EXPECT_EQ(s.gid, gid_t(e.uid)) << path;
      if (e.mode != 0) {
        EXPECT_EQ(s.mode, e.mode) << path;
      }
    };
    check(dst + "/sub", c.folder);
    check(dst, c.folder);
    check(fs::path(dst).parent_path().string(), c.made);
    check(dst + "/public.txt", c.publicFile);
    check(dst + "/secret.txt", c.secret);
    check(dst + "/mine.txt", c.mine);
    check(dst + "/run.sh", c.run);
  }

  // An owner that is not two numbers restores nothing.
  const std::string bad = home_ + "/bad/src";
  RestoreFileList* list = ItemList(backupId, src, bad, true, kStreamNoSecurity);
  list->defaultOwner = "someone";
  RunRestore(list);
  EXPECT_EQ(LastSummary().result, "RESTORE FAILED");
  EXPECT_FALSE(fs::exists(home_ + "/bad"));
}

TEST_F(VaultRestoreOwner, ALinkSwappedInOnTheWayToADestinationLeavesItsTargetUntouched) {
  const std::string src = work_.File("source/src");
  MakeFile(src + "/first.txt", "first", 0644);
  MakeFile(src + "/second.txt", "second", 0644);
  VaultSeeder seeder(Engine());
  seeder.AddTree(src);
  seeder.Finish();
  const int backupId = seeder.BackupId();
  const std::string outside = work_.File("outside");
  fs::create_directories(outside);

  // Two file items: the second one's folder lies below the first one's, which another user
  // swaps for a link of theirs once the first file is being written.
  const std::string dst = work_.File("dst/sub");
  auto* list = new RestoreFileList;
  list->AddFile((src + "/first.txt").c_str(), (dst + "/first.txt").c_str(), false, false, backupId, true, 0);
  list->AddFile((src + "/second.txt").c_str(), (dst + "/deeper/second.txt").c_str(), false, false, backupId, true, 0);
  int swaps = 0;
  SetRestoreFolderFaultHook([&](RestoreFolderStep step, const char*) {
    if (step == RestoreFolderStep::kCreate && swaps++ == 0) {
      fs::rename(dst, work_.File("dst/moved"));
      if (symlink(outside.c_str(), dst.c_str()) != 0 || lchown(dst.c_str(), kUser, kUser) != 0) return errno;
    }
    return 0;
  });
  RunRestore(list);
  SetRestoreFolderFaultHook(nullptr);

  EXPECT_TRUE(FolderEntryNames(outside).empty());
  EXPECT_EQ(ReadWholeFile(work_.File("dst/moved/first.txt")), "first");
  EXPECT_EQ(LastSummary().errorCount, 1);
  EXPECT_EQ(LastSummary().totalFileCount, 1);
}

TEST_F(VaultRestoreOwner, AHardLinkIsMadeOnlyToTheFileTheRestoreWrote) {
  const std::string src = work_.File("source/src");
  MakeFile(src + "/a_pair", "the pair", 0644);
  MakeFile(src + "/b_other", "other", 0644);
  ASSERT_EQ(link((src + "/a_pair").c_str(), (src + "/c_pair").c_str()), 0);
  const std::string secret = work_.File("outside/secret");
  MakeFile(secret, "root only", 0600);
  VaultSeeder seeder(Engine());
  for (const char* name : {"a_pair", "b_other", "c_pair"}) seeder.Add(src + "/" + name);
  seeder.Finish();

  // Once the first of the pair is in place, its name is made to stand for another file.
  const std::string dst = work_.File("dst/src");
  int creates = 0;
  SetRestoreFolderFaultHook([&](RestoreFolderStep step, const char*) {
    if (step == RestoreFolderStep::kCreate && ++creates == 2) {
      if (unlink((dst + "/a_pair").c_str()) != 0 || link(secret.c_str(), (dst + "/a_pair").c_str()) != 0) return errno;
    }
    return 0;
  });
  RunRestore(ItemList(seeder.BackupId(), src, dst, true));
  SetRestoreFolderFaultHook(nullptr);

  EXPECT_EQ(ReadWholeFile(dst + "/c_pair"), "the pair");
  struct stat pair, planted;
  ASSERT_EQ(lstat((dst + "/c_pair").c_str(), &pair), 0);
  ASSERT_EQ(lstat(secret.c_str(), &planted), 0);
  EXPECT_NE(pair.st_ino, planted.st_ino);
  EXPECT_EQ(planted.st_nlink, 2u);  // its own name and the planted one
  EXPECT_EQ(ReadWholeFile(secret), "root only");
}

// A restore for a user (the monitor's restores name the user who asked) keeps a pair of
// hard links, the user's or not, owners restored or not, as a restore for nobody in
// particular does: once the pair came back as two files.
TEST_F(VaultRestoreOwner, AHardLinkedPairStaysOneFileForTheUserTheRestoreWritesFor) {
  const std::string user = std::to_string(kUser) + ":" + std::to_string(kUser);
  const struct {
    const char* name;
    uid_t owner;  // whose pair it is
    std::string defaultOwner;
    int options;
  } cases[] = {
      {"the user's pair, for the user", kUser, user, 0},
      {"the user's pair, for the user, owners not restored", kUser, user, kStreamNoSecurity},
      {"root's pair, for the user, owners not restored", 0, user, kStreamNoSecurity},
      {"root's pair, for the user, owners restored", 0, user, 0},
      {"the user's pair, for nobody in particular", kUser, "", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = work_.File("source" + std::to_string(n) + "/src");
    MakeFile(src + "/a_pair", "the pair", 0644, c.owner);
    MakeFile(src + "/b_alone", "alone", 0644, c.owner);
    ASSERT_EQ(link((src + "/a_pair").c_str(), (src + "/c_pair").c_str()), 0);
    VaultSeeder seeder(Engine());
    seeder.AddTree(src);
    seeder.Finish();
    const std::string dst = home_ + "/restored" + std::to_string(n++) + "/src";
    RestoreFileList* list = ItemList(seeder.BackupId(), src, dst, true, c.options);
    list->defaultOwner = c.defaultOwner.c_str();
    RunRestore(list);
    struct stat a {
    }, cpair{}, alone{};
    ASSERT_EQ(lstat((dst + "/a_pair").c_str(), &a), 0);
    ASSERT_EQ(lstat((dst + "/c_pair").c_str(), &cpair), 0);
    ASSERT_EQ(lstat((dst + "/b_alone").c_str(), &alone), 0);
    EXPECT_EQ(a.st_ino, cpair.st_ino) << "the pair came back as two files";
    EXPECT_EQ(a.st_nlink, 2u);
    EXPECT_EQ(alone.st_nlink, 1u);
    EXPECT_EQ(ReadWholeFile(dst + "/c_pair"), "the pair");
  }
}

// The user a restore writes for planted a link of their own to a folder only root may
// write: the restore writes with that user's ids, so it is refused there (the kernel's
// word, as for the user) and the root file stays as it was, whatever kind of entry the
// restore brings; a folder restored at the link's place replaces the link instead.
TEST_F(VaultRestoreOwner, AnOwnersLinkToARootFolderLeadsNoWriteThere) {
  const std::string src = work_.File("source/src");
  MakeFile(src + "/sub/victim.conf", "from the vault", 0644);
  fs::create_symlink("/etc/passwd", src + "/sub/evil");
  VaultSeeder seeder(Engine());
  seeder.AddTree(src);
  seeder.Finish();
  const int backupId = seeder.BackupId();
  const std::string target = work_.File("etc/target");
  const std::string user = std::to_string(kUser) + ":" + std::to_string(kUser);

  const struct {
    const char* name;
    std::string remote;  // what is restored
    const char* local;   // where to, below the user's folder with the link "rdest/sub"
    bool isDir;
    int errors;
  } cases[] = {
      {"a file through the link", src + "/sub/victim.conf", "rdest/sub/victim.conf", false, 1},
      {"a link through the link", src + "/sub/evil", "rdest/sub/evil", false, 1},
      {"a file into a folder made through the link", src + "/sub/victim.conf", "rdest/sub/new/victim.conf", false, 1},
      {"a folder in the link's place", src + "/sub", "rdest/sub", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ + "/rdest");
    fs::remove_all(target);
    MakeFile(target + "/victim.conf", "root's own", 0644);
    ASSERT_EQ(chmod(target.c_str(), 0755), 0);
    fs::create_directories(home_ + "/rdest");
    ASSERT_EQ(chown((home_ + "/rdest").c_str(), kUser, kUser), 0);
    fs::create_directory_symlink(target, home_ + "/rdest/sub");
    ASSERT_EQ(lchown((home_ + "/rdest/sub").c_str(), kUser, kUser), 0);
    Log().Clear();

    const std::string local = home_ + "/" + c.local;
    auto* list = new RestoreFileList;
    list->AddFile(c.remote.c_str(), local.c_str(), c.isDir, false, backupId, true, 0);
    list->defaultOwner = CStr(user.c_str());
    RunRestore(list);

    EXPECT_EQ(ReadWholeFile(target + "/victim.conf"), "root's own");
    const Status victim = StatusOf(target + "/victim.conf");
    EXPECT_EQ(victim.uid, 0u);
    EXPECT_EQ(victim.mode, 0644u);
    EXPECT_EQ(FolderEntryNames(target), std::vector<std::string>{"victim.conf"});
    EXPECT_EQ(LastSummary().errorCount, c.errors);
    for (const RecordingActivityLog::Line& line : Log().Lines()) {
      if (line.result == "OK") continue;
      EXPECT_EQ(line.result, "xAccessDenied") << line.path;
      EXPECT_NE(line.details.find("user " + std::to_string(kUser) + ", for whom the restore writes, may not"),
                std::string::npos)
          << line.details;
    }
    if (c.isDir) {
      EXPECT_FALSE(fs::is_symlink(home_ + "/rdest/sub"));
      EXPECT_EQ(ReadWholeFile(home_ + "/rdest/sub/victim.conf"), "from the vault");
    }
  }
}

}  // namespace
