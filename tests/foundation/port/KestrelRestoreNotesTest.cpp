// What a restore killed in the middle of a file leaves: its half-written file below the
// destination and its private folder. The next restore into a folder removes what ended
// restores left there; the service at its start removes everything a noted restore left
// below its destination. Restores of processes that still run keep theirs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/port/KFileAccess.h"
#include "foundation/port/KestrelPaths.h"
#include "foundation/port/KestrelRestoreFolder.h"
#include "foundation/port/KestrelRestoreNotes.h"
#include "foundation/port/KestrelRestoreTemporaries.h"
#include "tests/support/BackupStreamDoubles.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestChild.h"
#include "tests/support/TestRoot.h"

namespace fs = std::filesystem;

namespace {

// Gives a file's data and, past its first half, says so in a file and waits to be killed.
class StallingStream : public BackupStreamReplayer {
 public:
  StallingStream(const std::string& data, std::string ready)
      : BackupStreamReplayer(data, 0, {{"attr", "33188"}}), half_(int64_t(data.size() / 2)), ready_(std::move(ready)) {}
  int64_t ReadData(void* buffer, size_t capacity) override {
    if (delivered_ >= half_) {
      WriteWholeFile(ready_, "ready");
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const int64_t n = BackupStreamReplayer::ReadData(buffer, std::min<size_t>(capacity, size_t(half_ - delivered_)));
    delivered_ += n;
    return n;
  }

 private:
  int64_t half_;
  int64_t delivered_ = 0;
  std::string ready_;
};

// The temporaries below folder, as paths relative to it.
std::vector<std::string> TemporariesBelow(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.path().filename().string().rfind(".kdrestore-", 0) == 0)
      found.push_back(fs::relative(entry.path(), folder).string());
  return found;
}

// Run by the test below in a child process, which it kills.
TEST(RestoreKilledChild, DISABLED_WritesHalfAFileAndWaits) {
  const std::string destination = std::getenv("KD_KILLED_DESTINATION");
  const RunningRestoreNote note(CStr(destination.c_str()), RestoreOwner());
  KRestoreFolder top;
  top.Open(destination.c_str(), "", false);
  CStr privateName;
  const int privateFolder = top.MakePrivateFolder(privateName);
  ASSERT_GE(privateFolder, 0);
  WriteWholeFile(destination + "/" + privateName.c_str() + "/entry", "made in the private folder");
  KRestoreFolder folder;
  folder.Open(destination.c_str(), "small/10", true);
  StallingStream stream(std::string(1 << 20, 'x'), std::getenv("KD_KILLED_READY"));
  KFileAccess access;
  CStr tempName;
  ScopedRestoreTemporary registration;
  access.RestoreNewFile(folder, (destination + "/small/10/file.bin").c_str(), stream, kStreamNoSecurity, false,
                        tempName, registration);
}

TEST(RestoreTemporariesLeft, AreRemovedByTheNextRestoreIntoTheirFolderAndByTheServiceAtItsStart) {
  TestRoot root;
  const struct {
    const char* name;
    bool serviceStart;
  } cases[] = {{"the next restore into each folder", false}, {"the service at its start", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir destination("kdkilled");
    const std::string ready = destination.Path() + "-ready";
    const pid_t child = StartTestChild("RestoreKilledChild.DISABLED_WritesHalfAFileAndWaits",
                                       {"KD_KILLED_DESTINATION=" + destination.Path(), "KD_KILLED_READY=" + ready});
    ASSERT_GT(child, 0);
    ASSERT_TRUE(Eventually([&] { return fs::exists(ready); }));
    kill(child, SIGKILL);
    EXPECT_EQ(AwaitTestChild(child), "killed");
    fs::remove(ready);
    // Left: the half file (mode 0600 until it is complete) and the private folder.
    ASSERT_EQ(TemporariesBelow(destination.Path()).size(), 2u);
    EXPECT_GT(fs::file_size(destination.File("small/10/" + TemporariesBelow(destination.File("small/10"))[0])), 0u);

    if (c.serviceStart) {
      RemoveTemporariesOfEndedRestores();
    } else {
      for (const char* relative : {"", "small", "small/10"}) {
        KRestoreFolder folder;
        folder.Open(destination.Path().c_str(), relative, false);
      }
    }
    EXPECT_EQ(TemporariesBelow(destination.Path()), std::vector<std::string>{});
    if (c.serviceStart) {
      EXPECT_TRUE(fs::is_empty(std::string(GetPreferencesFolder().c_str()) + "restores"));
    }
  }
}

// In a folder where only owners may remove entries (sticky), the next restore removes only
// the temporaries of its own user: another user's file under such a name stays.
TEST(RestoreTemporariesLeft, InAStickyFolderOnlyTheRestoresOwnGo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's file";
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  TempDir shared("kdsticky");
  ASSERT_EQ(chmod(shared.Path().c_str(), 01777), 0);
  const std::string mine = ".kdrestore-" + std::to_string(ended) + "-1";
  const std::string theirs = ".kdrestore-" + std::to_string(ended) + "-2";
  WriteWholeFile(shared.File(mine), "half");
  WriteWholeFile(shared.File(theirs), "a user's own file");
  ASSERT_EQ(chown(shared.File(theirs).c_str(), 65534, 65534), 0);
  KRestoreFolder folder;
  folder.Open(shared.Path().c_str(), "", false);
  EXPECT_EQ(TemporariesBelow(shared.Path()), std::vector<std::string>{theirs});
}

// A temporary's name carries its writer: one of a process that runs (this one) is never
// taken for left, one of a process that ended is.
TEST(RestoreTemporariesLeft, NamesTellTheirWriter) {
  const pid_t self = getpid();
  const struct {
    std::string name;
    pid_t process;
  } names[] = {
      {NewRestoreTemporaryName().c_str(), self},
      {".kdrestore-" + std::to_string(self) + "-7", self},
      {".kdrestore-12-", 0},
      {".kdrestore--3", 0},
      {".kdrestore-12-3x", 0},
      {"kdrestore-12-3", 0},
      {".kdrestore-99999999999-1", 0},
  };
  for (const auto& n : names) {
    EXPECT_EQ(RestoreTemporaryProcess(n.name.c_str()), n.process) << n.name;
    EXPECT_FALSE(IsLeftRestoreTemporary(n.name.c_str())) << n.name;
  }
  EXPECT_TRUE(IsLeftRestoreTemporary((".kdrestore-" + std::to_string(self) + "-1").c_str(), self));
}

}  // namespace
