// kd-test-labels: threads
// Connections that hold no worker: many slow heads and idle keep-alive connections open
// while another client is answered, the memory of large heads being read bounded in all,
// and the peer's uid looked up only for a connection that sends a request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/davserver/EchoServer.h"
#include "tests/support/Eventually.h"

namespace {

const std::string kGet = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
const std::string kGetAnswer = TextAnswer(200, "OK", "path=/x\nquery=-\n");

// Closes the descriptors when it goes.
struct Clients {
  ~Clients() {
    for (int fd : fds) close(fd);
  }
  std::vector<int> fds;
};

TEST(DAVSlowClients, AClientIsAnsweredWhileManySlowHeadsAndIdleConnectionsAreOpen) {
  RunningEchoServer s;
  // Four times as many slow heads as workers, each a few bytes into its head.
  Clients slow;
  for (int i = 0; i < 4 * DAVServer::kMaxWorkers; i++) {
    slow.fds.push_back(ConnectTo(s.Port()));
    SendAll(slow.fds.back(), "GET /slow HTTP/1.1\r\nHo");
  }
  // More idle keep-alive connections than workers, each served once.
  Clients idle;
  for (int i = 0; i < DAVServer::kMaxWorkers + 14; i++) {
    idle.fds.push_back(ConnectTo(s.Port()));
    SendAll(idle.fds.back(), kGet);
    ASSERT_EQ(WithoutDate(ReadResponse(idle.fds.back())), kGetAnswer) << i;
  }
  ASSERT_TRUE(Eventually([&] {
    return s.Server().WaitingConnections() == int(slow.fds.size() + idle.fds.size()) &&
           s.Server().ActiveConnections() == 0;
  }));
  EXPECT_EQ(s.Server().PendingConnections(), 0);

  // A new client, and one of the idle ones, are answered while all of them stay open
  // (the wait is far below the head's deadline, after which slow heads would go).
  Clients fresh;
  fresh.fds.push_back(ConnectTo(s.Port()));
  SendAll(fresh.fds[0], kGet);
  EXPECT_EQ(WithoutDate(ReadResponse(fresh.fds[0], 5000)), kGetAnswer);
  SendAll(idle.fds.back(), kGet);
  EXPECT_EQ(WithoutDate(ReadResponse(idle.fds.back(), 5000)), kGetAnswer);
  // The slow heads, once whole, are served too.
  for (int fd : slow.fds) SendAll(fd, "st: h\r\n\r\n");
  for (int fd : slow.fds) EXPECT_EQ(WithoutDate(ReadResponse(fd)), TextAnswer(200, "OK", "path=/slow\nquery=-\n"));
}

// Heads larger than a connection's own buffer share one budget: a head that does not fit
// is refused (503, closed) while small requests and the heads already held are served,
// and a served connection gives its bytes back.
TEST(DAVSlowClients, LargeHeadsBeingReadShareOneBudget) {
  RunningEchoServer s;
  constexpr int64_t kGrown = 2 * DAVClient::kInlineBufferSize;  // one growth of a head
  s.Server().SetHeadBytesLimit(4 * kGrown);
  const std::string start = "GET /big HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(20000, 'p');
  Clients large;
  for (int i = 0; i < 4; i++) {
    large.fds.push_back(ConnectTo(s.Port()));
    SendAll(large.fds.back(), start);
  }
  ASSERT_TRUE(Eventually([&] { return s.Server().HeadBytes() == 4 * kGrown; }));

  Clients refused;
  refused.fds.push_back(ConnectTo(s.Port()));
  SendAll(refused.fds[0], start);
  EXPECT_EQ(ReadResponse(refused.fds[0]).substr(0, 12), "HTTP/1.1 503");
  EXPECT_TRUE(ClosedWithin(refused.fds[0], 5000));
  Clients small;
  small.fds.push_back(ConnectTo(s.Port()));
  SendAll(small.fds[0], kGet);
  EXPECT_EQ(WithoutDate(ReadResponse(small.fds[0])), kGetAnswer);

  const std::string bigAnswer = TextAnswer(200, "OK", "path=/big\nquery=-\n");
  for (int fd : large.fds) SendAll(fd, "\r\n\r\n");
  for (int fd : large.fds) EXPECT_EQ(WithoutDate(ReadResponse(fd)), bigAnswer);
  EXPECT_TRUE(Eventually([&] { return s.Server().HeadBytes() == 0; }));
  // Kept alive, back on their own buffer.
  for (int fd : large.fds) SendAll(fd, kGet);
  for (int fd : large.fds) EXPECT_EQ(WithoutDate(ReadResponse(fd)), kGetAnswer);
}

TEST(DAVSlowClients, APeerIsLookedUpOnceAndOnlyWhenItSendsARequest) {
  EchoServer server;
  server.AddListenSocket("127.0.0.1", 0);
  server.SetIdentifyPeers(true);
  server.Start();
  Clients silent;
  for (int i = 0; i < 10; i++) silent.fds.push_back(ConnectTo(server.ListenPort(0)));
  ASSERT_TRUE(Eventually([&] { return server.WaitingConnections() == 10; }));
  EXPECT_EQ(server.PeerLookups(), 0);

  Clients asking;
  asking.fds.push_back(ConnectTo(server.ListenPort(0)));
  const std::string peerGet = "GET /peer HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string known = "known=1 uid=" + std::to_string(geteuid());
  for (int round = 0; round < 3; round++) {
    SendAll(asking.fds[0], peerGet);
    EXPECT_NE(ReadResponse(asking.fds[0]).find(known), std::string::npos) << round;
  }
  EXPECT_EQ(server.PeerLookups(), 1);
  server.Stop();
}

// Bodies read whole before their handler (a plain POST's, say) are read by the event
// loop too: many connections trickling such bodies hold no worker, and a client is
// answered meanwhile; each is served once its body is whole.
TEST(DAVSlowClients, SlowBodiesHoldNoWorker) {
  RunningEchoServer s;
  Clients slow;
  for (int i = 0; i < 2 * DAVServer::kMaxWorkers; i++) {
    slow.fds.push_back(ConnectTo(s.Port()));
    SendAll(slow.fds.back(), "POST /slow HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n01234");
  }
  ASSERT_TRUE(Eventually(
      [&] { return s.Server().WaitingConnections() == int(slow.fds.size()) && s.Server().ActiveConnections() == 0; }));
  Clients fresh;
  fresh.fds.push_back(ConnectTo(s.Port()));
  SendAll(fresh.fds[0], kGet);
  EXPECT_EQ(WithoutDate(ReadResponse(fresh.fds[0], 5000)), kGetAnswer);
  for (int fd : slow.fds) SendAll(fd, "56789");
  for (int fd : slow.fds) EXPECT_EQ(ReadResponse(fd).substr(0, 15), "HTTP/1.1 200 OK");
}

}  // namespace
