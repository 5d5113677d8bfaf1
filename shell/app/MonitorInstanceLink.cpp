/*
 * Lets a second launch reach the running monitor through a small request and answer on a
 * Unix-domain socket. Listen makes the socket and starts a thread in Run, which serves one peer at
 * a time and calls raise_ for a valid request; AskToRaise is the other side of the same exchange.
 * A pipe wakes the thread so that Stop can end it.
 */
#include "shell/app/MonitorInstanceLink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPaths.h"

namespace {

// sizeof counts the closing zero too, 7 in all, so the code sends and compares sizeof kRequest -
// 1, which is 6 bytes.
constexpr char kRequest[] = "raise\n";
// The limit for each wait for data, not for the whole exchange.
constexpr int kAnswerMs = 2000;

bool FillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // The path must fit with its closing zero: where sun_path has 108 bytes, as on Linux, 107
  // characters pass and 108 are refused. A shortened path would name a different socket.
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

std::string MonitorInstanceSocketPath() {
  const CStr folder = GetUserCachesFolder();
  if (folder.IsEmpty()) return std::string();
  std::string path(folder.View());
  if (path.back() != '/') path += '/';
  return path + ".kestreldiskserverinstance.sock";
}

MonitorInstanceLink::~MonitorInstanceLink() { Stop(); }

bool MonitorInstanceLink::Listen(const std::string& path, std::function<void()> raise) {
  Stop();
  sockaddr_un address;
  if (!FillAddress(path, address)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Only one monitor of this user runs (the instance file says so): a socket left here
  // by one that ended is stale.
  unlink(path.c_str());
  // bind creates the socket file with the umask in force, so 077 keeps group and others out from
  // the start. The umask belongs to the whole process and is put back at once.
  const mode_t old = umask(077);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  umask(old);
  if (!bound || listen(fd, 4) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    KD_LOG(2, "The monitor's instance socket %s could not be made: %s\n", path.c_str(), std::strerror(errno));
    close(fd);
    return false;
  }
  // Run reads these members, so they must be set before the thread starts.
  path_ = path;
  raise_ = std::move(raise);
  listenFd_ = fd;
  thread_ = std::thread([this] { Run(); });
  return true;
}

// The byte in the pipe ends the thread's poll, and the join comes before the descriptors are
// closed because Run still uses them. It must not be called from the raise callback, which would
// make the thread join itself. A second call finds nothing left to do.
void MonitorInstanceLink::Stop() {
  if (thread_.joinable()) {
    const char stop = 1;
    (void)!write(wake_[1], &stop, 1);
    thread_.join();
  }
  for (int* fd : {&listenFd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  if (!path_.empty()) unlink(path_.c_str());
  path_.clear();
}

void MonitorInstanceLink::Run() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop signal is looked at before a waiting connection, so Stop does not wait for another
    // peer to be served.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int peer = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) continue;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    const bool sameUser =
        getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && credentials.uid == getuid();
    char request[sizeof kRequest] = {};
    pollfd in = {peer, POLLIN, 0};
    size_t got = 0;
    // A stream may deliver the request in pieces: "rai" and then "se\n" bring got to 3 and then to
    // 6, which ends the loop. A closed or silent peer ends it early and the request is not
    // accepted.
    while (got < sizeof kRequest - 1 && poll(&in, 1, kAnswerMs) > 0) {
      const ssize_t n = read(peer, request + got, sizeof kRequest - 1 - got);
      if (n <= 0) break;
      got += size_t(n);
    }
    const bool asked = sameUser && got == sizeof kRequest - 1 && std::memcmp(request, kRequest, got) == 0;
    if (asked) (void)!write(peer, "ok\n", 3);
    close(peer);
    // The peer has its answer and is closed before the callback runs, so "ok" means that the
    // request was accepted, not that the windows are up.
    if (asked && raise_) raise_();
  }
}

bool MonitorInstanceLink::AskToRaise(const std::string& path) {
  sockaddr_un address;
  if (!FillAddress(path, address)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool answered = false;
  // A missing or stale socket makes connect fail, which counts as no answer, as does a silence
  // longer than kAnswerMs.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      write(fd, kRequest, sizeof kRequest - 1) == ssize_t(sizeof kRequest - 1)) {
    char answer[3] = {};
    pollfd in = {fd, POLLIN, 0};
    answered = poll(&in, 1, kAnswerMs) > 0 && read(fd, answer, sizeof answer) == 3 && answer[0] == 'o';
  }
  close(fd);
  return answered;
}
