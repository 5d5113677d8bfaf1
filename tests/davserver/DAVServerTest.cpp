// kd-test-labels: threads
// The listener: its socket table, the worker pool's limit, Stop, and descriptors above
// 1023.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "foundation/base/KDException.h"
#include "foundation/base/KestrelSetting.h"
#include "tests/davserver/EchoServer.h"
#include "tests/support/CatchKD.h"
#include "tests/support/Eventually.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/TempDir.h"
#include "tests/support/ThreadState.h"

namespace {

const std::string kGet = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
const std::string kGetAnswer = TextAnswer(200, "OK", "path=/x\nquery=-\n");

// The inodes of the sockets this process holds open.
std::set<std::string> OpenSockets() {
  std::set<std::string> sockets;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* e = readdir(dir)) {
    char target[256];
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (strncmp(target, "socket:", 7) == 0) sockets.insert(target);
  }
  closedir(dir);
  return sockets;
}

std::string SocketInode(int fd) {
  char target[256];
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  return std::string(target, n > 0 ? size_t(n) : 0);
}

// Connections idle, and heads incomplete, for an hour before the server gives up on them:
// a Stop that waited for them would hang the test.
struct PatientServer {
  ScopedKestrelSetting idle{davIdleLimitMsSetting, "3600000"};
  ScopedKestrelSetting head{davHeadDeadlineMsSetting, "3600000"};
};

// The time a test allows for what has already happened to show on a socket (a guard only).
constexpr int kShowsMs = 60000;

TEST(DAVServerListener, ASixthSocketIsRefusedAndTheFiveKeepServing) {
  EchoServer server;
  for (int i = 0; i < 5; i++) server.AddListenSocket("127.0.0.1", 0);
  const KDException e = CatchKD([&] { server.AddListenSocket("127.0.0.1", 0); });
  EXPECT_EQ(e.code, xCreateSocketFailed);
  EXPECT_EQ(std::string(e.codeString.View()), "xCreateSocketFailed");
  EXPECT_EQ(std::string(e.errorDetails.View()), "Socket limit reached (5)");
  EXPECT_EQ(server.ListenCount(), 5);
  server.Start();
  for (int i = 0; i < 5; i++) {
    EXPECT_TRUE(server.HasListenPort(server.ListenPort(i)));
    const int fd = ConnectTo(server.ListenPort(i));
    SendAll(fd, kGet);
    EXPECT_EQ(WithoutDate(ReadResponse(fd)), kGetAnswer) << i;
    close(fd);
  }
  server.Stop();
  EXPECT_EQ(server.ListenCount(), 0);
}

TEST(DAVServerListener, ABusyPortFailsToBindAndItsSocketIsClosed) {
  EchoServer holder;
  holder.AddListenSocket("127.0.0.1", 0);
  const uint16_t port = holder.ListenPort(0);
  EchoServer server;
  const std::set<std::string> before = OpenSockets();
  const KDException e = CatchKD([&] { server.AddListenSocket("127.0.0.1", port); });
  EXPECT_EQ(e.code, xBindSocketFailed);
  EXPECT_EQ(std::string(e.codeString.View()), "xBindSocketFailed");
  EXPECT_EQ(std::string(e.errorDetails.View()), "Bind failed on 127.0.0.1:" + std::to_string(port) + ": 98");
  EXPECT_EQ(server.ListenCount(), 0);
  EXPECT_EQ(OpenSockets(), before);
  holder.Stop();
}

// A Unix-domain entry: served beside a TCP one, mode as asked, the peer's credentials
// recorded at accept (over TCP only when the server asks for them), counted among the
// five, and its file removed by Stop. Something that is not a socket is never replaced.
TEST(DAVServerListener, AUnixDomainSocketIsServedWithItsPeersCredentials) {
  TempDir dir("davlocal");
  const std::string path = dir.Path() + "/dav.sock";
  EchoServer server;
  server.AddListenSocket("127.0.0.1", 0);
  server.AddLocalListenSocket(path.c_str(), 0666);
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(server.ListenCount(), 2);
  EXPECT_EQ(server.ListenPort(1), 0);
  EXPECT_FALSE(server.HasListenPort(0)) << "a Unix-domain entry has no port";
  server.Start();
  const std::string peerGet = "GET /peer HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string ids = " uid=" + std::to_string(geteuid());
  int fd = ConnectToPath(path);
  SendAll(fd, peerGet);
  EXPECT_NE(ReadResponse(fd).find("local=1 port=0 known=1" + ids + " gid=" + std::to_string(getegid())),
            std::string::npos);
  close(fd);
  const std::string port = std::to_string(server.ListenPort(0));
  fd = ConnectTo(server.ListenPort(0));
  SendAll(fd, peerGet);
  EXPECT_NE(ReadResponse(fd).find("local=0 port=" + port + " known=0 uid=-1"), std::string::npos);
  close(fd);
  server.SetIdentifyPeers(true);
  fd = ConnectTo(server.ListenPort(0));
  SendAll(fd, peerGet);
  EXPECT_NE(ReadResponse(fd).find("local=0 port=" + port + " known=1" + ids), std::string::npos);
  close(fd);
  server.Stop();
  EXPECT_NE(lstat(path.c_str(), &st), 0) << "the socket file is removed";

  const std::string plain = dir.Path() + "/plain";
  { std::ofstream(plain) << "kept"; }
  const KDException e = CatchKD([&] { server.AddLocalListenSocket(plain.c_str(), 0666); });
  EXPECT_EQ(e.code, xBindSocketFailed);
  EXPECT_EQ(std::string(e.errorDetails.View()), plain + " exists and is not a socket");
  EXPECT_EQ(server.ListenCount(), 0);
  for (int i = 0; i < 5; i++) server.AddLocalListenSocket((dir.Path() + "/s" + std::to_string(i)).c_str(), 0600);
  EXPECT_EQ(CatchKD([&] { server.AddLocalListenSocket((dir.Path() + "/s5").c_str(), 0600); }).code,
            xCreateSocketFailed);
  server.Stop();
}

TEST(DAVServerListener, ASocketAddedAfterStartIsServed) {
  EchoServer server;
  server.Start();
  // Its accept thread waits with no socket to listen on.
  ASSERT_TRUE(Eventually([] {
    const std::vector<pid_t> loop = ThreadsNamed("DAVServer");
    return loop.size() == 1 && WaitsOnDescriptors(loop[0]);
  }));
  server.AddListenSocket("127.0.0.1", 0);
  const int fd = ConnectTo(server.ListenPort(0));
  SendAll(fd, kGet);
  EXPECT_EQ(WithoutDate(ReadResponse(fd)), kGetAnswer);
  close(fd);
  server.Stop();
}

// Keep-alive connections wait for their next request without a worker, however many:
// a hundred are served, then hold none, and Stop closes them all.
TEST(DAVServerListener, IdleKeepAliveClientsHoldNoWorkerAndStopClosesThem) {
  const std::set<std::string> before = OpenSockets();
  PatientServer patient;
  RunningEchoServer s;
  std::vector<int> clients;
  for (int i = 0; i < 2 * DAVServer::kMaxWorkers; i++) {
    clients.push_back(ConnectTo(s.Port()));
    SendAll(clients.back(), kGet);
  }
  for (int fd : clients) EXPECT_EQ(WithoutDate(ReadResponse(fd)), kGetAnswer);
  ASSERT_TRUE(Eventually([&] {
    return s.Server().ActiveConnections() == 0 && s.Server().WaitingConnections() == 2 * DAVServer::kMaxWorkers;
  }));
  // Each is served again on its kept connection.
  for (int fd : clients) SendAll(fd, kGet);
  for (int fd : clients) EXPECT_EQ(WithoutDate(ReadResponse(fd)), kGetAnswer);

  s.Server().Stop();
  for (int fd : clients) EXPECT_TRUE(ClosedWithin(fd, kShowsMs));
  EXPECT_EQ(s.Server().WaitingConnections(), 0);
  std::set<std::string> allowed = before;
  for (int fd : clients) allowed.insert(SocketInode(fd));
  for (const std::string& socket : OpenSockets()) EXPECT_TRUE(allowed.count(socket)) << socket << " left open";
  for (int fd : clients) close(fd);
}

TEST(DAVServerListener, StopReturnsWithConnectionsIdleAndMidRequest) {
  const std::set<std::string> before = OpenSockets();
  PatientServer patient;
  RunningEchoServer s;
  const int idle = ConnectTo(s.Port());
  SendAll(idle, kGet);
  EXPECT_EQ(WithoutDate(ReadResponse(idle)), kGetAnswer);
  const int midHead = ConnectTo(s.Port());
  SendAll(midHead, "GET /x HTTP/1.1\r\nHo");
  const int midBody = ConnectTo(s.Port());
  SendAll(midBody, "PUT /f HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nten bytes.");
  const int silent = ConnectTo(s.Port());
  // The PUT holds a worker; the others wait for a head without one.
  ASSERT_TRUE(Eventually([&] { return s.Server().ActiveConnections() == 1 && s.Server().WaitingConnections() == 3; }));
  ASSERT_TRUE(Eventually([&] { return s.Server().RequestsInProgress() == 1; }));  // the PUT reads its body

  s.Server().Stop();  // without waiting for the idle connections or the missing bytes
  for (int fd : {idle, midHead, silent}) EXPECT_TRUE(ClosedWithin(fd, kShowsMs));
  // The PUT's handler gave up on its body (the answer tells what it read), then closed.
  EXPECT_EQ(WithoutDate(ReadResponse(midBody, kShowsMs)), TextAnswer(400, "Bad Request", "43 Server stopping"));
  EXPECT_TRUE(ClosedWithin(midBody, kShowsMs));
  std::set<std::string> allowed = before;
  for (int fd : {idle, midHead, midBody, silent}) allowed.insert(SocketInode(fd));
  for (const std::string& socket : OpenSockets()) EXPECT_TRUE(allowed.count(socket)) << socket << " left open";
  for (int fd : {idle, midHead, midBody, silent}) close(fd);
  // A stopped server can start again.
  s.Server().AddListenSocket("127.0.0.1", 0);
  s.Server().Start();
  const int again = ConnectTo(s.Server().ListenPort(0));
  SendAll(again, kGet);
  EXPECT_EQ(WithoutDate(ReadResponse(again)), kGetAnswer);
  close(again);
}

TEST(DAVServerListener, CountersAddUpTheTraffic) {
  RunningEchoServer s;
  const int fd = ConnectTo(s.Port());
  SendAll(fd, kGet + kGet);
  EXPECT_EQ(WithoutDate(ReadResponse(fd)), kGetAnswer);
  EXPECT_EQ(WithoutDate(ReadResponse(fd)), kGetAnswer);
  close(fd);
  // The server counts a reply once its send returned, which may be after the client read it.
  const int64_t sent = int64_t(2 * (kGetAnswer.size() - 6 + 29));  // "{date}" is 29 bytes
  EXPECT_TRUE(Eventually([&] { return s.Server().BytesSent() == sent; })) << s.Server().BytesSent();
  EXPECT_EQ(s.Server().RequestsHandled(), 2);
  EXPECT_EQ(s.Server().BytesReceived(), int64_t(2 * kGet.size()));
  EXPECT_EQ(s.Server().BytesSent(), sent);
}

// Descriptors above 1023 (which select cannot wait on): the listener, a plain and a TLS
// connection all work.
TEST(DAVServerListener, ServesOnDescriptorsAbove1023) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 4096) {
    limit.rlim_cur = std::min<rlim_t>(4096, limit.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  ASSERT_GE(limit.rlim_cur, 1200u) << "the hard limit of descriptors is too low for this test";
  std::vector<int> filler;
  for (int i = 0; i < 1100; i++) filler.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));

  TestCA ca;
  SSL_CTX* tls = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate_file(tls, ca.CertFile().c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(tls, ca.KeyFile().c_str(), SSL_FILETYPE_PEM), 1);
  {
    RunningEchoServer s;
    s.Server().AddListenSocket("127.0.0.1", 0, tls);
    const int fd = ConnectTo(s.Port());
    EXPECT_GT(fd, 1100);
    SendAll(fd, kGet);
    EXPECT_EQ(WithoutDate(ReadResponse(fd)), kGetAnswer);
    close(fd);
    const auto [output, status] = RunCommand("curl -s -S -i --max-time 10 --cacert " + ca.CAFile() +
                                             " https://127.0.0.1:" + std::to_string(s.Server().ListenPort(1)) + "/x");
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(WithoutDate(output), kGetAnswer);
  }
  SSL_CTX_free(tls);
  for (int fd : filler) close(fd);
}

}  // namespace
