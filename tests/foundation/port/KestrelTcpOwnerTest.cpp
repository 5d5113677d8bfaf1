// The owner of a loopback peer's socket: lines recorded from /proc/net/tcp and
// /proc/net/tcp6, and live connections asked of the kernel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/port/KestrelFsIdentity.h"
#include "foundation/port/KestrelTcpOwner.h"

namespace {

sockaddr_in Address(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

const char* const kHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode";
// A listener on 127.0.0.1:45629 (0xB23D), a client of uid 65534 on port 53042 (0xCF32)
// and the server's side of that connection (uid 0).
const char* const kListen =
    "   4: 0100007F:B23D 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 6946132 1 "
    "00000000904bf044 100 0 0 10 0";
const char* const kClient =
    " 294: 0100007F:CF32 0100007F:B23D 01 00000000:00000000 00:00000000 00000000 65534        0 6946141 2 "
    "00000000bdd7255d 20 0 0 10 -1";
const char* const kServerSide =
    " 444: 0100007F:B23D 0100007F:CF32 01 00000000:00000000 00:00000000 00000000     0        0 6946134 1 "
    "00000000749b216d 20 0 0 10 -1";
// A closed client's socket in TIME_WAIT: no inode, uid 0.
const char* const kTimeWait =
    " 260: 0100007F:CF32 0100007F:B23D 06 00000000:00000000 03:0000175B 00000000     0        0 0 3 000000006bdc4cc0";
// An IPv6 socket connected to the IPv4 listener through the IPv4-mapped address.
const char* const kMappedClient =
    "   0: 0000000000000000FFFF00000100007F:CF32 0000000000000000FFFF00000100007F:B23D 01 00000000:00000000 "
    "00:00000000 00000000  1000        0 6944299 2 00000000ead0db4f 20 0 0 10 -1";

TEST(KestrelTcpOwnerTest, ParsesRecordedLines) {
  struct Case {
    const char* line;
    bool v6;
    bool ok;
    int localPort, remotePort, state;
    int64_t uid;
    uint64_t inode;
  };
  const Case cases[] = {
      {kHeading, false, false, 0, 0, 0, -1, 0},
      {kListen, false, true, 0xB23D, 0, 0x0A, 0, 6946132},
      {kClient, false, true, 0xCF32, 0xB23D, 0x01, 65534, 6946141},
      {kTimeWait, false, true, 0xCF32, 0xB23D, 0x06, 0, 0},
      {kMappedClient, true, true, 0xCF32, 0xB23D, 0x01, 1000, 6944299},
      {kMappedClient, false, false, 0, 0, 0, -1, 0},  // an IPv6 line read as IPv4
      {kClient, true, false, 0, 0, 0, -1, 0},         // and the other way round
      {"", false, false, 0, 0, 0, -1, 0},
      {" 294: 0100007F:CF32 0100007F:B23D 01 00000000:00000000 00:00000000 00000000", false, false, 0, 0, 0, -1, 0},
      {" 294: 0100007G:CF32 0100007F:B23D 01 0:0 0:0 0 1 0 5", false, false, 0, 0, 0, -1, 0},
      {" 294: 0100007F:CF32 0100007F:B23D 01 0:0 0:0 0 -1 0 5", false, false, 0, 0, 0, -1, 0},
      {" 294: 0100007F:CF32 0100007F:B23D 01 0:0 0:0 0 99999999999 0 5", false, false, 0, 0, 0, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TcpTableEntry e;
    ASSERT_EQ(ParseTcpTableLine(c.line, c.v6, e), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(e.localPort, c.localPort);
    EXPECT_EQ(e.remotePort, c.remotePort);
    EXPECT_EQ(e.state, c.state);
    EXPECT_EQ(e.uid, c.uid);
    EXPECT_EQ(e.inode, c.inode);
    EXPECT_EQ(e.local[3], Address("127.0.0.1", 0).sin_addr.s_addr);
  }
}

TEST(KestrelTcpOwnerTest, FindsThePeersSocketOnly) {
  const sockaddr_in peer = Address("127.0.0.1", 0xCF32);
  const sockaddr_in self = Address("127.0.0.1", 0xB23D);
  const auto table = [](std::initializer_list<const char*> lines) {
    std::string text = std::string(kHeading) + "\n";
    for (const char* l : lines) text += std::string(l) + "\n";
    return text;
  };
  struct Case {
    const char* what;
    std::string table;
    bool v6;
    sockaddr_in peer, self;
    int64_t uid;
  };
  const Case cases[] = {
      {"the client's socket, not the server's side", table({kListen, kServerSide, kClient}), false, peer, self, 65534},
      {"only the server's side", table({kListen, kServerSide}), false, peer, self, -1},
      {"a socket in TIME_WAIT is nobody's", table({kTimeWait}), false, peer, self, -1},
      {"TIME_WAIT beside the live socket", table({kTimeWait, kClient}), false, peer, self, 65534},
      {"another peer port", table({kClient}), false, Address("127.0.0.1", 0xCF33), self, -1},
      {"another peer address", table({kClient}), false, Address("127.0.0.2", 0xCF32), self, -1},
      {"another server port", table({kClient}), false, peer, Address("127.0.0.1", 0xB23E), -1},
      {"the IPv4-mapped client in tcp6", table({kMappedClient}), true, peer, self, 1000},
      {"an IPv6 line in an IPv4 table is skipped", table({kClient, kMappedClient}), false, peer, self, 65534},
      {"an empty table", "", false, peer, self, -1},
      {"no line end at the end", kClient, false, peer, self, 65534},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FindTcpPeerUid(c.table, c.v6, c.peer, c.self), c.uid);
  }
  // Two entries for the peer with different owners in one table.
  std::string twice =
      table({kClient}) + std::string(kClient).replace(std::string(kClient).find("65534"), 5, " 1000") + "\n";
  EXPECT_EQ(FindTcpPeerUid(twice, false, peer, self), -1);
}

// A listener on 127.0.0.1 with a free port, and connections to it.
class Loopback {
 public:
  Loopback() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    self_ = Address("127.0.0.1", 0);
    socklen_t length = sizeof self_;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&self_), sizeof self_), 0);
    EXPECT_EQ(listen(listener_, 8), 0);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&self_), &length);
  }
  ~Loopback() {
    for (int fd : fds_) close(fd);
    close(listener_);
  }
  // Connects a client socket of that family (AF_INET6: to the IPv4-mapped address) and
  // accepts it: the client's descriptor; peer is the client's end as the server sees it.
  int Connect(int family, sockaddr_in& peer) {
    const int client = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (family == AF_INET) {
      EXPECT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&self_), sizeof self_), 0);
    } else {
      sockaddr_in6 mapped{};
      mapped.sin6_family = AF_INET6;
      mapped.sin6_port = self_.sin_port;
      inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
      EXPECT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&mapped), sizeof mapped), 0);
    }
    sockaddr_in6 any{};
    socklen_t length = sizeof any;
    const int accepted = accept4(listener_, reinterpret_cast<sockaddr*>(&any), &length, SOCK_CLOEXEC);
    EXPECT_GE(accepted, 0);
    peer = *reinterpret_cast<sockaddr_in*>(&any);
    fds_.push_back(accepted);
    fds_.push_back(client);
    return client;
  }
  const sockaddr_in& Self() const { return self_; }
  void Close(int fd) {
    fds_.erase(std::find(fds_.begin(), fds_.end(), fd));
    close(fd);
  }

 private:
  int listener_ = -1;
  sockaddr_in self_{};
  std::vector<int> fds_;
};

TEST(KestrelTcpOwnerTest, FindsALiveLoopbackConnectionsOwner) {
  Loopback loopback;
  sockaddr_in peer{};
  loopback.Connect(AF_INET, peer);
  EXPECT_EQ(LookupTcpPeerUid(peer, loopback.Self()), int64_t(geteuid()));
  // Another port of the same address is nobody's.
  sockaddr_in other = peer;
  other.sin_port = htons(uint16_t(ntohs(peer.sin_port) ^ 1));
  EXPECT_EQ(LookupTcpPeerUid(other, loopback.Self()), -1);
}

// An IPv6 client socket that talks to the IPv4 listener through the mapped address.
TEST(KestrelTcpOwnerTest, FindsAnIPv6ClientSocketsOwner) {
  Loopback loopback;
  sockaddr_in peer{};
  loopback.Connect(AF_INET6, peer);
  ASSERT_EQ(peer.sin_family, AF_INET);
  EXPECT_EQ(LookupTcpPeerUid(peer, loopback.Self()), int64_t(geteuid()));
}

TEST(KestrelTcpOwnerTest, FindsAnotherUsersSocketAndNobodyForAClosedOne) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a socket as another user";
  Loopback loopback;
  sockaddr_in peer{};
  int client;
  {
    ScopedFsIdentity other(65534, 65534);
    client = loopback.Connect(AF_INET, peer);
  }
  EXPECT_EQ(LookupTcpPeerUid(peer, loopback.Self()), 65534);
  // Closed first by the client: its socket is held by no process any more.
  loopback.Close(client);
  EXPECT_EQ(LookupTcpPeerUid(peer, loopback.Self()), -1);
}

}  // namespace
