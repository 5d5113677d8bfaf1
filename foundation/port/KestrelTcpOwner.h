// Port layer: which user owns the other end of a TCP connection on this computer, asked
// of the kernel (sock_diag), or read from its socket tables (/proc/net/tcp and /proc/net/tcp6). Both ends of a
// loopback connection are sockets of this computer, so the peer's socket is the entry
// whose local address is the peer's and whose remote address is ours. Any thread may
// call these.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string_view>

// One line of a socket table: addresses as the kernel printed them (32-bit words in the
// host's order of the address's bytes, IPv4 in the last word of an IPv6 address), the
// connection state, the owner's uid and the socket's inode (0 for a socket no process
// holds, such as one in TIME_WAIT).
struct TcpTableEntry {
  uint32_t local[4] = {};
  uint16_t localPort = 0;
  uint32_t remote[4] = {};
  uint16_t remotePort = 0;
  int state = 0;
  int64_t uid = -1;
  uint64_t inode = 0;
  bool v6 = false;
};

// Reads one line of /proc/net/tcp (v6 false) or /proc/net/tcp6 (v6 true); false for the
// heading and anything that is not an entry.
bool ParseTcpTableLine(std::string_view line, bool v6, TcpTableEntry& entry);

// The uid of the socket connected from peer to self found in the table text (IPv4
// entries, and IPv4-mapped ones in a tcp6 table). Only sockets a process holds count; a
// peer seen twice with different owners is nobody's. -1 when none is found.
int64_t FindTcpPeerUid(std::string_view table, bool v6, const sockaddr_in& peer, const sockaddr_in& self);

// The same asked of the kernel of this computer with one sock_diag query by the two ends
// (and one more for a client's IPv6 socket); where sock_diag cannot be used, from
// /proc/net/tcp and /proc/net/tcp6.
int64_t LookupTcpPeerUid(const sockaddr_in& peer, const sockaddr_in& self);
