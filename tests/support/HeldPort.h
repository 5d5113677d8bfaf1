// A loopback TCP port the test holds: bound (so nobody else can bind it) and, once
// listening, taking connections into its backlog without ever answering them. Serves as
// a squatter of a service's port and as a server whose requests hang. Used by one test
// thread at a time.
#pragma once

#include <string>

class HeldPort {
 public:
  // Bound on 127.0.0.1 at a free port; `listening` also listens. The descriptor is not
  // inherited by programs the test starts, so Release frees the port for them.
  explicit HeldPort(bool listening = true);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  void Listen();
  // Closes the socket: the port is free again.
  void Release();
  // Whether a connection waits to be taken (a request reached the port); waits for one
  // up to a minute, a limit only for a test that would otherwise hang.
  bool AwaitConnection() const;
  int Port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string URL() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};
