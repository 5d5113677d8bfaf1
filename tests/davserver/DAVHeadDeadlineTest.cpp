// kd-test-labels: threads
// The deadline for a request's head and the idle limit, on a clock that runs ten times
// faster than real time (the connection loop measures both on the current KClock).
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
#include "tests/support/ScaledClock.h"

namespace {

class DAVHeadDeadlineTest : public ::testing::Test {
 protected:
  int64_t ClockMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count();
  }
  // Sleeps for that much clock time.
  void SleepClockMs(int ms) { usleep(useconds_t(ms * 1000 / kFactor)); }

  static constexpr int kFactor = 10;
  ScaledClock clock_{kFactor};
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
  const int64_t start = ClockMs();
  for (int i = 0; i < 50; i++) clients.push_back(ConnectTo(server_.Port()));
  ASSERT_TRUE(Eventually([&] { return server_.Server().WaitingConnections() == 50; }));
  const int64_t allTaken = ClockMs() - start;
  std::vector<int64_t> closedAt(clients.size(), -1);
  std::vector<std::string> received(clients.size());
  size_t open = clients.size();
  for (size_t byte = 0; open > 0 && ClockMs() - start < allTaken + 20000; byte++) {
    for (size_t i = 0; i < clients.size(); i++) {
      if (closedAt[i] >= 0) continue;
      if (PeerClosed(clients[i], received[i])) {
        closedAt[i] = ClockMs() - start;
        open--;
        continue;
      }
      ASSERT_LT(byte, head.size()) << "the head was sent whole";
      send(clients[i], head.data() + byte, 1, MSG_NOSIGNAL);
    }
    SleepClockMs(1000);  // one byte per second
  }
  for (size_t i = 0; i < clients.size(); i++) {
    EXPECT_GE(closedAt[i], 10000) << i;  // not before the deadline
    EXPECT_LE(closedAt[i], allTaken + 12500) << i;  // and long before the idle limit of 20 s
    EXPECT_EQ(received[i], "") << i;     // without an answer
    close(clients[i]);
  }
  EXPECT_EQ(server_.Server().RequestsHandled(), 0);

  const int64_t asked = ClockMs();
  const int fresh = ConnectTo(server_.Port());
  SendAll(fresh, "GET /fresh HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(WithoutDate(ReadResponse(fresh)), TextAnswer(200, "OK", "path=/fresh\nquery=-\n"));
  // Far within one head deadline: nothing is left that it waits behind (the clock runs
  // ten times faster, so a loaded machine's scheduling shows here magnified).
  EXPECT_LT(ClockMs() - asked, 10000);
  close(fresh);
}

TEST_F(DAVHeadDeadlineTest, AHeadSentWholeAfterNineSecondsOfSilenceIsServed) {
  const int fd = ConnectTo(server_.Port());
  SleepClockMs(9000);
  SendAll(fd, "GET /late HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(WithoutDate(ReadResponse(fd)), TextAnswer(200, "OK", "path=/late\nquery=-\n"));
  // Each request of a kept connection has its own deadline.
  SleepClockMs(9000);
  SendAll(fd, "GET /later HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(WithoutDate(ReadResponse(fd)), TextAnswer(200, "OK", "path=/later\nquery=-\n"));
  close(fd);
}

TEST_F(DAVHeadDeadlineTest, ABufferedBodyIsBoundByTheIdleLimitOnly) {
  const int fd = ConnectTo(server_.Port());
  const int64_t start = ClockMs();
  SendAll(fd, "POST /form HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\nhalf.");
  std::string received;
  int64_t closedAt = -1;
  while (closedAt < 0 && ClockMs() - start < 40000) {
    if (PeerClosed(fd, received)) closedAt = ClockMs() - start;
    SleepClockMs(500);
  }
  EXPECT_GE(closedAt, 20000);  // past the head's deadline: the idle limit ends it
  EXPECT_LE(closedAt, 32000);  // silence is noticed in steps of one real second
  EXPECT_EQ(received, "");
  close(fd);
}

}  // namespace
