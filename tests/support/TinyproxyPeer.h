// tinyproxy (the Debian package) as a forward HTTP proxy on a free port of 127.0.0.1,
// started by a test and stopped with it (also when the test fails; see PeerProcess). It
// runs in the foreground and logs to its standard error, from which the requests it
// forwarded are read. Used from one test thread.
#pragma once

#include <string>
#include <vector>

#include "tests/support/PeerProcess.h"
#include "tests/support/TempDir.h"

class TinyproxyPeer {
 public:
  // Throws std::runtime_error with tinyproxy's output when it does not come up.
  // outgoingAddress: the source address of the connections it makes ("" for any), so a
  // peer can tell them from direct ones.
  explicit TinyproxyPeer(const std::string& outgoingAddress = "");
  ~TinyproxyPeer() { process_.Stop(); }

  int Port() const { return port_; }
  // "127.0.0.1:<port>", the server field of a proxy setting.
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The request lines tinyproxy logged, in order ("GET http://127.0.0.1:4711/check.txt
  // HTTP/1.1").
  std::vector<std::string> Requests();

 private:
  TempDir dir_{"tinyproxy"};
  PeerProcess process_;
  int port_ = 0;
};
