// kd-test-labels: threads
// The administrators' own socket: only root and the admin group may open it (0660, group
// the admin group). While a user who is no administrator reconnects to the shared socket
// as fast as it can from several processes, filling its listen queue over and over,
// every administrator's call through the administrators' socket is answered, and the
// debug log holds a few of the flood's lines, not one per connection.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/base/KestrelSetting.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelLogLimit.h"
#include "foundation/port/KestrelPortSystem.h"
#include "link/session/KDSessionGate.h"
#include "tests/davserver/EchoServer.h"
#include "tests/link/endpoint/EndpointTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/RecordingEvents.h"

namespace {

constexpr uid_t kUser = 65534;  // "nobody": no administrator

// Runs python as that user: connects to the socket and closes, as fast as it can, from
// four processes, and says "flooded <n>" after every 2000 connections of its own.
const char kFlood[] = R"(
import os, socket, sys
path = sys.argv[1]
for _ in range(3):
    if os.fork() == 0:
        break
n = 0
while True:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
        n += 1
        if n % 2000 == 0:
            print("flooded", n, flush=True)
    except OSError:
        pass
    s.close()
)";

std::vector<std::string> AsUser(uid_t uid, std::vector<std::string> argv) {
  std::vector<std::string> all = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                  "--clear-groups"};
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

TEST(EndpointAdminSocketTest, AnotherUsersConnectFloodNeverKeepsAnAdministratorOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to flood as another user";
  gid_t admin = 0;
  ASSERT_TRUE(FindGroupID("daemon", admin));
  const ScopedKestrelSetting adminGroup(linkAdminGroupSetting, "daemon");
  RunningEndpoint endpoint;
  // Other users reach the sockets through the test root.
  chmod(endpoint.Service().Root().c_str(), 0711);
  endpoint.Server().AddAdminListenSocket();
  const std::string adminSocket(KDServiceServer::AdminSocketPath().c_str());
  struct stat st {};
  ASSERT_EQ(stat(adminSocket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, admin);

  // A user who is no administrator cannot open it at all.
  const std::string probe = "import socket, sys\ns = socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[1])\n";
  PeerProcess refused;
  refused.Launch(AsUser(kUser, {"/usr/bin/python3", "-c", probe, adminSocket}));
  EXPECT_NE(refused.Wait(30000), 0);
  EXPECT_NE(refused.Output().find("PermissionError"), std::string::npos) << refused.Output();

  RecordingEvents events;
  SetDiskManagerEventsSink(&events);
  const int level = DebugLevel();
  SetDebugLevel(4);
  PeerProcess flood;
  flood.Launch(AsUser(kUser, {"/usr/bin/python3", "-c", kFlood, endpoint.SocketPath()}));
  ASSERT_TRUE(flood.WaitForOutput("flooded 2000")) << flood.Output();

  const std::string ping = endpoint.Post(CallText("Ping"));
  int answered = 0;
  for (int i = 0; i < 40; i++) {
    const int fd = ConnectToPath(adminSocket);
    if (fd < 0) continue;
    if (Exchange(fd, ping).Ok()) answered++;
    close(fd);
  }
  flood.Stop();
  SetDebugLevel(level);
  SetDiskManagerEventsSink(nullptr);
  EXPECT_EQ(answered, 40);

  // Of the flood's thousands of connections a few were logged.
  const std::vector<std::string> lines = events.Lines();
  const auto floodLines = std::count(lines.begin(), lines.end(),
                                     "RAL: Client connected: local socket (uid " + std::to_string(kUser) + ")\n");
  EXPECT_GT(floodLines, 0);
  EXPECT_LE(floodLines, KLogLimiter::LinesPerInterval() * 2);  // the interval may turn once
}

}  // namespace
