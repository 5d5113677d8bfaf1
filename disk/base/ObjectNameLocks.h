// ObjectNameLocks: the per-name locks of a LockingStorageRequest. A write holds its
// object name's lock for the whole upload, so writes of one name run one after the other;
// a delete of a name being written does not wait but leaves a pending delete, which the
// writer carries out once its upload has ended. Names are compared exactly.
//
// Any thread may call every operation. The table's lock is held only for short table
// operations; a writer waits for a name on a condition of the table's lock, never while
// holding another name.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

class ObjectNameLocks {
 public:
  struct Entry;

  ObjectNameLocks();
  ~ObjectNameLocks();
  ObjectNameLocks(const ObjectNameLocks&) = delete;
  ObjectNameLocks& operator=(const ObjectNameLocks&) = delete;

  // Takes the name's lock, waiting while another thread holds it, and answers its entry.
  // forDelete: when the name is held already, marks the delete pending and answers null
  // at once (the caller deletes without the lock).
  Entry* Lock(const char* name, bool forDelete);
  // Answers whether a delete came in while the entry was held, and clears the mark.
  bool TakePendingDelete(Entry* entry);
  // Releases the lock taken by this thread; the entry goes when nobody waits for it.
  void Unlock(Entry* entry);

  // Names held or waited for (tests).
  size_t InUse() const;

 private:
  mutable std::mutex lock_;
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;  // guarded by lock_
};
