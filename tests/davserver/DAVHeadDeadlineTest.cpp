// kd-test-labels: threads
// The deadline for a request's head and the idle limit, on a clock that moves only when
// the test moves it (the connection loop and the workers measure both on the current
// KClock and look at them every 100 ms, or every second, of real time).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/base/KestrelSetting.h"
#include "tests/davserver/EchoServer.h"
#include "tests/support/Eventually.h"
#include "tests/support/ManualClock.h"

namespace {

class DAVHeadDeadlineTest : public ::testing::Test {
 protected:
  // A request served now: the connection loop has taken at least one turn since the
  // clock last moved (its look at the deadlines follows in that turn).
  void ServedNow(const std::string& path) {
    const int fd = ConnectTo(server_.Port());
    SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(WithoutDate(ReadResponse(fd)), TextAnswer(200, "OK", "path=" + path + "\nquery=-\n"));
    close(fd);
  }

  ManualClock clock_;
  RunningEchoServer server_;
};

// True when the peer has closed (reads what is there without waiting).
bool PeerClosed(int fd, std::string& received) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char buffer[1024];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
    received.append(buffer, size_t(n));
  }
}

TEST_F(DAVHeadDeadlineTest, FiftySlowHeadsAreClosedAfterTenSecondsAndANewClientIsServedAtOnce) {
  const std::string head = "GET /slow HTTP/1.1\r\nHost: h\r\nX-Padding: " + std::string(40, 'p') + "\r\n\r\n";
  std::vector<int> clients;
  for (int i = 0; i < 50; i++) clients.push_back(ConnectTo(server_.Port()));
  ASSERT_TRUE(Eventually([&] { return server_.Server().WaitingConnections() == 50; }));
  std::vector<std::string> received(clients.size());
  // One byte a second for nine seconds: all still open.
  for (size_t byte = 0; byte < 9; byte++) {
    for (int fd : clients) send(fd, head.data() + byte, 1, MSG_NOSIGNAL);
    clock_.Advance(1000);
  }
  ServedNow("/early");
  for (size_t i = 0; i < clients.size(); i++) EXPECT_FALSE(PeerClosed(clients[i], received[i])) << i;

  // Past ten seconds, and the short grace for bytes that came before the deadline, every
  // one is closed without an answer, long before the idle limit.
  clock_.Advance(1000);
  ServedNow("/deadline");
  clock_.Advance(2000);
  ServedNow("/grace");
  for (size_t i = 0; i < clients.size(); i++) {
    EXPECT_TRUE(Eventually([&] { return PeerClosed(clients[i], received[i]); })) << i;
    EXPECT_EQ(received[i], "") << i;
    close(clients[i]);
  }
  EXPECT_EQ(server_.Server().RequestsHandled(), 3);

  // Nothing is left that a new client waits behind.
  ServedNow("/fresh");
}

TEST_F(DAVHeadDeadlineTest, AHeadSentWholeAfterNineSecondsOfSilenceIsServed) {
  const int fd = ConnectTo(server_.Port());
  ASSERT_TRUE(Eventually([&] { return server_.Server().WaitingConnections() == 1; }));
  clock_.Advance(9000);
  ServedNow("/between");
  SendAll(fd, "GET /late HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(WithoutDate(ReadResponse(fd)), TextAnswer(200, "OK", "path=/late\nquery=-\n"));
  // Each request of a kept connection has its own deadline.
  clock_.Advance(9000);
  ServedNow("/between");
  SendAll(fd, "GET /later HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(WithoutDate(ReadResponse(fd)), TextAnswer(200, "OK", "path=/later\nquery=-\n"));
  close(fd);
}

// A body read whole before its handler is read by the event loop after its head, with
// the handlers' time for it beyond the head's deadline, and the idle limit.
TEST_F(DAVHeadDeadlineTest, ABufferedBodyIsReadWithoutAWorkerWithinTheIdleLimit) {
  const int fd = ConnectTo(server_.Port());
  ASSERT_TRUE(Eventually([&] { return server_.Server().WaitingConnections() == 1; }));
  const std::string sent =
      "POST /form HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\nhalf.";
  SendAll(fd, sent);
  // The loop has read it all before the clock moves and waits for the rest; no worker
  // took the connection (the loop counts the bytes before it files the connection again).
  ASSERT_TRUE(Eventually([&] {
    return server_.Server().BytesReceived() >= int64_t(sent.size()) && server_.Server().WaitingConnections() == 1;
  }));
  EXPECT_EQ(server_.Server().RequestsHandled(), 0);
  std::string received;
  // Past the head's deadline, within the idle limit: still open.
  clock_.Advance(15000);
  ServedNow("/between");
  EXPECT_FALSE(PeerClosed(fd, received));
  // Past the idle limit however late the body's wait began: closed (silence is noticed in
  // steps of one real second).
  clock_.Advance(25000);
  EXPECT_TRUE(Eventually([&] { return PeerClosed(fd, received); }));
  EXPECT_EQ(received, "");
  close(fd);
}

// A body read on a worker holds it, so it must keep coming: after 20 seconds, 500 bytes a
// second on average. A body that keeps that pace is read whole, however long it takes.
TEST_F(DAVHeadDeadlineTest, ABodyReadOnAWorkerMustKeepAMinimumPace) {
  const int slow = ConnectTo(server_.Port());
  SendAll(slow, "PUT /slow HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nten bytes.");
  ASSERT_TRUE(Eventually([&] { return server_.Server().RequestsInProgress() == 1; }));
  std::string answer;
  // The clock moves a second at a time until the worker gives up (it may have begun to
  // wait for the rest of the body after the first moves).
  ASSERT_TRUE(Eventually([&] {
    clock_.Advance(1000);
    return ReadableWithin(slow, 100);
  }));
  answer = ReadResponse(slow);
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
  EXPECT_NE(answer.find("55 The request body came too slowly (10 bytes in "), std::string::npos) << answer;
  close(slow);

  const int steady = ConnectTo(server_.Port());
  const std::string body(30000, 'b');
  SendAll(steady, "PUT /steady HTTP/1.1\r\nHost: h\r\nContent-Length: 30000\r\n\r\n" + body.substr(0, 15000));
  // The slow request has ended and a worker serves this one (before, the loop would close
  // it at the head's deadline when the clock moves).
  ASSERT_TRUE(Eventually(
      [&] { return server_.Server().RequestsHandled() == 2 && server_.Server().RequestsInProgress() == 1; }));
  clock_.Advance(25000);  // past the grace, within the 30 seconds its 15,000 bytes bought
  ServedNow("/between");
  SendAll(steady, body.substr(15000));
  answer = ReadResponse(steady);
  EXPECT_EQ(answer.rfind("HTTP/1.1 201 ", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find(body), std::string::npos);
  close(steady);
}

}  // namespace
