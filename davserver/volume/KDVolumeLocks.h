// KDVolumeLocks: the WebDAV write locks the volume holds (RFC 4918 6, 9.10, 9.11):
// exclusive and shared, depth 0 or infinity, each with its token, owner text and time-out,
// on a path inside one disk. The volume's connections ask it whether a change is allowed
// (the request submitted the token of every lock that covers what it changes) and what
// a PROPFIND shows as lock discovery. Locks live in memory only: a restarted service
// holds none, as a lock that expired.
//
// Threads: every method may be called from any thread (one mutex).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/base/CStr.h"

class KestrelDiskAPI;

class KDVolumeLocks {
 public:
  // Time-outs: a request may ask for less; "Infinite" and more get the longest.
  static constexpr int64_t kDefaultTimeoutSeconds = 3600;
  static constexpr int64_t kLongestTimeoutSeconds = 86400;
  // What all users together may hold, and what one user may hold (peers nobody could
  // name count as one user); a LOCK beyond either is answered 503.
  static constexpr size_t kMaxLocks = 10000;
  static constexpr size_t kMaxLocksPerUser = 1000;
  // Shared locks one resource may carry (its own and those of folders above it), so the
  // lock discovery every PROPFIND of it shows stays small; a LOCK beyond: 503.
  static constexpr size_t kMaxLocksPerResource = 32;
  // What one lock keeps of its request: an owner text (as XML) and a path of at most
  // these many bytes; a LOCK beyond either is refused (413, 414).
  static constexpr size_t kMaxOwnerBytes = 4096;
  static constexpr size_t kMaxPathBytes = 4096;

  struct Lock {
    CStr token;  // "opaquelocktoken:<uuid>"
    KestrelDiskAPI* disk = nullptr;
    CStr path;  // inside the disk ("" for its root)
    bool exclusive = true;
    bool infinite = true;  // depth infinity (else 0)
    CStr owner;            // the owner element's inner XML as the client sent it
    int64_t timeoutSeconds = kDefaultTimeoutSeconds;
    int64_t expiresMs = 0;
    uint32_t holder = UINT32_MAX;  // the uid of the peer that took it (UINT32_MAX: unknown)
  };

  // The clock in milliseconds (tests may set their own).
  explicit KDVolumeLocks(std::function<int64_t()> nowMs = {});

  // Whether a lock on path of that scope and depth can be granted: no exclusive lock
  // covers it or (depth infinity) lies below it, and for an exclusive one no lock at all.
  // Grants it when so; false with nothing changed otherwise. full: the table is full.
  bool Acquire(Lock& lock, bool& full);
  // Refreshes the lock of that token that covers path: a new time-out; false when none.
  bool Refresh(KestrelDiskAPI* disk, const char* path, const char* token, int64_t timeoutSeconds, Lock& refreshed);
  // Removes the lock of that token when it covers path; false when it does not.
  bool Release(KestrelDiskAPI* disk, const char* path, const char* token);
  // Drops every lock rooted at path or below it (the resource went away).
  void DropAt(KestrelDiskAPI* disk, const char* path);

  // The locks that cover path (rooted at it, or at a folder above it with depth
  // infinity), oldest first.
  std::vector<Lock> Covering(KestrelDiskAPI* disk, const char* path);
  // The locks rooted strictly below path.
  std::vector<Lock> Below(KestrelDiskAPI* disk, const char* path);
  // Whether token names a lock that covers path.
  bool TokenCovers(KestrelDiskAPI* disk, const char* path, std::string_view token);
  size_t Count();

  // A new token: "opaquelocktoken:" and a random UUID.
  static CStr NewToken();
  // The seconds a Timeout header asks for ("Second-N", "Infinite", a list: the first
  // one understood), bounded as above.
  static int64_t TimeoutFromHeader(const char* header);

 private:
  void Purge(int64_t now);  // lock_ held
  static bool Covers(const Lock& lock, KestrelDiskAPI* disk, const CStr& path);

  std::function<int64_t()> nowMs_;
  std::mutex lock_;
  std::vector<Lock> locks_;  // guarded by lock_
};
