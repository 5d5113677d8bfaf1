// kd-test-labels: threads
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "foundation/base/KDException.h"
#include "net/http/KestrelSocketIO.h"
#include "tests/net/support/NetTestSupport.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/HttpStandin.h"

namespace {

// A connected pair of non-blocking sockets.
class SocketPair {
 public:
  // Both ends start non-blocking, so a full or empty buffer makes the system call return at once
  // instead of waiting inside it.
  SocketPair() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    SetBlocking(false);
  }
  ~SocketPair() {
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  void SetBlocking(bool on) {
    // F_SETFL replaces the status flags as a whole, so 0 clears O_NONBLOCK.
    for (int fd : fds_) fcntl(fd, F_SETFL, on ? 0 : O_NONBLOCK);
  }
  int operator[](int i) const { return fds_[i]; }
  void Close(int i) {
    close(fds_[i]);
    // The -1 tells the destructor to skip this end. Closing the old number again could close an
    // unrelated descriptor that has since been given it.
    fds_[i] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

std::string Pattern(size_t size) {
  std::string s(size, 0);
  // The period of 23 does not divide a power of two, so a lost or swapped block shows up in the
  // comparison. Offset 65536, for example, holds 'j' (65536 % 23 is 9), not 'a'.
  for (size_t i = 0; i < size; i++) s[i] = char('a' + i % 23);
  return s;
}

// Reads until n bytes came or the peer closed.
std::string ReadAll(const SocketInfo& si, size_t n) {
  std::string out;
  char buffer[65536];
  while (out.size() < n) {
    // The last argument makes a timeout throw instead of returning -1, so the loop only has to
    // handle a byte count or the 0 of a closed peer.
    const int got = recvwithtimeout(si, buffer, sizeof buffer, 10, true);
    if (got == 0) break;
    out.append(buffer, size_t(got));
  }
  return out;
}

TEST(SocketIO, PlainSocketMovesEveryByteAcrossAFullBuffer) {
  SocketPair pair;
  const std::string data = Pattern(4 << 20);  // far more than the socket buffer holds
  std::string received;
  // The reader needs its own thread: the send cannot finish until the other end drains the buffer.
  GuardedThread reader([&] { received = ReadAll(SocketInfo{pair[1], nullptr}, data.size()); });
  sendwithtimeout(SocketInfo{pair[0], nullptr}, data.data(), int(data.size()), 10);
  reader.join();
  EXPECT_EQ(received, data);
}

TEST(SocketIO, TimeOutsAndClosedPeers) {
  SocketPair pair;
  const SocketInfo a{pair[0], nullptr};
  char buffer[16];
  // The same timeout is reported in two ways: -1 when the last argument is false, an
  // xSocketTimeout exception when it is true.
  EXPECT_EQ(recvwithtimeout(a, buffer, sizeof buffer, 0, false), -1);
  KDException e;
  EXPECT_EQ(ThrownCode([&] { recvwithtimeout(a, buffer, sizeof buffer, 0, true); }, &e), xSocketTimeout);
  EXPECT_EQ(std::string(e.errorDetails.View()), "Connection timeout while waiting for data (0)");

  // Nobody reads: the buffer fills and the send times out.
  const std::string data = Pattern(4 << 20);
  EXPECT_EQ(ThrownCode([&] { sendwithtimeout(a, data.data(), int(data.size()), 0); }, &e), xSocketTimeout);
  EXPECT_EQ(std::string(e.errorDetails.View()), "Connection timeout while sending data");

  pair.Close(1);
  EXPECT_EQ(ThrownCode([&] { sendwithtimeout(a, "x", 1, 1); }, &e), xSendDisconnected);
  EXPECT_EQ(std::string(e.errorDetails.View()), "Disconnected while sending (32)");  // EPIPE, and no SIGPIPE
  sendwithtimeout(a, "", 0, 1);                                                      // nothing to send
}

TEST(SocketIO, PeerThatClosedReadsAsZero) {
  SocketPair pair;
  // Bytes sent before the close stay readable, so the first read gets all 3 and only the second
  // reports the end with 0.
  sendwithtimeout(SocketInfo{pair[1], nullptr}, "bye", 3, 1);
  pair.Close(1);
  char buffer[16];
  EXPECT_EQ(recvwithtimeout(SocketInfo{pair[0], nullptr}, buffer, sizeof buffer, 1, true), 3);
  EXPECT_EQ(recvwithtimeout(SocketInfo{pair[0], nullptr}, buffer, sizeof buffer, 1, true), 0);
}

TEST(SocketIO, BufferSizesAboveTheFloorAreAppliedAndHalvedAfterRefusals) {
  SocketPair pair;
  int defaultSend = 0;
  socklen_t length = sizeof defaultSend;
  ASSERT_EQ(getsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &defaultSend, &length), 0);
  // Both sizes are too small to be applied: the variables come back unchanged and the socket keeps
  // its default send buffer.
  int receive = 16383;
  int send = 16000;
  SetSocketBufferSizes(pair[0], receive, send);
  EXPECT_EQ(receive, 16383);
  EXPECT_EQ(send, 16000);
  int now = 0;
  ASSERT_EQ(getsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &now, &length), 0);
  EXPECT_EQ(now, defaultSend);  // left alone

  receive = 65536;
  send = 100000;
  SetSocketBufferSizes(pair[0], receive, send);
  EXPECT_EQ(receive, 65536);
  EXPECT_EQ(send, 100000);
  ASSERT_EQ(getsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &now, &length), 0);
  EXPECT_EQ(now, 200000);  // Linux reports twice the size asked for

  // Every attempt refused: halved while above 32767, then the last size tried is kept.
  receive = 100000;
  send = 40000;
  // Descriptor -1 makes every attempt fail. Receive goes from 100000 to 50000 to 25000, and send
  // from 40000 to 20000, each stopping at the first value not above 32767.
  SetSocketBufferSizes(-1, receive, send);
  EXPECT_EQ(receive, 25000);
  EXPECT_EQ(send, 20000);
}

TEST(SocketIO, TLSConnectionMovesEveryByte) {
  TestCA ca;
  SocketPair pair;
  // SSL_accept and SSL_connect are called once each and must return 1. On non-blocking sockets
  // they could return early, asking to be called again.
  pair.SetBlocking(true);  // for the handshake
  SSL_CTX* serverContext = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate_file(serverContext, ca.CertFile().c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(serverContext, ca.KeyFile().c_str(), SSL_FILETYPE_PEM), 1);
  SSL_CTX* clientContext = SSL_CTX_new(TLS_client_method());
  SSL* server = SSL_new(serverContext);
  SSL* client = SSL_new(clientContext);
  SSL_set_fd(server, pair[0]);
  SSL_set_fd(client, pair[1]);
  // The two sides of the handshake wait for each other's messages, so on blocking sockets they
  // cannot run one after the other on one thread.
  GuardedThread accept([&] { EXPECT_EQ(SSL_accept(server), 1); });
  ASSERT_EQ(SSL_connect(client), 1);
  accept.join();
  pair.SetBlocking(false);

  const std::string data = Pattern(1 << 20);
  std::string received;
  // During the transfer each SSL object is used by one thread only: the client by the reader, the
  // server by the sender.
  GuardedThread reader([&] { received = ReadAll(SocketInfo{pair[1], client}, data.size()); });
  sendwithtimeout(SocketInfo{pair[0], server}, data.data(), int(data.size()), 10);
  reader.join();
  EXPECT_EQ(received, data);

  // This sends the TLS close notice while the socket stays open. The client must read it as 0,
  // just like a closed plain socket.
  SSL_shutdown(server);
  char buffer[16];
  EXPECT_EQ(recvwithtimeout(SocketInfo{pair[1], client}, buffer, sizeof buffer, 1, true), 0);
  // SSL_set_fd does not hand over the descriptors, so freeing the connections leaves them open for
  // the pair to close.
  SSL_free(server);
  SSL_free(client);
  SSL_CTX_free(serverContext);
  SSL_CTX_free(clientContext);
}

}  // namespace
