/*
 * Holds work handed over by other threads and replays it later against the per-disk managers. The
 * queueing calls wrap their input in an Item and pass it to Push, which bounds the queue; Drain
 * swaps the waiting items out and gives them to Run, which looks up the disk at that moment. Since
 * the work runs without the queue's lock, it may queue more items itself.
 */
#include "service/remote/RemoteChangeQueue.h"

#include <utility>

#include "disk/vocabulary/FileChangeEvent.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "service/bucket/BucketManager.h"

void RemoteChangeQueue::Notify(int, std::unique_ptr<SyncFileSystemEvent> event) {
  if (!event) return;
  Item item(Kind::kSyncEvent);
  item.bucketID = event->bucketID;
  item.event = std::move(event);
  Push(std::move(item));
}

void RemoteChangeQueue::QueueRemoteChange(int bucketID, const CStr& remotePath) {
  Item item(Kind::kRemoteChange);
  item.bucketID = bucketID;
  item.path = remotePath;
  Push(std::move(item));
}

void RemoteChangeQueue::QueueCancelSyncs() { Push(Item(Kind::kCancelSyncs)); }

void RemoteChangeQueue::QueueResyncAll() { Push(Item(Kind::kResyncAll)); }

void RemoteChangeQueue::Push(Item item) {
  std::lock_guard<std::mutex> lock(lock_);
  // The newest item is the one lost, so those already waiting keep their order.
  if (items_.size() >= kMaxPending) {
    dropped_++;
    return;
  }
  items_.push_back(std::move(item));
}

size_t RemoteChangeQueue::Pending() const {
  std::lock_guard<std::mutex> lock(lock_);
  return items_.size();
}

void RemoteChangeQueue::Clear() {
  // Declared before the lock so that it is destroyed after the unlock: the items are freed without
  // holding up threads that want to queue.
  std::deque<Item> gone;
  std::lock_guard<std::mutex> lock(lock_);
  gone.swap(items_);
  dropped_ = 0;
}

int RemoteChangeQueue::Drain(IRemoteChangeHost& host) {
  int done = 0;
  // What is still queued after the last round stays for the next Drain, so work that keeps
  // producing work cannot hold the caller here.
  for (int round = 0; round < kMaxRounds; round++) {
    std::deque<Item> batch;
    size_t dropped = 0;
    {
      std::lock_guard<std::mutex> lock(lock_);
      batch.swap(items_);
      std::swap(dropped, dropped_);
    }
    if (dropped) KD_LOG(3, "Sync: %d remote change(s) dropped; the queue was full.", int(dropped));
    if (batch.empty()) break;
    for (Item& item : batch) {
      try {
        Run(item, host);
      } catch (KDException& e) {
        KD_REPORT(3, kReportWarning, e, "Sync: Remote change not applied.");
      }
      // Reached for failed items too, and for those whose disk was not found.
      done++;
    }
  }
  return done;
}

void RemoteChangeQueue::Run(Item& item, IRemoteChangeHost& host) {
  switch (item.kind) {
    case Kind::kSyncEvent:
      // The event is released only once a manager is found; otherwise the item still owns it and
      // frees it with the batch.
      if (BucketManager* bucket = host.FindBucketManager(item.bucketID)) bucket->ForwardSyncEvent(item.event.release());
      return;
    case Kind::kRemoteChange: {
      BucketManager* bucket = host.FindBucketManager(item.bucketID);
      if (!bucket) {
        KD_LOG(3, "Sync: Remote directory change notification not posted to bucket (bucket not found).");
        return;
      }
      bucket->PostRemoteChange(FileChangeEvent(item.path.c_str(), kChangeKindDirectory, kChangeChanged,
                                               kChangeSourceRemote));
      KD_LOG(5, "Sync: Remote directory change notification posted to bucket for \"%s\"", item.path);
      return;
    }
    case Kind::kCancelSyncs:
      host.ForEachBucketManager([](BucketManager& bucket) {
        bucket.NotifyFinder();
        bucket.CancelSync();
      });
      return;
    case Kind::kResyncAll:
      host.ForEachBucketManager([](BucketManager& bucket) {
        bucket.NotifyFinder();
        bucket.ResyncAll();
      });
      return;
  }
}
