// kd-test-labels: threads
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "foundation/threads/KestrelThread.h"
#include "net/http/KestrelHTTP.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "tests/net/support/NetTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/HeldPort.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/ManualClock.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/RecordingSyslog.h"

namespace {

using namespace std::chrono_literals;

class OnlineCheck : public StandinNetTest {
 protected:
  void SetUp() override {
    StandinNetTest::SetUp();
    server_->SetCheckAnswer("OK");
    UseOnlineCheckHost(server_->BaseURL());
  }
  // Requests for /check.txt the stand-in has seen.
  static int Probes() {
    const std::string json = server_->RequestsJSON();
    int n = 0;
    // The closing quote is part of the search text, so a longer path that merely starts with
    // /check.txt is not counted. Searching on from at + 1 steps past the match just found.
    for (size_t at = json.find("\"/check.txt\""); at != std::string::npos; at = json.find("\"/check.txt\"", at + 1))
      n++;
    return n;
  }
  // Waits until the stand-in has seen n probes.
  static bool AwaitProbes(int n) {
    return Eventually([n] { return Probes() >= n; });
  }
  // Nothing is expected to listen on the port, so a connection to it fails with xConnectFailed.
  static std::string ClosedHost() { return "127.0.0.1:" + std::to_string(FreeLoopbackPort()); }

  ManualClock clock_;  // outlives TearDown, which stops the checker's thread
};

TEST_F(OnlineCheck, ProbeWantsStatus200AndABodyBeginningWithOK) {
  // The body test is case-sensitive and looks at the beginning only: "OK\r\n" passes, while "ok"
  // and "NOT OK" fail. A good body does not make up for a status of 503.
  const struct {
    const char* answer;
    int status;
    bool online;
    const char* message;
  } cases[] = {
      {"OK", 200, true, ""},
      {"OK\r\n", 200, true, ""},
      {"ok", 200, false, "Online check returned [200]: ok"},
      {"NOT OK", 200, false, "Online check returned [200]: NOT OK"},
      {"OK", 503, false, "Online check returned [503]: OK"},
  };
  KestrelOnlineCheck checker;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    server_->SetCheckAnswer(c.answer, c.status);
    // Probe hands over a new exception on failure and the caller must delete it. Resetting the
    // pointer for each case keeps an earlier error from being taken for this one's.
    KDException* e = nullptr;
    EXPECT_EQ(checker.Probe(nullptr, &e), c.online);
    if (c.online) {
      EXPECT_EQ(e, nullptr);
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->code, xInvalidOnlineCheckResult);
      EXPECT_EQ(std::string(e->errorDetails.View()), c.message);
    }
    delete e;
  }
}

TEST_F(OnlineCheck, SuccessIsTrustedFor1800Seconds) {
  KestrelOnlineCheck checker;
  EXPECT_TRUE(checker.IsOnline(false));
  EXPECT_EQ(Probes(), 1);
  // The limit itself still counts as fresh: at exactly 1,800,000 ms the cached question sends
  // nothing, and one second later it costs a second probe. Asking with false probes however recent
  // the last success is, hence the third.
  clock_.Advance(1800 * 1000);
  EXPECT_TRUE(checker.IsOnline(true));
  EXPECT_EQ(Probes(), 1);
  clock_.Advance(1000);
  EXPECT_TRUE(checker.IsOnline(true));
  EXPECT_EQ(Probes(), 2);
  EXPECT_TRUE(checker.IsOnline(false));
  EXPECT_EQ(Probes(), 3);
}

TEST_F(OnlineCheck, TransportFailureGoesOfflineAndTheThreadProbesEveryFiveSecondsUntilOK) {
  KestrelOnlineCheck& global = KestrelOnlineCheck::Global();
  // This is probe 1, which puts the process-wide checker online. Only then is the answer changed
  // to 503, so that the thread started below keeps failing until the test lets it succeed.
  ASSERT_TRUE(global.IsOnline(false));
  server_->SetCheckAnswer("down", 503);

  KestrelHTTP http;
  // With this set, a transport failure of this client also takes the process-wide checker offline
  // and starts its thread.
  http.SetMarksOffline(true);
  KestrelHTTPResult result;
  EXPECT_EQ(ThrownCode([&] { http.Get(result, false, ClosedHost().c_str(), "/", nullptr, 20); }), xConnectFailed);
  // The thread probes at once, then sleeps 5 s on the clock.
  ASSERT_TRUE(AwaitProbes(2));
  // The thread must be asleep before the clock moves, so that the next Advance counts towards its
  // 5 s sleep.
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_FALSE(global.IsOnline(true));  // offline: answered without a request
  // The caller owns the returned exception. It holds the thread's own 503 result, not the
  // connection failure that took the process offline.
  std::unique_ptr<KDException> last(global.GetLastException());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->code, xInvalidOnlineCheckResult);

  // After 4 s the thread must still be asleep with no new probe; the further 1 s completes the 5 s
  // and brings probe 3.
  clock_.Advance(4000);
  ASSERT_TRUE(clock_.AwaitSettled());
  EXPECT_EQ(clock_.Waiters(), 1);
  EXPECT_EQ(Probes(), 2);
  clock_.Advance(1000);
  ASSERT_TRUE(AwaitProbes(3));
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_FALSE(global.IsOnline(true));

  server_->SetCheckAnswer("OK");
  clock_.Advance(5000);
  ASSERT_TRUE(AwaitProbes(4));
  global.Join();  // the thread ends once the host answers
  EXPECT_EQ(Probes(), 4);
  // The thread does not record the time: the next cached question probes once more.
  EXPECT_TRUE(global.IsOnline(true));
  EXPECT_EQ(Probes(), 5);
  EXPECT_TRUE(global.IsOnline(true));
  EXPECT_EQ(Probes(), 5);
}

TEST_F(OnlineCheck, TestConnectionThroughAWrongProxyFailsAndLeavesTheProcessOffline) {
  KestrelOnlineCheck& global = KestrelOnlineCheck::Global();
  ASSERT_TRUE(global.IsOnline(false));
  server_->SetCheckAnswer("down", 503);
  KDException* e = nullptr;
  EXPECT_FALSE(KestrelOnlineCheck::TestConnection(("http://" + ClosedHost()).c_str(), &e));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, xConnectFailed);
  delete e;
  EXPECT_FALSE(global.IsOnline(true));
  // Its own thread brings the process back once a probe succeeds.
  ASSERT_TRUE(AwaitProbes(2));
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  server_->SetCheckAnswer("OK");
  clock_.Advance(5000);
  // Joining first means the thread has finished its work before the flag is read.
  global.Join();
  EXPECT_TRUE(global.IsOnlineFlag());
}

// A test that a window runs on a worker: answered like any other while nothing stops
// it; asked to stop while a server holds its request (takes the connection, never
// answers), it ends at once, failed with "xOperationAborted".
TEST_F(OnlineCheck, AStoppableTestConnectionAnswersOrEndsWhenStopped) {
  const auto never = [] { return false; };
  EXPECT_TRUE(KestrelOnlineCheck::TestConnection(nullptr, nullptr, never));
  server_->SetCheckAnswer("down", 503);
  EXPECT_FALSE(KestrelOnlineCheck::TestConnection(nullptr, nullptr, never));

  HeldPort held;
  UseOnlineCheckHost(held.URL());
  std::atomic<bool> stop{false};
  KDException* e = nullptr;
  bool answer = true;
  GuardedThread probe([&] { answer = KestrelOnlineCheck::TestConnection(nullptr, &e, [&] { return stop.load(); }); });
  // Stop is raised only once the connection exists, so the test covers ending a request in
  // progress rather than one that never began.
  EXPECT_TRUE(held.AwaitConnection()) << "the request reached the server";
  stop = true;
  probe.join();
  // The port lets go only after the join, so it is the stop request that ended the call. The join
  // also makes answer and e, both written by the worker, readable here.
  held.Release();
  EXPECT_FALSE(answer);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, xOperationAborted);
  delete e;
}

TEST_F(OnlineCheck, TransportFailureStaysTheErrorWhenTheCheckThreadCannotStart) {
  RecordingSyslog syslog;
  // Starting a thread now fails with EAGAIN. The caller must still see its own xConnectFailed, not
  // the thread error, and the process still goes offline although no thread runs to bring it back.
  SetThreadCreationFailure(EAGAIN);
  KestrelHTTP http;
  http.SetMarksOffline(true);
  KestrelHTTPResult result;
  EXPECT_EQ(ThrownCode([&] { http.Get(result, false, ClosedHost().c_str(), "/", nullptr, 20); }), xConnectFailed);
  SetThreadCreationFailure(0);
  EXPECT_FALSE(KestrelOnlineCheck::Global().IsRunning());
  EXPECT_FALSE(KestrelOnlineCheck::Global().IsOnlineFlag());
  EXPECT_EQ(syslog.Messages().size(), 1u);  // reported once
}

TEST_F(OnlineCheck, UnreachableCheckHostIsAnsweredWithTheTransportFailure) {
  UseOnlineCheckHost("http://" + ClosedHost());
  KestrelOnlineCheck checker;
  KDException* e = nullptr;
  // The transport failure is not thrown: the answer is false and the exception comes back through
  // the pointer, for the caller to delete.
  EXPECT_FALSE(checker.IsOnline(false, &e));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, xConnectFailed);
  delete e;
}

}  // namespace
