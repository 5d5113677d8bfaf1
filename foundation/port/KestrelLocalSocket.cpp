/*
 * Carries byte streams between processes over Unix domain sockets, for both the connecting and the
 * listening side. A listener either binds a path of its own or takes over a descriptor handed down
 * by socket activation; Accept then turns each client into a LocalConnection, which closes its
 * descriptor when destroyed. Stop reaches a blocked Accept through a pipe that is polled beside
 * the listening socket. Setup failures are thrown with the system's error text, while sending and
 * receiving report errors in their return values.
 */
#include "foundation/port/KestrelLocalSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelFileOps.h"

namespace {

// The address of a path; false when it does not fit.
bool MakeAddress(const char* path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const size_t n = std::strlen(path);
  // One byte is kept for the closing NUL, which the memset has already written: with Linux's
  // 108-byte sun_path, 107 characters fit and 108 do not. An empty path is refused because its
  // leading NUL would name an abstract socket instead of a file.
  if (n == 0 || n >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path, n);
  return true;
}

}  // namespace

LocalConnection::~LocalConnection() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<LocalConnection> LocalConnection::Connect(const char* path) {
  sockaddr_un address;
  if (!path || !MakeAddress(path, address))
    KD_THROW(xConnectFailed, "Unable to connect to %s: %s (%d)", path ? path : "", SystemErrorText(ENAMETOOLONG),
             ENAMETOOLONG);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) KD_THROW(xConnectFailed, "Unable to connect to %s: %s (%d)", path, SystemErrorText(errno), errno);
  // Owns the descriptor from here on, so the throw after a failed connect closes it too.
  auto connection = std::make_unique<LocalConnection>(fd);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) KD_THROW(xConnectFailed, "Unable to connect to %s: %s (%d)", path, SystemErrorText(errno), errno);
  return connection;
}

// Loops because recv may deliver less than asked. A result below n means the peer ended the
// stream: with n = 8 and a peer that sends 5 bytes and closes, the answer is 5. An error gives -1,
// even when some bytes have already been stored in buffer.
long LocalConnection::ReceiveFully(void* buffer, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd_, static_cast<char*>(buffer) + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += size_t(r);
  }
  return long(got);
}

// Answers 0 or the errno. After an error, part of the bytes may already have gone out.
int LocalConnection::SendAll(const void* bytes, size_t n) {
  size_t sent = 0;
  while (sent < n) {
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE here instead of raising SIGPIPE, which by
    // default ends the process.
    const ssize_t w = ::send(fd_, static_cast<const char*>(bytes) + sent, n - sent, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    sent += size_t(w);
  }
  return 0;
}

// The peer reads end of stream, while this side can still receive its reply.
void LocalConnection::ShutdownSending() { ::shutdown(fd_, SHUT_WR); }

// Makes a recv blocked in another thread return, yet leaves the descriptor open until the
// destructor, so its number cannot be reused under that thread.
void LocalConnection::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

bool LocalConnection::GetPeer(PeerCredentials& peer) const { return GetSocketPeerCredentials(fd_, peer); }

// Takes ownership of fd. An empty path means there is no socket file to remove at the end.
LocalListener::LocalListener(int fd, CStr path) : fd_(fd), path_(std::move(path)) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    // A constructor that throws gets no destructor call, so the socket is closed here, after errno
    // is saved.
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    KD_THROW(xCreateSocketFailed, "Unable to create a pipe: %s (%d)", SystemErrorText(error), error);
  }
}

LocalListener::~LocalListener() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.IsEmpty()) ::unlink(path_.c_str());
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

int BindLocalSocket(const char* path, unsigned mode, gid_t group) {
  sockaddr_un address;
  if (!path || !MakeAddress(path, address))
    KD_THROW(xBindSocketFailed, "Unable to bind %s: %s (%d)", path ? path : "", SystemErrorText(ENAMETOOLONG),
             ENAMETOOLONG);
  struct stat existing;
  // bind fails on a name that exists, so a socket file left there is removed first. lstat looks at
  // the entry itself, so a symbolic link is refused even when it leads to a socket.
  if (::lstat(path, &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) KD_THROW(xBindSocketFailed, "%s exists and is not a socket", path);
    ::unlink(path);
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) KD_THROW(xCreateSocketFailed, "Unable to create a socket: %s (%d)", SystemErrorText(errno), errno);
  // Nobody can connect before listen, which comes after the mode and group are set; the
  // process umask is left alone (other threads create files meanwhile).
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bindError = errno;
  if (bound != 0) {
    ::close(fd);
    KD_THROW(xBindSocketFailed, "Unable to bind %s: %s (%d)", path, SystemErrorText(bindError), bindError);
  }
  // A group of -1 leaves the group as it is. The mode comes second because chown can clear the
  // set-id bits that chmod sets.
  if ((group != gid_t(-1) && ::chown(path, uid_t(-1), group) != 0) || ::chmod(path, mode_t(mode) & 07777) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(path);
    KD_THROW(xBindSocketFailed, "Unable to set the owner and mode of %s: %s (%d)", path, SystemErrorText(error), error);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(path);
    KD_THROW(xListenSocketFailed, "Unable to listen on %s: %s (%d)", path, SystemErrorText(error), error);
  }
  return fd;
}

bool GetSocketPeerCredentials(int fd, PeerCredentials& peer) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  // For a connected socket these are the ids recorded when the connection was made; later id
  // changes in the peer do not show.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
    return false;
  peer.pid = credentials.pid;
  peer.uid = credentials.uid;
  peer.gid = credentials.gid;
  return true;
}

std::unique_ptr<LocalListener> LocalListener::Bind(const char* path, unsigned mode, gid_t group) {
  const int fd = BindLocalSocket(path, mode, group);
  return std::unique_ptr<LocalListener>(new LocalListener(fd, CStr(path)));
}

std::unique_ptr<LocalListener> LocalListener::Activated() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  // Decided before the variables are removed, because pid and fds point into the environment. The
  // process id must match, as a child could have inherited variables meant for its parent.
  const bool ours = pid && fds && std::strtol(pid, nullptr, 10) == long(::getpid()) && std::atoi(fds) >= 1;
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (!ours) return nullptr;
  // Activation hands over descriptors from 3 upward; just the first is used, even if LISTEN_FDS is
  // larger.
  constexpr int kFirst = 3;
  int type = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(kFirst, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
    KD_THROW(xListenSocketFailed, "The activated descriptor %d is no stream socket", kFirst);
  ::fcntl(kFirst, F_SETFD, FD_CLOEXEC);
  // With an empty path the destructor leaves the socket file in place, since this process did not
  // create it.
  return std::unique_ptr<LocalListener>(new LocalListener(kFirst, CStr()));
}

std::unique_ptr<LocalConnection> LocalListener::Accept() {
  for (;;) {
    pollfd waits[2] = {{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
    const int n = ::poll(waits, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The wake pipe is looked at first, so a stop wins over a client that is already waiting.
    if (n < 0 || waits[0].revents != 0) return nullptr;
    if (waits[1].revents & (POLLERR | POLLNVAL)) return nullptr;
    if (!(waits[1].revents & POLLIN)) continue;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::make_unique<LocalConnection>(fd);
    // A client that gave up before it was accepted: wait again; a passing shortage: a
    // little later.
    if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      ::usleep(10000);
      // The client is still queued and poll would report it at once, so without the 10 ms pause
      // this loop would spin.
      continue;
    }
    return nullptr;
  }
}

void LocalListener::Stop() {
  const char byte = 1;
  // Accept does not read the byte, so the pipe stays readable and later Accept calls answer null
  // as well.
  [[maybe_unused]] const ssize_t w = ::write(wake_[1], &byte, 1);
}
