// Port layer: Unix-domain stream sockets between processes of this computer, the
// listening side (bound at a path, or handed over by systemd's socket activation) and
// the connections, whose peer is known by its credentials. Every descriptor is closed
// on exec. A listener's Accept and Stop may be called from different threads; so may a
// connection's ReceiveFully, SendAll and Shutdown (one reader and one writer at a time).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>

#include "foundation/base/CStr.h"

// Who is at the other end of a connection, as the kernel recorded it when it connected.
struct PeerCredentials {
  pid_t pid = -1;
  uid_t uid = uid_t(-1);
  gid_t gid = gid_t(-1);
};

// The credentials of the process at the other end of a connected Unix-domain socket
// (SO_PEERCRED: as they were when it connected); false when the kernel does not say.
bool GetSocketPeerCredentials(int fd, PeerCredentials& peer);

// Binds a listening Unix-domain socket at path as LocalListener::Bind does and answers
// its descriptor, which the caller closes (and the path, which the caller removes).
int BindLocalSocket(const char* path, unsigned mode, gid_t group);

class LocalConnection {
 public:
  // Takes over an open descriptor.
  explicit LocalConnection(int fd) : fd_(fd) {}
  ~LocalConnection();
  LocalConnection(const LocalConnection&) = delete;
  LocalConnection& operator=(const LocalConnection&) = delete;

  // Connects to the socket at path; throws xConnectFailed "Unable to connect to %s: %s
  // (%d)".
  static std::unique_ptr<LocalConnection> Connect(const char* path);

  // Reads until n bytes have come or the peer has finished sending: the count read (less
  // than n only at the end of the stream), -1 on an error.
  long ReceiveFully(void* buffer, size_t n);
  // Writes all n bytes; 0, or the system's error number (EPIPE when the peer has gone).
  int SendAll(const void* bytes, size_t n);
  // Ends sending; the peer reads the end of the stream after what was sent.
  void ShutdownSending();
  // Ends both directions: a read or write waiting in another thread returns.
  void Shutdown();
  // False when the kernel does not say.
  bool GetPeer(PeerCredentials& peer) const;

 private:
  int fd_;
};

class LocalListener {
 public:
  ~LocalListener();
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;

  // Listens at path. A socket left there by an earlier process is replaced; anything
  // else at the path throws xBindSocketFailed "%s exists and is not a socket". The socket
  // gets the mode and the group (owner unchanged; gid_t(-1) keeps the group). Failures
  // throw xCreateSocketFailed, xBindSocketFailed or xListenSocketFailed with the
  // system's text and number.
  static std::unique_ptr<LocalListener> Bind(const char* path, unsigned mode, gid_t group);
  // The first socket systemd handed over (LISTEN_PID names this process, LISTEN_FDS is
  // 1 or more: descriptor 3); null without one. The variables are removed, so programs
  // this process starts do not take them for their own.
  static std::unique_ptr<LocalListener> Activated();

  // Waits for the next connection; null once Stop was called (or on a listener error).
  std::unique_ptr<LocalConnection> Accept();
  // Makes Accept answer null from now on, also one waiting in another thread.
  void Stop();

 private:
  LocalListener(int fd, CStr path);
  int fd_;
  int wake_[2] = {-1, -1};  // a pipe: Stop writes, Accept polls
  CStr path_;               // removed on destruction; empty for an activated socket
};
