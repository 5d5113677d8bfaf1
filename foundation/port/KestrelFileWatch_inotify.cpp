/*
 * Pairs one non-blocking inotify queue with one eventfd so that a single poll can wait on both.
 * Wait says which of the two is ready: it uses up the wake-up but leaves the notices queued, so a
 * kNotices answer is followed by Read, which drains the queue. A process-wide test fault, shared
 * by all instances, is asked before each watch is added.
 */
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelFileWatch.h"

namespace {

struct AddFault {
  std::mutex lock;
  WatchAddFault fault;  // guarded by lock
  // Lets AskAddFault return without taking the lock while no fault is installed.
  std::atomic<bool> set{false};
};

AddFault& TheAddFault() {
  static AddFault fault;
  return fault;
}

int AskAddFault(const char* path) {
  AddFault& installed = TheAddFault();
  if (!installed.set.load(std::memory_order_acquire)) return 0;
  WatchAddFault fault;
  {
    // Copied under the lock but called outside it, so a fault may itself call SetWatchAddFault
    // without deadlock.
    std::lock_guard<std::mutex> guard(installed.lock);
    fault = installed.fault;
  }
  // Checked again because the fault may have been removed after the flag was read.
  return fault ? fault(path) : 0;
}

[[noreturn]] void ThrowOpenFailure(int error) {
  KD_THROW(xFailed, "Unable to watch folders: %s (%d)", SystemErrorText(error), error);
}

}  // namespace

KestrelFileWatch::KestrelFileWatch() {
  queue_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (queue_ < 0) ThrowOpenFailure(errno);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ < 0) {
    // Saved first, since close can change errno. The destructor does not run when the constructor
    // throws, so the queue is closed here.
    const int error = errno;
    close(queue_);
    ThrowOpenFailure(error);
  }
}

KestrelFileWatch::~KestrelFileWatch() {
  close(wake_);
  close(queue_);
}

int KestrelFileWatch::AddWatch(const char* path, uint32_t mask) {
  if (const int error = AskAddFault(path)) return -error;
  const int watch = inotify_add_watch(queue_, path, mask | IN_ONLYDIR | IN_DONT_FOLLOW);
  return watch >= 0 ? watch : -errno;
}

void KestrelFileWatch::RemoveWatch(int watch) { inotify_rm_watch(queue_, watch); }

int KestrelFileWatch::Wait(int timeoutMs) {
  struct pollfd fds[2] = {{queue_, POLLIN, 0}, {wake_, POLLIN, 0}};
  int ready;
  do {
    ready = poll(fds, 2, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return 0;
  int answer = 0;
  if (fds[0].revents & POLLIN) answer |= kNotices;
  if (fds[1].revents & POLLIN) {
    uint64_t count;
    // Reading resets the eventfd's count to zero, so several Wake calls before this merge into one
    // kWoken.
    if (read(wake_, &count, sizeof count) == ssize_t(sizeof count)) answer |= kWoken;
  }
  return answer;
}

bool KestrelFileWatch::Read(std::vector<KestrelWatchNotice>& notices) {
  alignas(struct inotify_event) char buffer[64 * 1024];
  bool any = false;
  for (;;) {
    const ssize_t n = read(queue_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at + ssize_t(sizeof(struct inotify_event)) <= n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      KestrelWatchNotice notice;
      notice.watch = event->wd;
      notice.mask = event->mask;
      notice.cookie = event->cookie;
      // The kernel pads the name with NULs, and len counts the padding: "a.txt" arrives with len
      // 16, is cut to 5 characters, and the next event starts 16 + 16 = 32 bytes on.
      if (event->len) notice.name = CStr(std::string_view(event->name, strnlen(event->name, event->len)));
      notices.push_back(std::move(notice));
      at += ssize_t(sizeof(struct inotify_event)) + event->len;
      any = true;
    }
  }
  return any;
}

int KestrelFileWatch::QueuedBytes() const {
  int bytes = 0;
  return ioctl(queue_, FIONREAD, &bytes) == 0 ? bytes : 0;
}

void KestrelFileWatch::Wake() {
  // Adds to the eventfd's count, so a wake-up sent while nobody waits is kept for the next Wait.
  const uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
}

void SetWatchAddFault(WatchAddFault fault) {
  AddFault& installed = TheAddFault();
  std::lock_guard<std::mutex> guard(installed.lock);
  installed.set.store(bool(fault), std::memory_order_release);
  installed.fault = std::move(fault);
}
