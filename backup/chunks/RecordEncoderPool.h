// RecordEncoderPool: encodes chunk records (BlockRecordEncoder) on threads of its own, so
// that blocks are deflated and encrypted on several cores while one thread packs them in
// order. The owner takes a free slot, fills in the block, submits it and later takes the
// record out and releases the slot; it may wait for any slot it submitted. The slots
// bound what is held: at most SlotCount() blocks with their records, and beyond two per
// thread only while the blocks held stay within kHeldBytes (small blocks keep every thread
// busy, large ones do not pile up); a slot beyond two per thread gives back, when
// released, buffers grown past kKeptBufferLength, so a mix of large and small blocks does
// not leave every slot with large buffers. A slot is only a buffer: each thread, and the
// owner, encodes with a record encoder of its own.
//
// With no threads, Submit encodes at once on the caller's thread. With threads, the owner
// never encodes: it is the one thread that reads, cuts and packs in order, and every
// deflate it ran would hold up all of those (when the threads cannot keep up, it sleeps
// and leaves the cores to them). The threads run kThreadPriorityDrop nice levels below
// the owner: they do the bulk of a backup's CPU work, and when they take the cores from
// the owner (and the block hashing it waits for) they soon run out of blocks.
//
// Threads: the owner's thread only (one thread); the pool's threads touch a slot only
// between Submit and the moment it is done.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "backup/chunks/BlockCompressor.h"
#include "backup/chunks/BlockRecordEncoder.h"
#include "foundation/base/CStr.h"
#include "foundation/base/KDException.h"

class RecordEncoderPool {
 public:
  struct Slot {
    // In: the block, what identifies it, and the key it is encrypted under ("" none).
    int64_t blockId = -1;
    uint8_t digest[16] = {};
    int length = 0;
    CStr key;
    std::vector<uint8_t> input;  // at least length bytes
    // Out: the record (recordLength bytes of record), or the failure.
    std::vector<uint8_t> record;
    int recordLength = 0;
    std::unique_ptr<KDException> error;

   private:
    friend class RecordEncoderPool;
    int index = 0;
    bool held = false;  // owner's thread only
    bool done = false;  // guarded by the pool's lock_
  };

  // threads 0: no threads of its own, one slot; otherwise kSlotsPerThread slots per
  // thread. The factory (null: NewBlockCompressor) makes one compressor per thread and one
  // for the owner.
  RecordEncoderPool(int threads, BlockCompressorFactory factory);
  // Stops and joins the threads after the blocks they hold.
  ~RecordEncoderPool();
  RecordEncoderPool(const RecordEncoderPool&) = delete;
  RecordEncoderPool& operator=(const RecordEncoderPool&) = delete;

  int ThreadCount() const { return int(threads_.size()); }
  int SlotCount() const { return int(slots_.size()); }

  // Enough blocks of ordinary files ahead that a packing thread the scheduler holds back
  // rarely stops the owner, who packs in order.
  static constexpr int kSlotsPerThread = 32;
  static constexpr int kThreadPriorityDrop = 10;
  static constexpr int64_t kHeldBytes = int64_t(16) << 20;
  // Above the largest block of ordinary files with its record's header.
  static constexpr size_t kKeptBufferLength = size_t(128) << 10;

  // A free slot, its input sized for length bytes; null when every slot is held, or when
  // two per thread are held and the length would take the blocks held beyond kHeldBytes.
  // The free slot first in order is taken, so slots beyond the most ever held at once
  // never grow their buffers.
  Slot* Acquire(int length);
  // Hands the filled slot to the threads; without threads, encodes it at once on the
  // caller's thread. A block shorter than kWakeAtOnceLength wakes a thread only once
  // kWakeBatch slots are queued, unless soon (the caller waits for its record next);
  // until then it waits for a thread that is awake, or for Wait.
  void Submit(Slot* slot, bool soon = false);
  static constexpr int kWakeAtOnceLength = 65536;
  static constexpr size_t kWakeBatch = 4;
  bool IsDone(Slot* slot);
  // Waits until the slot is done, first waking the threads for it when none has taken it
  // yet. The caller sleeps: it encodes nothing.
  void Wait(Slot* slot);
  // The slot is free again (after its record was taken, or a wait). Beyond two per thread,
  // buffers larger than kKeptBufferLength go with it.
  void Release(Slot* slot);

 private:
  static void Encode(Slot& slot, BlockRecordEncoder& encoder);
  void Run(BlockRecordEncoder& encoder);

  std::vector<std::unique_ptr<Slot>> slots_;
  // One per thread; without threads, the owner's.
  std::vector<std::unique_ptr<BlockRecordEncoder>> encoders_;
  // Owner's thread only: the slots held and their blocks' bytes.
  int heldSlots_ = 0;
  int64_t heldBytes_ = 0;
  std::mutex lock_;
  std::condition_variable work_;      // a slot was submitted, or the pool stops
  std::condition_variable done_;      // a slot is done
  std::deque<Slot*> queue_;           // guarded by lock_
  bool stopping_ = false;             // guarded by lock_
  std::vector<std::thread> threads_;  // last: started when everything else is there
};
