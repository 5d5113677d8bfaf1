// RemoteChangeQueue: the work that the remote change sources (the remote change monitor
// and the change-notice proxy) hand to the disk manager. Their threads never look at the
// disk manager's per-disk managers, which the service may remove at any moment; they
// queue what is to be done with a disk's bucket id, and the disk manager carries it out
// in its Tick with its manager mutex held (Drain), where the per-disk managers are stable.
//
// Threads: the queueing calls (Notify, QueueRemoteChange, QueueCancelSyncs, QueueResyncAll)
// come from any thread and take only the queue's own lock; Drain comes from the disk
// manager's Tick with its manager mutex held. Lock order: manager mutex, a disk's observer
// lock, the monitor mutex, then the queue's lock (held only to add or take items).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "foundation/base/CStr.h"
#include "foundation/threads/KObservable.h"
#include "sync/events/SyncFileSystemEvent.h"

class BucketManager;

// What Drain needs of the disk manager; called only from Drain, under its manager mutex.
class IRemoteChangeHost {
 public:
  virtual ~IRemoteChangeHost() = default;
  // The running per-disk manager of the disk; null when there is none.
  virtual BucketManager* FindBucketManager(int bucketID) = 0;
  // Every running per-disk manager, in configuration order.
  virtual void ForEachBucketManager(const std::function<void(BucketManager&)>& visit) = 0;
};

class RemoteChangeQueue : public IObserver<SyncFileSystemEvent, int> {
 public:
  // Items beyond this many waiting are dropped (logged once per Drain): a disk manager
  // that stops ticking does not make the queue grow without end.
  static constexpr size_t kMaxPending = 100000;
  // Drain carries out work queued while it runs (a posted notice makes sync events) in
  // further rounds, at most this many.
  static constexpr int kMaxRounds = 4;

  RemoteChangeQueue() = default;
  RemoteChangeQueue(const RemoteChangeQueue&) = delete;
  RemoteChangeQueue& operator=(const RemoteChangeQueue&) = delete;

  // The remote change monitor's event (cookie ignored): forwarded to the sync manager of
  // the event's bucket id (BucketManager::ForwardSyncEvent).
  void Notify(int cookie, std::unique_ptr<SyncFileSystemEvent> event) override;
  // A changed online-disk folder from a notice of another computer: posted to the disk
  // (BucketManager::PostRemoteChange, kind directory, change modified, source remote).
  void QueueRemoteChange(int bucketID, const CStr& remotePath);
  // Offline: every disk's running sync is cancelled.
  void QueueCancelSyncs();
  // Back online: every disk's sync folders are synced again (BucketManager::ResyncAll).
  void QueueResyncAll();

  // Carries out the queued work in order; answers the number of items carried out. Work
  // for a disk without a running per-disk manager is dropped. Failures are logged.
  int Drain(IRemoteChangeHost& host);
  // Items waiting.
  size_t Pending() const;
  // Drops every waiting item (the disk manager's shutdown).
  void Clear();

 private:
  enum class Kind { kSyncEvent, kRemoteChange, kCancelSyncs, kResyncAll };
  struct Item {
    explicit Item(Kind k) : kind(k) {}
    Kind kind;
    int bucketID = 0;
    std::unique_ptr<SyncFileSystemEvent> event;  // kSyncEvent
    CStr path;                                   // kRemoteChange
  };

  void Push(Item item);
  static void Run(Item& item, IRemoteChangeHost& host);

  mutable std::mutex lock_;
  std::deque<Item> items_;  // guarded by lock_
  size_t dropped_ = 0;      // guarded by lock_
};
