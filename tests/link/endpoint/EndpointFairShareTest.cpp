// The endpoint's budget shared fairly: the connections of one user who is no
// administrator take at most a quarter of the workers and of the request memory, so one
// user's slow or many connections leave room for the others and for administrators.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "davserver/DAVServer.h"
#include "foundation/base/KestrelSetting.h"
#include "foundation/port/KestrelFsIdentity.h"
#include "tests/davserver/EchoServer.h"
#include "tests/link/endpoint/EndpointTestSupport.h"
#include "tests/support/Eventually.h"

namespace {

constexpr uid_t kUser = 65534;

// Connections over TCP owned by that user.
std::vector<int> ConnectAs(const RunningEndpoint& endpoint, uid_t uid, int count) {
  ScopedFsIdentity as(uid, uid);
  std::vector<int> fds;
  for (int i = 0; i < count; i++) fds.push_back(endpoint.Connect(false));
  return fds;
}

// Something has come back on the connection (without waiting for it).
bool Answered(int fd) {
  pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// A Ping on the connection is answered while held() is still true: while the other
// user's requests still hold what they took, so it did not wait for them.
void PingAnsweredWhile(const RunningEndpoint& endpoint, int fd, const std::function<bool()>& held) {
  const Reply reply = Exchange(fd, endpoint.Post(CallText("Ping")));
  EXPECT_TRUE(reply.Ok()) << reply.status << " " << reply.body;
  EXPECT_TRUE(held()) << "answered only once the other user's requests let go";
}

class EndpointFairShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  }
  void TearDown() override {
    for (int fd : fds_) close(fd);
  }
  // Held connections are not closed as idle or slow while the test runs.
  ScopedKestrelSetting headDeadline_{davHeadDeadlineMsSetting, "300000"};
  ScopedKestrelSetting idleLimit_{davIdleLimitMsSetting, "300000"};
  RunningEndpoint endpoint_;  // stopped after the connections are closed
  std::vector<int> fds_;
};

// Four slow bodies of the largest size from one user: the first holds that user's
// quarter of the memory, the others are answered 503 at once, and an administrator's
// call is answered as before.
TEST_F(EndpointFairShareTest, OneUsersSlowBodiesLeaveTheRestOfTheMemory) {
  RunningEndpoint& endpoint = endpoint_;
  KDServiceServer& server = endpoint.Server();
  const int64_t body = KDServiceServer::BodyLimit();
  ASSERT_EQ(KDServiceServer::RequestBudget(), 4 * body) << "four bodies fill the whole budget";
  const std::string head = "POST /xmlrpc HTTP/1.1\r\nHost: " + endpoint.HostHeader() +
                           "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body) +
                           "\r\n\r\n<?xml version=\"1.0\"?><methodCall>";
  fds_ = ConnectAs(endpoint, kUser, 4);
  for (int fd : fds_) SendAll(fd, head);
  // Each body either holds its memory or was turned away.
  auto settled = [&] {
    int answered = 0;
    for (int fd : fds_) answered += Answered(fd) ? 1 : 0;
    return server.RequestMemoryReserved() + answered * body == 4 * body;
  };
  ASSERT_TRUE(Eventually(settled));
  // A quarter of the budget: one body.
  EXPECT_EQ(server.RequestMemoryReserved(), body);

  const int root = endpoint.Connect(true);
  PingAnsweredWhile(endpoint, root, [&] { return server.RequestMemoryReserved() >= body; });
  close(root);
  int busy = 0;
  for (int fd : fds_) busy += Answered(fd) && ReadResponse(fd, 1000).find(" 503 ") != std::string::npos ? 1 : 0;
  EXPECT_EQ(busy, 3);
}

// One user's requests take at most a quarter of the workers; the rest wait, their heads
// read, while another user's call is answered, and go on as that user's own requests end.
TEST_F(EndpointFairShareTest, OneUserHoldsAtMostAQuarterOfTheWorkers) {
  RunningEndpoint& endpoint = endpoint_;
  KDServiceServer& server = endpoint.Server();
  // The share promised, counted here (not asked of the server): a quarter of the workers.
  const int share = DAVServer::kMaxWorkers / 4;
  const SlowPing slow = SplitPing(endpoint, 100);
  fds_ = ConnectAs(endpoint, kUser, DAVServer::kMaxWorkers);
  for (int fd : fds_) SendAll(fd, slow.start);
  // Every request of the user is served or waits, its head read.
  const auto everyOneHeld = [&] {
    return server.ActiveConnections() + server.PendingConnections() == DAVServer::kMaxWorkers;
  };
  ASSERT_TRUE(Eventually([&] { return everyOneHeld() && server.ActiveConnections() >= share; }));

  const int other = ConnectAs(endpoint, kUser - 1, 1)[0];
  PingAnsweredWhile(endpoint, other, [&] { return server.PendingConnections() == DAVServer::kMaxWorkers - share; });
  close(other);
  // The other user's request counts until its worker has finished with it; then the user
  // holds its share of the workers and no more, however long the rest have waited.
  ASSERT_TRUE(Eventually(everyOneHeld));
  EXPECT_EQ(server.ActiveConnections(), share);

  // The user's bodies end: the waiting requests go on, a quarter at a time, until every
  // one is answered.
  for (int fd : fds_) SendAll(fd, slow.rest);
  for (int fd : fds_) {
    const Reply reply = Exchange(fd, "");
    EXPECT_TRUE(reply.Ok()) << reply.status << " " << reply.body;
  }
  EXPECT_LE(server.ActiveConnections(), share);
}

}  // namespace
