// BlockDecoderPool: decodes a restore's block records (BlockRecordDecoder) and takes each
// block's MD5 on threads of its own, ahead of the one thread that takes the blocks back in
// the order it queued them. Two counts are bounded, each by bytesHeld:
// - the records of the jobs not yet decoded (what they keep of their chunks): a job may
//   be queued while they and its own record fit, or when nothing is queued;
// - the decoders' output: a job being decoded counts the most its block can be
//   (ChunkManager::kMaxBlockSize for a compressed record, else the record's length), a
//   decoded one its block's length until it is taken. A thread starts a job only while
//   that fits, or when nothing is decoded or being decoded.
// So many small compressed records can wait to be decoded at once while the memory the
// decoders may fill stays bounded.
//
// With one thread (or none) no thread is started: Take decodes on the caller's thread.
// A job no thread has started when it is taken is decoded by the caller too (its block is
// the caller's at once, outside the output count); the first job of an empty queue wakes
// no thread until another follows it. A stored record (not compressed) is always left to
// the caller: its decrypt and MD5 cost less on the thread that writes the block than the
// hand-over and the block's bytes moving between cores, so the threads decode compressed
// records only.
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

// Whether the MD5 of data has the halves hash1 and hash2 (as the vault database holds them).
bool BlockMatchesDigest(const CStr& data, int64_t hash1, int64_t hash2);

class BlockDecoderPool {
 public:
  struct Job {
    // In: the chunk holding the record and where the record lies in it, the key ("" for a
    // record that is not encrypted), the block's MD5 as the vault database holds it, and
    // whether that MD5 is to be taken (false: digestMatches stays false, the owner
    // decides).
    CStr chunk;
    int offset = 0;
    int size = 0;
    CStr key;
    int64_t hash1 = 0;
    int64_t hash2 = 0;
    bool checkDigest = true;
    // The owner's, handed back as they are.
    int64_t chunkId = -1;
    bool encrypted = false;
    bool provesKey = false;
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
  // Whether a job for a record of recordSize bytes may be queued now (asked before it is
  // filled in).
  bool HasRoom(int recordSize) const;
  void Queue(std::unique_ptr<Job> job);
  // The first job queued and not yet taken, once decoded; null when there is none.
  std::unique_ptr<Job> Take();
  // Waits for the jobs under way and forgets every job.
  void Clear();
  int QueuedCount() const;
  // Seams: the most output bytes counted at once, and the most record bytes of jobs not
  // yet decoded, since the pool was made.
  int64_t MostHeld() const;
  int64_t MostWaiting() const;

 private:
  enum class State { kQueued, kDecoding, kDone };
  struct Entry {
    std::unique_ptr<Job> job;
    State state = State::kQueued;
    int64_t record = 0;   // counted in waiting_ until decoded
    int64_t counted = 0;  // counted in held_ from the start of its decoding
    bool forThreads = false;
  };

  static int64_t CountOf(const Job& job);
  // A compressed record, decoded on the pool's threads; the others are the taker's.
  static bool ForThreads(const Job& job);
  static void Decode(Job& job, BlockRecordDecoder& decoder);
  // The first entry for the threads that none has started, when a thread may start it now
  // (lock_ held); null.
  Entry* StartableQueued();
  // Whether a job for the threads waits for one (lock_ held).
  bool AnyQueued() const;
  // Marks the entry as being decoded and counts its output (lock_ held).
  void Start(Entry& entry);
  // Wakes a thread that waits for room, if any (lock_ held).
  void MadeRoom();
  // Marks the entry done and counts its block (lock_ held).
  void Finish(Entry& entry);
  void Run();

  const int64_t bytesHeld_;
  BlockRecordDecoder ownDecoder_;  // the owner's, for jobs it decodes itself
  mutable std::mutex lock_;
  std::condition_variable work_;      // a job was queued, room was made, or the pool stops
  std::condition_variable done_;      // a job is done
  std::deque<Entry> entries_;         // in queue order; guarded by lock_
  int64_t held_ = 0;                  // output counted; guarded by lock_
  int64_t waiting_ = 0;               // records of jobs not yet decoded; guarded by lock_
  int64_t mostHeld_ = 0;              // guarded by lock_
  int64_t mostWaiting_ = 0;           // guarded by lock_
  int roomWaiters_ = 0;               // threads waiting with a job queued; guarded by lock_
  bool stopping_ = false;             // guarded by lock_
  std::vector<std::thread> threads_;  // last: started when everything else is there
};
