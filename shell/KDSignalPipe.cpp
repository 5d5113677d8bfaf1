/*
 * Turns signal delivery into bytes on a non-blocking pipe. Install makes the pipe and routes
 * signals to a handler that writes the signal's number as one byte; Take polls the read end and
 * hands the numbers back one per call. Until the pipe exists, Take answers 0 at once.
 */
#include "shell/KDSignalPipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace {

std::atomic<int> g_readFd{-1};
std::atomic<int> g_writeFd{-1};

void WriteSignalNumber(int signal) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  const int fd = g_writeFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    ssize_t written;
    // A full pipe fails with EAGAIN, which ends the loop: that number is dropped and the handler
    // never blocks.
    do {
      written = write(fd, &number, 1);
    } while (written < 0 && errno == EINTR);
  }
  errno = saved;
}

}  // namespace

bool SignalPipe::Install(std::initializer_list<int> signals) {
  static std::once_flag once;
  static bool made = false;
  // A failed pipe2 still uses up the once flag, so later calls answer false without trying again.
  std::call_once(once, [] {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    g_readFd.store(fds[0]);
    g_writeFd.store(fds[1]);
    made = true;
  });
  if (!made) return false;
  struct sigaction action {};
  action.sa_handler = WriteSignalNumber;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int s : signals) {
    if (sigaction(s, &action, nullptr) != 0) return false;
  }
  return true;
}

int SignalPipe::ReadFd() { return g_readFd.load(); }

int SignalPipe::Take(int timeoutMs) {
  const int fd = g_readFd.load();
  if (fd < 0) return 0;
  pollfd p{fd, POLLIN, 0};
  int ready;
  // SA_RESTART does not cover poll, so an interrupted wait is repeated here.
  do {
    ready = poll(&p, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return 0;
  unsigned char number = 0;
  return read(fd, &number, 1) == 1 ? number : 0;
}
