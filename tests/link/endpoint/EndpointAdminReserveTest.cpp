// kd-test-labels: threads
// The worker the endpoint keeps free for administrators: other users' requests, reading
// slow bodies or busy with calls one after another, never take the last free worker,
// so an administrator's Ping (also on a monitor's connection made before) is answered
// at once; and a worker that ends one of their requests takes the next one waiting.
// Slow heads and idle connections hold no worker at all. (The others are several
// users: one alone holds at most a quarter of the workers, EndpointFairShareTest.)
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
#include "tests/support/GuardedThread.h"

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
    for (GuardedThread& t : threads_) t.join();
    for (int fd : fds_) close(fd);
  }
  int Answered() const { return answered_.load(); }

 private:
  std::vector<int> fds_;
  std::vector<GuardedThread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
};

// Sends each connection a Ping's head and the start of its body, then one more byte of
// the body every 200 ms, never the end: each holds a worker while its body is read.
class TricklingCallers {
 public:
  TricklingCallers(const RunningEndpoint& endpoint, const std::vector<int>& fds) : fds_(fds) {
    const SlowPing ping = SplitPing(endpoint, 1000);
    for (int fd : fds_) SendAll(fd, ping.start);
    thread_ = std::thread([this] {
      for (int byte = 0; byte < 900 && !stop_.load(); byte++) {
        for (int fd : fds_) send(fd, " ", 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      done_.store(true);
    });
  }
  ~TricklingCallers() {
    stop_.store(true);
    thread_.join();
    for (int fd : fds_) close(fd);
  }

  // True until the heads are complete (or the callers stopped): their workers are held.
  bool Trickling() const { return !done_.load(); }

 private:
  std::vector<int> fds_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
};

// Expects a Ping on the connection to be answered while the trickling callers still hold
// their workers, so it did not wait for one of them.
void PingAnsweredWhileHeld(const RunningEndpoint& endpoint, int fd, const TricklingCallers& trickling) {
  const Reply reply = Exchange(fd, endpoint.Post(CallText("Ping")));
  EXPECT_TRUE(reply.Ok()) << reply.status << " " << reply.body;
  EXPECT_TRUE(trickling.Trickling()) << "answered only once a worker came free";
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
  ASSERT_TRUE(Eventually([&] { return busy.Answered() > 0; }));
  TricklingCallers trickling(endpoint, ConnectAsOtherUser(endpoint, 50));
  // Slow heads besides, which hold no worker.
  std::vector<int> slowHeads = ConnectAsOtherUser(endpoint, 20);
  for (int fd : slowHeads) SendAll(fd, "POST /xmlrpc HTTP/1.1\r\nHo");
  const auto all = [&] {
    return server.ActiveConnections() + server.PendingConnections() + server.WaitingConnections() == 121;
  };
  for (int i = 0; i < 600 && !all(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(all());
  // The slow bodies hold the 50, and the busy callers wait for them; one more stays free.
  for (int i = 0; i < 600 && server.ActiveConnections() != DAVServer::kMaxWorkers; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.ActiveConnections(), DAVServer::kMaxWorkers);

  struct Case {
    const char* what;
    bool local;
  };
  const Case cases[] = {{"root over TCP", false}, {"root over the Unix-domain socket", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int admin = endpoint.Connect(c.local);
    PingAnsweredWhileHeld(endpoint, admin, trickling);
    close(admin);
    // Its worker is free again before the next one comes.
    ASSERT_TRUE(Eventually([&] { return server.ActiveConnections() == DAVServer::kMaxWorkers; }));
  }
  SCOPED_TRACE("the monitor's connection");
  PingAnsweredWhileHeld(endpoint, monitor, trickling);
  close(monitor);
  for (int fd : slowHeads) close(fd);
}

TEST(EndpointAdminReserveTest, ARequestLeftWaitingGoesOnWhenAnotherUsersRequestEnds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // The slow bodies are not closed as idle however slow the machine.
  ScopedKestrelSetting headDeadline(davHeadDeadlineMsSetting, "300000");
  ScopedKestrelSetting idleLimit(davIdleLimitMsSetting, "300000");
  RunningEndpoint endpoint;
  KDServiceServer& server = endpoint.Server();
  const SlowPing slow = SplitPing(endpoint, 100);
  std::vector<int> served = ConnectAsOtherUser(endpoint, DAVServer::kMaxWorkers);
  for (int fd : served) SendAll(fd, slow.start);
  ASSERT_TRUE(Eventually([&] { return server.ActiveConnections() == DAVServer::kMaxWorkers; }));
  const int waiting = ConnectAsOtherUser(endpoint, 1)[0];
  SendAll(waiting, endpoint.Post(CallText("Ping")));
  ASSERT_TRUE(Eventually([&] { return server.PendingConnections() == 1; }));
  // The worker left is the administrators': this one waits.
  EXPECT_EQ(ReadResponse(waiting, 300), "");
  EXPECT_EQ(server.PendingConnections(), 1);

  // One slow body ends: its worker takes the waiting request.
  const Reply ended = Exchange(served.back(), slow.rest);
  EXPECT_TRUE(ended.Ok()) << ended.status << " " << ended.body;
  const Reply answer = Exchange(waiting, "");  // the Ping sent before
  EXPECT_TRUE(answer.Ok()) << answer.status << " " << answer.body;
  close(waiting);
  for (int fd : served) close(fd);
}

}  // namespace
