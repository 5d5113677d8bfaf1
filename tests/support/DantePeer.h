// dante-server (danted, the Debian package) as a SOCKS proxy on a free port of 127.0.0.1,
// started by a test and stopped with it (also when the test fails; see PeerProcess). Its
// outgoing connections leave from 127.0.0.2, so a peer can tell them from direct ones
// by their source address. It logs to its standard error, from which the connections it
// made are read. SOCKS4 and SOCKS5 (with or without host names); no authentication.
// Used from one test thread.
#pragma once

#include <string>
#include <vector>

#include "tests/support/PeerProcess.h"
#include "tests/support/TempDir.h"

class DantePeer {
 public:
  // The source address of the connections the proxy makes.
  static constexpr char kOutgoingAddress[] = "127.0.0.2";

  // Throws std::runtime_error with danted's output when it does not come up.
  DantePeer();
  ~DantePeer() { process_.Stop(); }

  int Port() const { return port_; }
  // "127.0.0.1:<port>", the server field of a proxy setting.
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The destinations of the connections the proxy made, in order ("127.0.0.1:4711").
  std::vector<std::string> Connections();

 private:
  TempDir dir_{"dante"};
  PeerProcess process_;
  int port_ = 0;
};
