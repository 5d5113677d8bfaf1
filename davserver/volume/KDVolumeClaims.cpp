/*
 * Keeps a table of the names in use and admits a caller only when its whole set overlaps no held
 * set. Claim tests and inserts under one mutex and sleeps on the condition between tests;
 * destroying the returned Hold removes its entry and wakes the waiters. A Hold refers back to the
 * claims object, which must therefore outlive it.
 */
#include "davserver/volume/KDVolumeClaims.h"

#include <algorithm>
#include <chrono>
#include <string_view>

namespace {

// Whether path lies in the tree of root (root itself included).
bool InTree(std::string_view path, std::string_view root) {
  if (root.empty()) return true;
  // The character after root must be a slash: "/a/b" covers "/a/b" and "/a/b/c" but not "/a/bc".
  return path.size() >= root.size() && path.substr(0, root.size()) == root &&
         (path.size() == root.size() || path[root.size()] == '/');
}

}  // namespace

KDVolumeClaims::Hold::~Hold() { claims_.Release(id_); }

bool KDVolumeClaims::Overlap(const Name& a, const Name& b) {
  if (a.disk != b.disk) return false;
  if (a.path.View() == b.path.View()) return true;
  return (a.tree && InTree(b.path.View(), a.path.View())) || (b.tree && InTree(a.path.View(), b.path.View()));
}

std::unique_ptr<KDVolumeClaims::Hold> KDVolumeClaims::Claim(std::vector<Name> names, int64_t waitMs,
                                                            const std::function<bool()>& stop) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(waitMs, 0));
  std::unique_lock<std::mutex> guard(lock_);
  const auto free = [&] {
    for (const Held& held : held_)
      for (const Name& mine : names)
        for (const Name& theirs : held.names)
          if (Overlap(mine, theirs)) return false;
    return true;
  };
  while (!free()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return nullptr;
    if (stop) {
      // The callback runs without the mutex, so others can claim and release while it works.
      guard.unlock();
      const bool stopping = stop();
      guard.lock();
      if (stopping) return nullptr;
    }
    // Sleeps at most a second, so that stop is asked again even when nothing is released.
    released_.wait_until(guard, std::min(until, now + std::chrono::seconds(1)));
  }
  const uint64_t id = ++nextId_;
  held_.push_back({id, std::move(names)});
  return std::unique_ptr<Hold>(new Hold(*this, id));
}

size_t KDVolumeClaims::HeldCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return held_.size();
}

void KDVolumeClaims::Release(uint64_t id) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    held_.erase(std::remove_if(held_.begin(), held_.end(), [&](const Held& h) { return h.id == id; }), held_.end());
  }
  released_.notify_all();
}
