// One user who is no administrator opens connections to the endpoint, silent ones, until
// one is refused: by the user's share of connections, or (with that share lifted) by the
// descriptors the process keeps for its own work. Either way a block backup of 300 files
// in the same process then ends complete, and an administrator's call is answered; the
// connections already taken are still served.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backup/engine/BlockBackupManager.h"
#include "davserver/DAVConnectionLimits.h"
#include "davserver/DAVServer.h"
#include "foundation/base/KestrelSetting.h"
#include "foundation/port/KestrelFsIdentity.h"
#include "tests/backup/support/VaultEngineSupport.h"
#include "tests/davserver/EchoServer.h"
#include "tests/link/endpoint/EndpointTestSupport.h"
#include "tests/service/bucket/BucketManagerSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"

namespace {

constexpr uid_t kUser = 65534;          // "nobody": no administrator
constexpr uid_t kOtherUser = 65533;     // a second one
constexpr int kMostConnections = 5000;  // the test's own bound; the limits refuse far earlier

// The process's soft limit of descriptors lowered, while the object lives, to what the
// test can fill: what is open now and 800 more.
class LoweredDescriptorLimit {
 public:
  LoweredDescriptorLimit() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int open = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)entry;
      open++;
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_max, rlim_t(open + 800));
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~LoweredDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  LoweredDescriptorLimit(const LoweredDescriptorLimit&) = delete;
  LoweredDescriptorLimit& operator=(const LoweredDescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// Connections the test holds, closed at the end.
struct Held {
  std::vector<int> fds;
  ~Held() {
    for (int fd : fds) close(fd);
  }
};

class EndpointConnectionLimitsTest : public BucketManagerTest {};

TEST_F(EndpointConnectionLimitsTest, OneUserFillingItsConnectionsLeavesABackupAndAnAdministratorServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  TempDir folder("kdfiles");
  for (int i = 0; i < 300; i++)
    std::ofstream(folder.File("file-" + std::to_string(i) + ".txt")) << "the text of file " << i << "\n";
  Start();
  BackupJobConfig* job = NewBlockJob(folder.Path());
  job->enabled.Set(false);
  const int jobID = manager_->AddBackupJob(job);
  BlockBackupManager* engine = manager_->FindBackupVaultEngine(config_->blockBackupGUID.value);
  ASSERT_NE(engine, nullptr);

  RunningEndpoint endpoint;
  LoweredDescriptorLimit lowered;
  // Silent connections stay until the test closes them.
  ScopedKestrelSetting headDeadline(davHeadDeadlineMsSetting, "600000");
  ScopedKestrelSetting idleLimit(davIdleLimitMsSetting, "600000");
  const std::string ping = endpoint.Post(CallText("Ping"));

  struct Case {
    const char* name;
    const char* perUser;  // connectionsPerUser
    bool byShare;         // refused by the user's share (else by the descriptors kept)
  };
  const Case cases[] = {
      {"the user's share", "64", true},
      {"the descriptors kept for the service", "100000", false},
  };
  DAVServer& server = endpoint.Server();
  // A connection made as uid, once the endpoint has taken or refused it: its descriptor,
  // and whether it was refused.
  struct Attempt {
    int fd = -1;
    bool refused = false;
  };
  const auto connectAs = [&](uid_t uid) {
    const int openBefore = server.OpenConnections();
    const int64_t refusedBefore = server.ConnectionsRefused();
    Attempt attempt;
    {
      ScopedFsIdentity user(uid, uid);
      attempt.fd = endpoint.Connect(false);
    }
    EXPECT_TRUE(Eventually(
        [&] { return server.OpenConnections() > openBefore || server.ConnectionsRefused() > refusedBefore; }));
    attempt.refused = server.ConnectionsRefused() > refusedBefore;
    return attempt;
  };

  int runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedKestrelSetting perUser(connectionsPerUserSetting, c.perUser);
    const int openBefore = server.OpenConnections();
    Held held;
    Attempt last;
    while (!last.refused && int(held.fds.size()) < kMostConnections) {
      last = connectAs(kUser);
      ASSERT_GE(last.fd, 0);
      if (!last.refused) held.fds.push_back(last.fd);
    }
    ASSERT_TRUE(last.refused) << "nothing was refused";
    EXPECT_EQ(ReadResponse(last.fd).substr(0, 12), "HTTP/1.1 503");
    close(last.fd);
    if (c.byShare) {
      EXPECT_EQ(int(held.fds.size()), 64);
    } else {
      EXPECT_GT(int(held.fds.size()), 64);
    }
    EXPECT_EQ(DAVConnectionLimits::Process().Held(kUser), int(held.fds.size()));

    // Another ordinary user has a share of its own while descriptors are left for
    // ordinary users; past them only administrators get in.
    const Attempt other = connectAs(kOtherUser);
    EXPECT_EQ(other.refused, !c.byShare);
    if (other.refused) {
      EXPECT_EQ(ReadResponse(other.fd).substr(0, 12), "HTTP/1.1 503");
    } else {
      EXPECT_TRUE(Exchange(other.fd, ping).Ok());
    }
    close(other.fd);
    // An administrator's call, over TCP and over the Unix-domain socket.
    for (const bool local : {false, true}) {
      const int admin = endpoint.Connect(local);
      ASSERT_GE(admin, 0);
      EXPECT_TRUE(Exchange(admin, ping).Ok()) << (local ? "local" : "tcp");
      close(admin);
    }
    // The backup runs while the connections are held.
    manager_->RunBackup(jobID);
    ASSERT_TRUE(AwaitEngineIdle(*engine));
    runs++;
    const std::vector<std::string> summaries = RunSummaries(log_);
    ASSERT_EQ(int(summaries.size()), runs);
    EXPECT_EQ(summaries.back(), "COMPLETE/0");
    // The user's connections taken are served.
    EXPECT_TRUE(Exchange(held.fds.front(), ping).Ok());
    EXPECT_TRUE(Exchange(held.fds.back(), ping).Ok());

    for (int fd : held.fds) close(fd);
    held.fds.clear();
    EXPECT_TRUE(Eventually([&] { return server.OpenConnections() == openBefore; }));
    EXPECT_EQ(DAVConnectionLimits::Process().Held(kUser), 0);
  }
}

}  // namespace
