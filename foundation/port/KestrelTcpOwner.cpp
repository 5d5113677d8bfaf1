#include "foundation/port/KestrelTcpOwner.h"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/port/KestrelFileOps.h"

namespace {

constexpr int kStateTimeWait = 0x06;
constexpr int kStateListen = 0x0A;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view NextField(std::string_view& rest) {
  size_t i = 0;
  while (i < rest.size() && IsSpace(rest[i])) i++;
  size_t j = i;
  while (j < rest.size() && !IsSpace(rest[j])) j++;
  std::string_view field = rest.substr(i, j - i);
  rest.remove_prefix(j);
  return field;
}

// Hexadecimal digits to a number of at most 64 bits; false for anything else.
bool Hex(std::string_view text, uint64_t& value) {
  if (text.empty() || text.size() > 16) return false;
  value = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    value = value * 16 + uint64_t(d);
  }
  return true;
}

bool Decimal(std::string_view text, uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + uint64_t(c - '0');
  }
  return true;
}

// "0100007F:2A98" (IPv4) or 32 digits and a port (IPv6).
bool Address(std::string_view field, bool v6, uint32_t (&words)[4], uint16_t& port) {
  const size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view address = field.substr(0, colon);
  uint64_t value;
  if (!Hex(field.substr(colon + 1), value) || field.size() - colon - 1 != 4) return false;
  port = uint16_t(value);
  const size_t wordCount = v6 ? 4 : 1;
  if (address.size() != wordCount * 8) return false;
  words[0] = words[1] = words[2] = words[3] = 0;
  for (size_t i = 0; i < wordCount; i++) {
    if (!Hex(address.substr(i * 8, 8), value)) return false;
    words[v6 ? i : 3] = uint32_t(value);
  }
  if (!v6) {
    // An IPv4 address as the last word of its IPv4-mapped form.
    const uint8_t mapped[4] = {0, 0, 0xFF, 0xFF};
    std::memcpy(&words[2], mapped, sizeof words[2]);
  }
  return true;
}

// The IPv4-mapped words of an IPv4 address, as the kernel prints them.
void Mapped(const in_addr& address, uint32_t (&words)[4]) {
  const uint8_t mapped[4] = {0, 0, 0xFF, 0xFF};
  words[0] = words[1] = 0;
  std::memcpy(&words[2], mapped, sizeof words[2]);
  words[3] = address.s_addr;
}

bool SameWords(const uint32_t (&a)[4], const uint32_t (&b)[4]) {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3];
}

}  // namespace

bool ParseTcpTableLine(std::string_view line, bool v6, TcpTableEntry& entry) {
  std::string_view rest = line;
  const std::string_view slot = NextField(rest);
  if (slot.size() < 2 || slot.back() != ':') return false;
  uint64_t value;
  if (!Decimal(slot.substr(0, slot.size() - 1), value)) return false;
  TcpTableEntry e;
  e.v6 = v6;
  if (!Address(NextField(rest), v6, e.local, e.localPort)) return false;
  if (!Address(NextField(rest), v6, e.remote, e.remotePort)) return false;
  const std::string_view state = NextField(rest);
  if (state.size() != 2 || !Hex(state, value)) return false;
  e.state = int(value);
  NextField(rest);  // tx_queue:rx_queue
  NextField(rest);  // tr:tm->when
  NextField(rest);  // retrnsmt
  if (!Decimal(NextField(rest), value) || value > 0xFFFFFFFFu) return false;
  e.uid = int64_t(value);
  NextField(rest);  // timeout
  if (!Decimal(NextField(rest), value)) return false;
  e.inode = value;
  entry = e;
  return true;
}

namespace {

// Scans a table for the peer's socket: its owner in found (left alone when absent);
// false when two entries for the peer name different owners.
bool ScanTable(std::string_view table, bool v6, const sockaddr_in& peer, const sockaddr_in& self, int64_t& found) {
  uint32_t peerWords[4], selfWords[4];
  Mapped(peer.sin_addr, peerWords);
  Mapped(self.sin_addr, selfWords);
  const uint16_t peerPort = ntohs(peer.sin_port);
  const uint16_t selfPort = ntohs(self.sin_port);
  while (!table.empty()) {
    const size_t end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    TcpTableEntry e;
    if (!ParseTcpTableLine(line, v6, e)) continue;
    if (e.localPort != peerPort || e.remotePort != selfPort) continue;
    if (!SameWords(e.local, peerWords) || !SameWords(e.remote, selfWords)) continue;
    // A socket in TIME_WAIT belongs to nobody (the table shows uid 0 for it).
    if (e.inode == 0 || e.state == kStateTimeWait || e.state == kStateListen) continue;
    if (found >= 0 && found != e.uid) return false;
    found = e.uid;
  }
  return true;
}

}  // namespace

int64_t FindTcpPeerUid(std::string_view table, bool v6, const sockaddr_in& peer, const sockaddr_in& self) {
  int64_t found = -1;
  return ScanTable(table, v6, peer, self, found) ? found : -1;
}

namespace {

constexpr int kDiagUnavailable = -2;

// Asks the kernel (sock_diag) for the one TCP socket whose local end is peer and whose
// remote end is self: its owner, -1 when there is none or nobody holds it, or
// kDiagUnavailable when the query cannot be made. The addresses go as IPv4 (family
// AF_INET) or as IPv4-mapped IPv6 ones (AF_INET6).
// Each thread keeps one sock_diag socket: a connection's lookup then costs one query, not
// a socket made and closed as well.
class DiagSocket {
 public:
  ~DiagSocket() {
    if (fd_ >= 0) close(fd_);
  }
  int Get() {
    if (fd_ < 0) fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    return fd_;
  }
  // After a failure the next query starts on a new socket.
  void Drop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  uint32_t NextSequence() { return ++sequence_; }

 private:
  int fd_ = -1;
  uint32_t sequence_ = 0;
};

thread_local DiagSocket t_diag;

int64_t QuerySocketOwner(int family, const sockaddr_in& peer, const sockaddr_in& self) {
  const int s = t_diag.Get();
  if (s < 0) return kDiagUnavailable;
  const uint32_t sequence = t_diag.NextSequence();
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = uint8_t(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  inet_diag_sockid& id = message.request.id;
  id.idiag_sport = peer.sin_port;
  id.idiag_dport = self.sin_port;
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (family == AF_INET) {
    id.idiag_src[0] = peer.sin_addr.s_addr;
    id.idiag_dst[0] = self.sin_addr.s_addr;
  } else {
    id.idiag_src[2] = htonl(0xFFFF);
    id.idiag_src[3] = peer.sin_addr.s_addr;
    id.idiag_dst[2] = htonl(0xFFFF);
    id.idiag_dst[3] = self.sin_addr.s_addr;
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(s, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      ssize_t(sizeof message)) {
    t_diag.Drop();
    return kDiagUnavailable;
  }
  alignas(nlmsghdr) char reply[8192];
  ssize_t n;
  // The answer to this query (one datagram); one left of an earlier query is skipped.
  while (true) {
    do {
      n = recv(s, reply, sizeof reply, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      t_diag.Drop();
      return kDiagUnavailable;
    }
    const auto* first = reinterpret_cast<const nlmsghdr*>(reply);
    if (!NLMSG_OK(first, size_t(n)) || first->nlmsg_seq == sequence) break;
  }
  int64_t uid = -1;
  for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, size_t(n)); h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      // No such socket is an answer; anything else says the query cannot be made here.
      return error->error == -ENOENT ? -1 : kDiagUnavailable;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // A socket in TIME_WAIT (or listening) belongs to nobody.
    if (found->idiag_inode == 0 || found->idiag_state == TCP_TIME_WAIT || found->idiag_state == TCP_LISTEN) return -1;
    if (found->id.idiag_sport != peer.sin_port || found->id.idiag_dport != self.sin_port) continue;
    uid = int64_t(found->idiag_uid);
  }
  return uid;
}

// The same from the text tables under /proc, where sock_diag cannot be used.
int64_t ScanProcTables(const sockaddr_in& peer, const sockaddr_in& self);

}  // namespace

int64_t LookupTcpPeerUid(const sockaddr_in& peer, const sockaddr_in& self) {
  const int64_t uid = QuerySocketOwner(AF_INET, peer, self);
  if (uid >= 0) return uid;
  // A client's IPv6 socket talking to an IPv4 address.
  const int64_t mapped = uid == -1 ? QuerySocketOwner(AF_INET6, peer, self) : kDiagUnavailable;
  if (mapped >= 0 || (uid == -1 && mapped == -1)) return mapped;
  return ScanProcTables(peer, self);
}

namespace {

int64_t ScanProcTables(const sockaddr_in& peer, const sockaddr_in& self) {
  int64_t found = -1;
  std::string table;
  if (ReadWholeFileBytes("/proc/net/tcp", table) == 0 && !ScanTable(table, false, peer, self, found)) return -1;
  table.clear();
  if (ReadWholeFileBytes("/proc/net/tcp6", table) == 0 && !ScanTable(table, true, peer, self, found)) return -1;
  return found;
}

}  // namespace
