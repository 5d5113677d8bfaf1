/*
 * Holds WebDAV locks in one in-memory vector and decides which may stand side by side and which
 * reach a given path. A lock enters through Acquire, which fills in its expiry, and leaves through
 * Release, DropAt or the purge that the other table calls run before they look. Calls on the table
 * take the mutex first and then use Covers and Purge, which do not lock. Making tokens and reading
 * Timeout headers touch no lock state.
 */
#include "davserver/volume/KDVolumeLocks.h"

#include <strings.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "foundation/crypto/KestrelRandom.h"

namespace {

// Whether path lies strictly below folder ("" is the disk's root).
bool IsBelow(std::string_view folder, std::string_view path) {
  // The root needs its own case, as no slash precedes a path's first part. With folder docs,
  // docs/a is below, while docs2/a fails the slash test at index 4.
  if (folder.empty()) return !path.empty();
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// A steady clock, so that setting the computer's time neither expires nor prolongs a lock.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

KDVolumeLocks::KDVolumeLocks(std::function<int64_t()> nowMs) : nowMs_(nowMs ? std::move(nowMs) : SteadyMs) {}

bool KDVolumeLocks::Covers(const Lock& lock, KestrelDiskAPI* disk, const CStr& path) {
  if (lock.disk != disk) return false;
  return lock.path.View() == path.View() || (lock.infinite && IsBelow(lock.path.View(), path.View()));
}

void KDVolumeLocks::Purge(int64_t now) {
  // A lock is gone at the very millisecond it expires. The erasure keeps the order of the rest, on
  // which Covering's oldest-first result rests.
  std::erase_if(locks_, [now](const Lock& l) { return l.expiresMs <= now; });
}

bool KDVolumeLocks::Acquire(Lock& lock, bool& full) {
  full = false;
  std::lock_guard<std::mutex> hold(lock_);
  const int64_t now = nowMs_();
  Purge(now);
  for (const Lock& other : locks_) {
    if (other.disk != lock.disk) continue;
    // Overlap is looked for both ways: an infinite lock on docs reaches a new one on docs/a, and a
    // new infinite one on docs reaches an existing docs/a.
    const bool overlaps =
        Covers(other, lock.disk, lock.path) || (lock.infinite && IsBelow(lock.path.View(), other.path.View()));
    if (overlaps && (other.exclusive || lock.exclusive)) return false;
  }
  size_t holders = 0;
  size_t covering = 0;  // the locks the new one's resource shows already
  for (const Lock& other : locks_) {
    holders += other.holder == lock.holder;
    covering += Covers(other, lock.disk, lock.path);
  }
  // Tested only after conflicts are ruled out, so a conflict returns with full still false and the
  // caller can tell the two refusals apart.
  if (locks_.size() >= kMaxLocks || holders >= kMaxLocksPerUser || covering >= kMaxLocksPerResource) {
    full = true;
    return false;
  }
  // Written to the caller's lock before it is stored, so both carry the expiry: 60 seconds at 5000
  // ms gives 65000.
  lock.expiresMs = now + lock.timeoutSeconds * 1000;
  locks_.push_back(lock);
  return true;
}

bool KDVolumeLocks::Refresh(KestrelDiskAPI* disk, const char* path, const char* token, int64_t timeoutSeconds,
                            Lock& refreshed) {
  std::lock_guard<std::mutex> hold(lock_);
  const int64_t now = nowMs_();
  Purge(now);
  const CStr at(path);
  for (Lock& l : locks_) {
    // The path may lie below the lock's root when its depth is infinity; the right token with an
    // uncovered path is no match.
    if (l.token.View() != token || !Covers(l, disk, at)) continue;
    l.timeoutSeconds = timeoutSeconds;
    l.expiresMs = now + timeoutSeconds * 1000;
    refreshed = l;
    return true;
  }
  return false;
}

bool KDVolumeLocks::Release(KestrelDiskAPI* disk, const char* path, const char* token) {
  std::lock_guard<std::mutex> hold(lock_);
  Purge(nowMs_());
  const CStr at(path);
  for (auto l = locks_.begin(); l != locks_.end(); ++l) {
    if (l->token.View() != token || !Covers(*l, disk, at)) continue;
    locks_.erase(l);
    return true;
  }
  return false;
}

void KDVolumeLocks::DropAt(KestrelDiskAPI* disk, const char* path) {
  std::lock_guard<std::mutex> hold(lock_);
  const std::string_view at(path);
  std::erase_if(locks_,
                [&](const Lock& l) { return l.disk == disk && (l.path.View() == at || IsBelow(at, l.path.View())); });
}

std::vector<KDVolumeLocks::Lock> KDVolumeLocks::Covering(KestrelDiskAPI* disk, const char* path) {
  std::lock_guard<std::mutex> hold(lock_);
  Purge(nowMs_());
  std::vector<Lock> found;
  const CStr at(path);
  for (const Lock& l : locks_)
    if (Covers(l, disk, at)) found.push_back(l);
  return found;
}

std::vector<KDVolumeLocks::Lock> KDVolumeLocks::Below(KestrelDiskAPI* disk, const char* path) {
  std::lock_guard<std::mutex> hold(lock_);
  Purge(nowMs_());
  std::vector<Lock> found;
  for (const Lock& l : locks_)
    if (l.disk == disk && IsBelow(path, l.path.View())) found.push_back(l);
  return found;
}

bool KDVolumeLocks::TokenCovers(KestrelDiskAPI* disk, const char* path, std::string_view token) {
  std::lock_guard<std::mutex> hold(lock_);
  Purge(nowMs_());
  const CStr at(path);
  for (const Lock& l : locks_)
    if (l.token.View() == token && Covers(l, disk, at)) return true;
  return false;
}

size_t KDVolumeLocks::Count() {
  std::lock_guard<std::mutex> hold(lock_);
  Purge(nowMs_());
  return locks_.size();
}

CStr KDVolumeLocks::NewToken() {
  char hex[33] = {};
  RandomHexString(hex, 32);
  return CStr::Format("opaquelocktoken:%.8s-%.4s-%.4s-%.4s-%.12s", hex, hex + 8, hex + 12, hex + 16, hex + 20);
}

int64_t KDVolumeLocks::TimeoutFromHeader(const char* header) {
  if (!header) return kDefaultTimeoutSeconds;
  for (const char* p = header; *p;) {
    while (*p == ' ' || *p == '\t' || *p == ',') p++;
    if (strncasecmp(p, "Infinite", 8) == 0) return kLongestTimeoutSeconds;
    if (strncasecmp(p, "Second-", 7) == 0) {
      char* end = nullptr;
      const long long seconds = strtoll(p + 7, &end, 10);
      // "Second-0, Second-60" gives 60, as a zero or missing number moves on to the next entry;
      // "Second-100000" is cut to 86400.
      if (end != p + 7 && seconds > 0) return seconds < kLongestTimeoutSeconds ? seconds : kLongestTimeoutSeconds;
    }
    while (*p && *p != ',') p++;
  }
  return kDefaultTimeoutSeconds;
}
