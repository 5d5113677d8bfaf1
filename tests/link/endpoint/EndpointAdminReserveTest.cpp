// kd-test-labels: threads
// The worker the endpoint keeps free for administrators: other users' connections,
// trickling their heads or busy with calls on keep-alive connections, never take the last
// free worker (an administrator's monitor already connected counts as taking one), so an
// administrator's Ping is answered at once; and a worker that ends one of their
// connections takes the next one waiting. (The others are several users: one alone holds
// at most a quarter of the workers, EndpointFairShareTest.)
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "davserver/DAVServer.h"
#include "foundation/base/KestrelSetting.h"
#include "foundation/port/KestrelFsIdentity.h"
#include "tests/davserver/EchoServer.h"
#include "tests/link/endpoint/EndpointTestSupport.h"
#include "tests/support/Eventually.h"

namespace {

constexpr uid_t kOtherUser = 65534;
constexpr int kOtherUsers = 10;

// Connections over TCP owned by other users: the endpoint finds those uids as their
// peers, no administrators. They are spread over ten users, so that none holds more
// than its share of the workers.
std::vector<int> ConnectAsOtherUser(const RunningEndpoint& endpoint, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; i++) {
    ScopedFsIdentity other(kOtherUser - i % kOtherUsers, kOtherUser - i % kOtherUsers);
    fds.push_back(endpoint.Connect(false));
  }
  return fds;
}

// Keeps each connection busy with one Ping after another until stopped or unanswered.
class BusyCallers {
 public:
  BusyCallers(const RunningEndpoint& endpoint, const std::vector<int>& fds) : fds_(fds) {
    const std::string ping = endpoint.Post(CallText("Ping"));
    for (int fd : fds_) {
      threads_.emplace_back([this, fd, ping] {
        while (!stop_.load() && Exchange(fd, ping).Ok()) answered_++;
      });
    }
  }
  ~BusyCallers() {
    stop_.store(true);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    for (std::thread& t : threads_) t.join();
    for (int fd : fds_) close(fd);
  }
  int Answered() const { return answered_.load(); }

 private:
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
};

// Sends each connection one more byte of a request head every 200 ms, never the end.
class TricklingCallers {
 public:
  explicit TricklingCallers(const std::vector<int>& fds) : fds_(fds) {
    thread_ = std::thread([this] {
      const std::string head = "POST /xmlrpc HTTP/1.1\r\nX-Padding: " + std::string(200, 'p');
      for (size_t byte = 0; byte < head.size() && !stop_.load(); byte++) {
        for (int fd : fds_) send(fd, head.data() + byte, 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  ~TricklingCallers() {
    stop_.store(true);
    thread_.join();
    for (int fd : fds_) close(fd);
  }

 private:
  std::vector<int> fds_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// Expects a Ping on the connection to be answered within a second.
void PingWithinASecond(const RunningEndpoint& endpoint, int fd) {
  const auto start = std::chrono::steady_clock::now();
  const Reply reply = Exchange(fd, endpoint.Post(CallText("Ping")));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(reply.Ok()) << reply.status << " " << reply.body;
  EXPECT_LT(elapsed, std::chrono::seconds(1));
}

TEST(EndpointAdminReserveTest, AnAdministratorsPingIsAnsweredWhileOthersHoldEveryOtherWorker) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // The trickling heads outlast the setup of all hundred connections, however slow the
  // machine: they hold their workers until the test ends.
  ScopedKestrelSetting headDeadline(davHeadDeadlineMsSetting, "300000");
  // Nor is the monitor's connection closed as idle while they are set up.
  ScopedKestrelSetting idleLimit(davIdleLimitMsSetting, "300000");
  RunningEndpoint endpoint;
  KDServiceServer& server = endpoint.Server();
  // An administrator's monitor, connected before the others come, keeps its connection.
  const int monitor = endpoint.Connect(true);
  ASSERT_TRUE(Exchange(monitor, endpoint.Post(CallText("Ping"))).Ok());
  BusyCallers busy(endpoint, ConnectAsOtherUser(endpoint, 50));
  TricklingCallers trickling(ConnectAsOtherUser(endpoint, 50));
  for (int i = 0; i < 600 && server.ActiveConnections() + server.PendingConnections() != 101; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(server.ActiveConnections() + server.PendingConnections(), 101);
  ASSERT_TRUE(Eventually([&] { return busy.Answered() > 0; }));
  // The monitor and the others hold the 50; one more stays free.
  EXPECT_EQ(server.ActiveConnections(), DAVServer::kMaxWorkers);

  struct Case {
    const char* what;
    bool local;
  };
  const Case cases[] = {{"root over TCP", false}, {"root over the Unix-domain socket", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int admin = endpoint.Connect(c.local);
    PingWithinASecond(endpoint, admin);
    close(admin);
    // Its worker is free again before the next one comes.
    ASSERT_TRUE(Eventually([&] { return server.ActiveConnections() == DAVServer::kMaxWorkers; }));
  }
  SCOPED_TRACE("the monitor's connection");
  PingWithinASecond(endpoint, monitor);
  close(monitor);
}

TEST(EndpointAdminReserveTest, AConnectionLeftWaitingGoesOnWhenAnotherUsersConnectionEnds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // Served connections stay open between requests while the fifty are set up, however
  // slow the machine: a kept-alive connection waits for its next head under both limits.
  ScopedKestrelSetting headDeadline(davHeadDeadlineMsSetting, "300000");
  ScopedKestrelSetting idleLimit(davIdleLimitMsSetting, "300000");
  RunningEndpoint endpoint;
  KDServiceServer& server = endpoint.Server();
  const std::string ping = endpoint.Post(CallText("Ping"));
  std::vector<int> served = ConnectAsOtherUser(endpoint, DAVServer::kMaxWorkers);
  for (int fd : served) ASSERT_TRUE(Exchange(fd, ping).Ok());
  const int waiting = ConnectAsOtherUser(endpoint, 1)[0];
  SendAll(waiting, ping);
  ASSERT_TRUE(Eventually([&] { return server.PendingConnections() + server.ActiveConnections() == 51; }));
  // The worker left is the administrators': this one waits.
  EXPECT_EQ(ReadResponse(waiting, 300), "");
  EXPECT_EQ(server.PendingConnections(), 1);

  close(served.back());
  served.pop_back();
  const Reply answer = Exchange(waiting, "");  // the Ping sent before
  EXPECT_TRUE(answer.Ok()) << answer.status << " " << answer.body;
  close(waiting);
  for (int fd : served) close(fd);
}

}  // namespace
