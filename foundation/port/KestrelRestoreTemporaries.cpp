/*
 * Keeps a process-wide table of the paths being written, makes and parses the names such files
 * carry, and passes placements to an optional observer. Writers register and unregister under a
 * lock, while readers first look at an atomic so that the idle case takes no lock. The name parser
 * is what lets a later process tell whose leftovers it has found.
 */
#include "foundation/port/KestrelRestoreTemporaries.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

struct Registry {
  std::mutex lock;
  std::unordered_map<std::string, int> paths;  // guarded by lock; path -> times registered
  // Counts distinct paths: one path registered twice counts once, and it drops only when the
  // second unregistration erases the entry.
  std::atomic<int> count{0};                   // paths.size(), read without the lock
};

struct PlacementHook {
  std::mutex lock;
  RestorePlacementObserver observer;  // guarded by lock
  std::atomic<bool> set{false};
};

PlacementHook& ThePlacementHook() {
  static PlacementHook hook;
  return hook;
}

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

// Repeated '/' become one; a trailing '/' goes (the root stays "/").
std::string Key(const char* folder, const char* name) {
  // "/data//a/" with "x" becomes "/data/a/x", and "/" with "x" becomes "/x". Registering and
  // asking must both go through here, or equal paths would not match.
  std::string key;
  auto append = [&key](const char* text) {
    for (const char* p = text; p && *p; p++) {
      if (*p == '/' && !key.empty() && key.back() == '/') continue;
      key.push_back(*p);
    }
  };
  append(folder);
  if (name) {
    if (!key.empty() && key.back() != '/') key.push_back('/');
    append(name);
  }
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

}  // namespace

void RegisterRestoreTemporary(const char* path) {
  if (!path || !*path) return;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.paths[Key(path, nullptr)]++;
  r.count.store(int(r.paths.size()), std::memory_order_release);
}

void UnregisterRestoreTemporary(const char* path) {
  if (!path || !*path) return;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  const auto it = r.paths.find(Key(path, nullptr));
  if (it == r.paths.end()) return;
  if (--it->second == 0) r.paths.erase(it);
  r.count.store(int(r.paths.size()), std::memory_order_release);
}

bool IsRestoreTemporary(const char* path) { return IsRestoreTemporary(path, nullptr); }

bool IsRestoreTemporary(const char* folder, const char* name) {
  Registry& r = TheRegistry();
  if (r.count.load(std::memory_order_acquire) == 0) return false;
  const std::string key = Key(folder, name);
  std::lock_guard<std::mutex> guard(r.lock);
  return r.paths.count(key) != 0;
}

int RestoreTemporaryCount() { return TheRegistry().count.load(std::memory_order_acquire); }

void ScopedRestoreTemporary::Set(const char* path) {
  // Must come before path_ changes, because Clear unregisters whatever path_ holds.
  Clear();
  if (!path || !*path) return;
  path_ = path;
  RegisterRestoreTemporary(path_.c_str());
  registered_ = true;
}

void ScopedRestoreTemporary::Clear() {
  if (!registered_) return;
  UnregisterRestoreTemporary(path_.c_str());
  registered_ = false;
}

CStr NewRestoreTemporaryName() {
  static std::atomic<unsigned> counter{0};
  return CStr::Format(".kdrestore-%d-%u", int(getpid()), counter.fetch_add(1));
}

pid_t RestoreTemporaryProcess(const char* name) {
  static constexpr char kPrefix[] = ".kdrestore-";
  if (!name || std::strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) return 0;
  const char* p = name + sizeof kPrefix - 1;
  long long pid = 0;
  const char* digits = p;
  // Ten digits at most keep the sum far from overflow; an eleventh is left at p and fails the '-'
  // test, and ten-digit values above INT_MAX are refused next.
  for (; *p >= '0' && *p <= '9' && p - digits < 10; p++) pid = pid * 10 + (*p - '0');
  if (p == digits || *p != '-' || pid <= 0 || pid > INT_MAX) return 0;
  const char* counter = ++p;
  for (; *p >= '0' && *p <= '9'; p++) {
  }
  // ".kdrestore-4711-3" gives 4711; with no digits after the second '-', or with text behind them,
  // the answer is 0.
  return p != counter && *p == 0 ? pid_t(pid) : 0;
}

bool IsLeftRestoreTemporary(const char* name, pid_t pid) {
  const pid_t writer = RestoreTemporaryProcess(name);
  if (writer == 0) return false;
  if (pid != 0) return writer == pid;
  // errno is read only after kill has failed, so it is never stale. A process that exists but may
  // not be signalled gives EPERM and counts as running.
  return writer != getpid() && kill(writer, 0) != 0 && errno == ESRCH;
}

void SetRestorePlacementObserver(RestorePlacementObserver observer) {
  PlacementHook& hook = ThePlacementHook();
  std::lock_guard<std::mutex> guard(hook.lock);
  // Taken before the move, which leaves observer in an unspecified state.
  hook.set.store(bool(observer));
  hook.observer = std::move(observer);
}

void NotifyRestorePlacement(const char* temporary, const char* target) {
  PlacementHook& hook = ThePlacementHook();
  if (!hook.set.load()) return;
  // Copied under the lock and called outside it, so an observer may replace itself without
  // deadlock. One just replaced can therefore still be called once.
  RestorePlacementObserver observer;
  {
    std::lock_guard<std::mutex> guard(hook.lock);
    observer = hook.observer;
  }
  if (observer) observer(temporary, target);
}
