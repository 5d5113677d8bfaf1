// Port layer: the kernel's notices of changes inside watched folders (inotify on this
// platform), with a wake-up descriptor so that a thread waiting for notices can be sent
// back to its loop. Masks and notice bits are inotify's IN_* values.
// One thread waits and reads; any thread may add and remove watches and wake the waiter.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/base/CStr.h"

// One notice: the watch it came from (-1 for a queue overflow), its IN_* bits, the cookie
// that pairs the two halves of a move, and the name of the entry inside the watched
// folder ("" when the notice is about the folder itself).
struct KestrelWatchNotice {
  int watch = -1;
  uint32_t mask = 0;
  uint32_t cookie = 0;
  CStr name;
};

class KestrelFileWatch {
 public:
  // Bits of Wait's answer; 0 when the time ran out.
  static constexpr int kNotices = 1;
  static constexpr int kWoken = 2;

  // Opens the notice queue and the wake-up descriptor. Throws "xFailed" "Unable to
  // watch folders: %s (%d)" with the system's text when either cannot be made (the
  // user's limit of notice queues, fs.inotify.max_user_instances, is one cause).
  KestrelFileWatch();
  // Closes both; the kernel drops every watch of the queue.
  ~KestrelFileWatch();
  KestrelFileWatch(const KestrelFileWatch&) = delete;
  KestrelFileWatch& operator=(const KestrelFileWatch&) = delete;

  // Watches one folder, not following a link, for the notices of mask: the watch number
  // (the same number again for a folder watched already), or minus the errno: -ENOSPC
  // once the user's limit of watches (fs.inotify.max_user_watches) is reached, -ENOENT
  // or -ENOTDIR when the folder has gone. Asks the installed WatchAddFault first.
  int AddWatch(const char* path, uint32_t mask);
  // Ends a watch; the queue's last notice of it is IN_IGNORED. Unknown numbers do nothing.
  void RemoveWatch(int watch);

  // Waits up to timeoutMs (-1: without limit) until notices are queued or Wake was
  // called; answers kNotices and/or kWoken (a wake-up is used up by the Wait that
  // reports it), 0 when the time ran out.
  int Wait(int timeoutMs);
  // Appends every notice queued now, without waiting; false when there was none.
  bool Read(std::vector<KestrelWatchNotice>& notices);
  // Bytes of notices queued and not read yet.
  int QueuedBytes() const;
  // Makes the Wait in progress, or else the next one, return with kWoken.
  void Wake();

 private:
  int queue_ = -1;
  int wake_ = -1;
};

// A fault for tests, asked before every watch is added with the folder's path: an errno
// makes AddWatch fail with it, 0 lets it go on. Null removes it. Any thread.
using WatchAddFault = std::function<int(const char* path)>;
void SetWatchAddFault(WatchAddFault fault);
