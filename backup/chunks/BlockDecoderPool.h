// BlockDecoderPool: decodes a restore's block records (BlockRecordDecoder) and takes each
// block's MD5 on threads of its own, ahead of the one thread that takes the blocks back in
// the order it queued them. What the jobs hold is bounded: a job counts the most its
// block can be (ChunkManager::kMaxBlockSize for a compressed record, else the record's
// length) until it is decoded, then the block's length, until it is taken; there is room
// for a job while the total plus the largest block stays within bytesHeld, or when
// nothing is queued.
//
// With one thread (or none) no thread is started: Take decodes on the caller's thread.
// A job no thread has started when it is taken is decoded by the caller too; the first
// job of an empty queue wakes no thread until another follows it.
//
// Threads: the owner's thread only (one thread); the pool's threads touch a job only
// between Queue and the moment it is done. The chunk a job reads is shared (CStr), never
// written while it is.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "backup/chunks/BlockRecordDecoder.h"
#include "foundation/base/CStr.h"
#include "foundation/base/KDException.h"

class BlockDecoderPool {
 public:
  struct Job {
    // In: the chunk holding the record and where the record lies in it, the key ("" for a
    // record that is not encrypted), the block's MD5 as the vault database holds it.
    CStr chunk;
    int offset = 0;
    int size = 0;
    CStr key;
    int64_t hash1 = 0;
    int64_t hash2 = 0;
    // Out: the block's bytes and whether their MD5 matches, or the failure (which the
    // owner may set before Queue: the job is then handed back as it is).
    CStr data;
    bool digestMatches = false;
    std::unique_ptr<KDException> error;
  };

  BlockDecoderPool(int threads, int64_t bytesHeld);
  // Joins the threads after the jobs they hold.
  ~BlockDecoderPool();
  BlockDecoderPool(const BlockDecoderPool&) = delete;
  BlockDecoderPool& operator=(const BlockDecoderPool&) = delete;

  int ThreadCount() const { return int(threads_.size()); }
  int64_t BytesHeld() const { return bytesHeld_; }
  // Whether a job may be queued now (asked before it is filled in).
  bool HasRoom() const;
  void Queue(std::unique_ptr<Job> job);
  // The first job queued and not yet taken, once decoded; null when there is none.
  std::unique_ptr<Job> Take();
  // Waits for the jobs under way and forgets every job.
  void Clear();
  int QueuedCount() const;
  // Seam: the most bytes counted at once since the pool was made.
  int64_t MostHeld() const;

 private:
  enum class State { kQueued, kDecoding, kDone };
  struct Entry {
    std::unique_ptr<Job> job;
    State state = State::kQueued;
    int64_t counted = 0;
  };

  static int64_t CountOf(const Job& job);
  static void Decode(Job& job, BlockRecordDecoder& decoder);
  // The first entry no thread has started (lock_ held); null.
  Entry* FirstQueued();
  // Marks the entry done and counts its block (lock_ held).
  void Finish(Entry& entry);
  void Run();

  const int64_t bytesHeld_;
  BlockRecordDecoder ownDecoder_;  // the owner's, for jobs it decodes itself
  mutable std::mutex lock_;
  std::condition_variable work_;  // a job was queued, or the pool stops
  std::condition_variable done_;  // a job is done
  std::deque<Entry> entries_;     // in queue order; guarded by lock_
  int64_t held_ = 0;              // guarded by lock_
  int64_t mostHeld_ = 0;          // guarded by lock_
  bool stopping_ = false;         // guarded by lock_
  std::vector<std::thread> threads_;  // last: started when everything else is there
};
