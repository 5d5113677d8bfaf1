#include "disk/base/ObjectNameLocks.h"

struct ObjectNameLocks::Entry {
  std::string name;
  bool held = false;           // guarded by the table's lock
  bool pendingDelete = false;  // guarded by the table's lock
  int waiters = 0;             // guarded by the table's lock
  std::condition_variable released;
};

ObjectNameLocks::ObjectNameLocks() = default;

ObjectNameLocks::~ObjectNameLocks() = default;

ObjectNameLocks::Entry* ObjectNameLocks::Lock(const char* name, bool forDelete) {
  std::unique_lock<std::mutex> guard(lock_);
  const std::string key(name ? name : "");
  auto found = entries_.find(key);
  if (found == entries_.end()) {
    auto entry = std::make_unique<Entry>();
    entry->name = key;
    entry->held = true;
    Entry* held = entry.get();
    entries_.emplace(key, std::move(entry));
    return held;
  }
  Entry* entry = found->second.get();
  if (forDelete) {
    entry->pendingDelete = true;
    return nullptr;
  }
  entry->waiters++;
  entry->released.wait(guard, [entry] { return !entry->held; });
  entry->waiters--;
  entry->held = true;
  return entry;
}

bool ObjectNameLocks::TakePendingDelete(Entry* entry) {
  if (!entry) return false;
  std::lock_guard<std::mutex> guard(lock_);
  const bool pending = entry->pendingDelete;
  entry->pendingDelete = false;
  return pending;
}

void ObjectNameLocks::Unlock(Entry* entry) {
  if (!entry) return;
  std::lock_guard<std::mutex> guard(lock_);
  entry->held = false;
  // A delete that came after the holder looked for one has deleted on its own, after
  // the holder's write: it is nothing for the next holder to repeat.
  entry->pendingDelete = false;
  if (entry->waiters == 0) {
    entries_.erase(entry->name);
  } else {
    entry->released.notify_one();
  }
}

size_t ObjectNameLocks::InUse() const {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}
