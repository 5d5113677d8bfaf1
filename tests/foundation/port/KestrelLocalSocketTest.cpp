// Unix-domain sockets: binding over what an earlier process left, the socket's mode and
// group, the peer's credentials, and a listener stopped from another thread.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "foundation/port/KestrelLocalSocket.h"
#include "tests/support/CatchKD.h"
#include "tests/support/Eventually.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/TempDir.h"
#include "tests/support/ThreadState.h"

namespace {

TEST(LocalSocket, BindReplacesAnOldSocketButNothingElse) {
  TempDir dir;
  const std::string path = dir.File("s.sock");
  {
    // The second hard link keeps the socket file when the listener, at the end of this block,
    // removes its own path.
    auto first = LocalListener::Bind(path.c_str(), 0600, gid_t(-1));
    // A socket left by a process that ended without removing it.
    ASSERT_EQ(link(path.c_str(), dir.File("left.sock").c_str()), 0);
  }
  // Now the path holds a socket that nobody listens on, as after a crash.
  ASSERT_EQ(rename(dir.File("left.sock").c_str(), path.c_str()), 0);
  // The new listener is a temporary and ends with this statement, which is why the path is gone on
  // the next line.
  EXPECT_NE(LocalListener::Bind(path.c_str(), 0600, gid_t(-1)), nullptr);
  EXPECT_NE(access(path.c_str(), F_OK), 0);  // removed with its listener

  // An ordinary file in the same place must survive: binding refuses with an exception instead of
  // removing it.
  WriteWholeFile(path, "a file");
  const KDException e = CatchKD([&] { LocalListener::Bind(path.c_str(), 0600, gid_t(-1)); });
  EXPECT_EQ(e.code, xBindSocketFailed);
  EXPECT_EQ(std::string(e.errorDetails.c_str()), path + " exists and is not a socket");
  EXPECT_EQ(ReadWholeFile(path), "a file");
}

TEST(LocalSocket, TheSocketGetsItsModeAndGroup) {
  TempDir dir;
  const std::string path = dir.File("s.sock");
  const struct group* nogroup = getgrnam("nogroup");
  ASSERT_NE(nogroup, nullptr);
  // Giving the socket to this group needs root or membership in it.
  auto listener = LocalListener::Bind(path.c_str(), 0660, nogroup->gr_gid);
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mode is exact, whatever the umask would have taken away.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, nogroup->gr_gid);
}

TEST(LocalSocket, TheAcceptedSideKnowsItsPeer) {
  TempDir dir;
  const std::string path = dir.File("s.sock");
  auto listener = LocalListener::Bind(path.c_str(), 0600, gid_t(-1));
  // Connecting before accepting does not block: the kernel queues the connection for the listener,
  // so one thread can play both sides.
  auto client = LocalConnection::Connect(path.c_str());
  auto server = listener->Accept();
  ASSERT_NE(server, nullptr);
  PeerCredentials peer;
  ASSERT_TRUE(server->GetPeer(peer));
  // Both ends belong to this process, so the peer's ids are its own.
  EXPECT_EQ(peer.pid, getpid());
  EXPECT_EQ(peer.uid, getuid());
  EXPECT_EQ(peer.gid, getgid());

  EXPECT_EQ(client->SendAll("hello", 5), 0);
  // Ends the client's stream but keeps the connection. Without it ReceiveFully would go on waiting
  // to fill all 16 bytes.
  client->ShutdownSending();
  char buffer[16] = {};
  EXPECT_EQ(server->ReceiveFully(buffer, sizeof buffer), 5);  // short only at the end
  EXPECT_STREQ(buffer, "hello");
  // Closing the accepted side makes the next send fail. EPIPE must come back as a value, since the
  // default action of SIGPIPE would end the test process.
  server.reset();
  EXPECT_EQ(client->SendAll("more", 4), EPIPE);  // no signal ends the process
}

TEST(LocalSocket, StopEndsAWaitingAccept) {
  TempDir dir;
  auto listener = LocalListener::Bind(dir.File("s.sock").c_str(), 0600, gid_t(-1));
  // The waiter publishes its kernel thread id, by which the main thread can watch its state.
  std::atomic<pid_t> acceptor{0};
  GuardedThread waiter([&] {
    acceptor = pid_t(syscall(SYS_gettid));
    EXPECT_EQ(listener->Accept(), nullptr);
  });
  // Stop must meet an Accept that is already waiting. Without this check it could run first, and
  // the test would pass without waking anyone.
  ASSERT_TRUE(Eventually([&] { return acceptor.load() != 0 && WaitsOnDescriptors(acceptor.load()); }));
  listener->Stop();
  waiter.join();
  // Stopping is lasting: a later Accept returns null at once instead of waiting.
  EXPECT_EQ(listener->Accept(), nullptr);
}

TEST(LocalSocket, ConnectFailuresNameThePath) {
  TempDir dir;
  const std::string path = dir.File("none.sock");
  const KDException e = CatchKD([&] { LocalConnection::Connect(path.c_str()); });
  EXPECT_EQ(e.code, xConnectFailed);
  EXPECT_EQ(std::string(e.errorDetails.c_str()), "Unable to connect to " + path + ": No such file or directory (2)");
}

TEST(LocalSocket, ActivationIsForTheNamedProcessOnly) {
  // Under systemd's socket activation LISTEN_PID names the process the descriptors are meant for.
  // One more than this process's id makes them another's.
  setenv("LISTEN_PID", std::to_string(getpid() + 1).c_str(), 1);
  setenv("LISTEN_FDS", "1", 1);
  EXPECT_EQ(LocalListener::Activated(), nullptr);
  // The variables are removed even when they were meant for another process, so programs started
  // later do not inherit them.
  EXPECT_EQ(getenv("LISTEN_PID"), nullptr);
  EXPECT_EQ(getenv("LISTEN_FDS"), nullptr);
  EXPECT_EQ(LocalListener::Activated(), nullptr);
}

}  // namespace
