// A thread's filesystem identity: taken and given back by a guard, seen by the kernel's
// permission checks, never by the other threads of the process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "foundation/port/KestrelFsIdentity.h"
#include "tests/support/TempDir.h"

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Opens the file instead of asking access(), which checks the real ids and would not notice a
// changed filesystem identity.
bool CanRead(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The first call only counts the groups and the second fetches them. On Linux the kernel answers
// for the calling thread, which the thread test below relies on.
std::vector<gid_t> Groups() {
  std::vector<gid_t> groups(size_t(getgroups(0, nullptr)));
  groups.resize(size_t(getgroups(int(groups.size()), groups.data())));
  return groups;
}

// O_EXCL makes an existing file a failure, so a yes means this call created the file. It is
// removed again so that the same path can be tried under another identity.
bool CanCreate(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  close(fd);
  unlink(path.c_str());
  return true;
}

// Taking another user's ids needs root, so these tests are skipped for other users.
class FsIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to take another user's ids";
    // Others must be able to enter the folder, or an open would fail at the folder instead of at
    // the permission under test.
    chmod(dir_.Path().c_str(), 0755);
  }
  TempDir dir_;
};

TEST_F(FsIdentityTest, KernelChecksTheTakenIdsAndTheOldOnesComeBack) {
  const std::string file = dir_.Path() + "/f";
  {
    ScopedFsIdentity guard(kNobody, kNogroup);
    EXPECT_TRUE(guard.Active());
    EXPECT_EQ(CurrentFsUid(), kNobody);
    EXPECT_EQ(CurrentFsGid(), kNogroup);
    EXPECT_FALSE(CanCreate(file)) << "a root-owned 0755 folder is not nobody's to write";
    {
      // Guards nest: this one takes root's ids inside nobody's, and its end must bring back
      // nobody's ids, not those the test began with.
      ScopedFsIdentity inner(0, 0);
      EXPECT_TRUE(CanCreate(file));
    }
    EXPECT_EQ(CurrentFsUid(), kNobody);
  }
  EXPECT_EQ(CurrentFsUid(), 0u);
  EXPECT_EQ(CurrentFsGid(), 0u);
  EXPECT_TRUE(CanCreate(file));
}

TEST_F(FsIdentityTest, OtherThreadsKeepTheirIds) {
  // A thread copies its creator's ids when it is made, so this one runs before the guard.
  std::promise<void> guarded;
  const std::string file = dir_.Path() + "/g";
  // The thread waits for the promise, so it looks at its ids while the guard of the main thread is
  // in force.
  auto other = std::async(std::launch::async, [&, wait = guarded.get_future()]() mutable {
    wait.get();
    return std::make_pair(CurrentFsUid(), CanCreate(file));
  });
  ScopedFsIdentity guard(kNobody, kNogroup);
  guarded.set_value();
  // The guard is still alive here, so the other thread's root ids and this thread's changed ids
  // hold at the same time.
  const auto seen = other.get();
  EXPECT_EQ(seen.first, 0u);
  EXPECT_TRUE(seen.second);
  EXPECT_EQ(CurrentFsUid(), kNobody);
}

TEST_F(FsIdentityTest, TheServicesSupplementaryGroupsGiveTheUserNothing) {
  constexpr gid_t kServiceGroup = 64200;  // a group of this process's, not nobody's
  const std::string file = dir_.Path() + "/group-readable";
  {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  ASSERT_EQ(chown(file.c_str(), 0, kServiceGroup), 0);
  // Creation is subject to the umask, so the mode is set outright. With 0640 and owner root,
  // nobody can read the file only through its group.
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  // On a thread of its own: the groups given to it stay there.
  std::thread([&] {
    const std::vector<gid_t> service = {0, kServiceGroup};
    // The raw system call changes the groups of the calling thread only, whereas the C library's
    // setgroups applies them to the whole process.
    ASSERT_EQ(syscall(SYS_setgroups, service.size(), service.data()), 0);
    {
      ScopedFsIdentity guard(kNobody, kNogroup);
      EXPECT_FALSE(CanRead(file)) << "readable through the service's group";
      EXPECT_EQ(Groups(), std::vector<gid_t>{kNogroup});
      // A guard for ids already in force is inactive and leaves the outer guard to restore them.
      ScopedFsIdentity same(kNobody, kNogroup);
      EXPECT_FALSE(same.Active()) << "the ids are taken already";
    }
    {
      ScopedFsIdentity guard(kNobody, kServiceGroup);
      EXPECT_TRUE(CanRead(file)) << "the given group is the user's";
    }
    // After both guards the thread has its own groups back, in full.
    EXPECT_EQ(Groups(), service);
  }).join();
  EXPECT_NE(Groups(), (std::vector<gid_t>{0, kServiceGroup})) << "other threads keep their groups";
}

TEST_F(FsIdentityTest, NoOwnerChangesNothing) {
  // Ids of -1 stand for no known owner, and the thread keeps its identity.
  ScopedFsIdentity guard(uid_t(-1), gid_t(-1));
  EXPECT_FALSE(guard.Active());
  EXPECT_EQ(CurrentFsUid(), 0u);
}

}  // namespace
