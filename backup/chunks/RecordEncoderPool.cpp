/*
 * Hands blocks from one owner thread to encoder threads through a shared queue and lets the owner
 * collect the results. A slot goes through Acquire, Submit, Wait or IsDone, then Release. Submit
 * queues it, Run takes it off, encodes it outside the lock and sets done. The lock covers the
 * queue, the done flags and stopping_, while the counts of held slots and bytes have no lock
 * because the owner alone touches them. Encoding failures travel in the slot's error, so the owner
 * must look there before using the record.
 */
#include "backup/chunks/RecordEncoderPool.h"

#include <pthread.h>

#include <algorithm>

#include "backup/chunks/ChunkManager.h"
#include "foundation/threads/KestrelThread.h"

RecordEncoderPool::RecordEncoderPool(int threads, BlockCompressorFactory factory) {
  if (threads < 0) threads = 0;
  const int slots = threads == 0 ? 1 : kSlotsPerThread * threads;
  for (int i = 0; i < slots; i++) {
    slots_.push_back(std::make_unique<Slot>());
    slots_.back()->index = i;
  }
  // The owner encodes only without threads.
  for (int i = 0; i < std::max(threads, 1); i++)
    encoders_.push_back(std::make_unique<BlockRecordEncoder>(factory ? factory() : NewBlockCompressor()));
  try {
    for (int i = 0; i < threads; i++) {
      BlockRecordEncoder* encoder = encoders_[size_t(i)].get();
      threads_.emplace_back([this, encoder] { Run(*encoder); });
      // Linux takes at most 15 characters plus the terminator here; this name has 14.
      pthread_setname_np(threads_.back().native_handle(), "RecordEncoders");
    }
  } catch (const std::system_error& e) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      // A constructor that throws runs no destructor, so the threads already started are stopped
      // and joined here; destroying a joinable std::thread would end the process.
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
    KD_THROW(xFailed, "Could not start thread RecordEncoders: %s", e.what());
  }
}

RecordEncoderPool::~RecordEncoderPool() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
}

RecordEncoderPool::Slot* RecordEncoderPool::Acquire(int length) {
  // With 4 threads, 8 slots are granted whatever their size. If those hold 2 MiB each, the 16 MiB
  // are used up and a ninth block gets null until a release.
  if (heldSlots_ >= 2 * ThreadCount() && heldBytes_ + length > kHeldBytes) return nullptr;
  for (auto& slot : slots_) {
    if (slot->held) continue;
    slot->held = true;
    heldSlots_++;
    heldBytes_ += length;
    slot->done = false;
    slot->error.reset();
    slot->recordLength = 0;
    // Release subtracts this same length, so it must stay unchanged while the slot is held or
    // heldBytes_ drifts.
    slot->length = length;
    if (slot->input.size() < size_t(length)) slot->input.resize(size_t(length));
    if (slot->record.size() < size_t(length) + ChunkManager::kEncryptedHeader)
      slot->record.resize(size_t(length) + ChunkManager::kEncryptedHeader);
    return slot.get();
  }
  return nullptr;
}

void RecordEncoderPool::Encode(Slot& slot, BlockRecordEncoder& encoder) {
  try {
    slot.recordLength = encoder.Encode(slot.input.data(), slot.length, slot.key.c_str(), slot.record.data());
  } catch (KDException& e) {
    slot.error = std::make_unique<KDException>(e);
  } catch (const std::exception& e) {
    slot.error = std::make_unique<KDException>(KD_EXCEPTION(xFailed, "Block %lld: %s", slot.blockId, e.what()));
  }
}

void RecordEncoderPool::Submit(Slot* slot, bool soon) {
  KD_ASSERT(slot && slot->held);
  if (threads_.empty()) {
    Encode(*slot, *encoders_.back());
    std::lock_guard<std::mutex> guard(lock_);
    slot->done = true;
    return;
  }
  size_t queued;
  {
    std::lock_guard<std::mutex> guard(lock_);
    queue_.push_back(slot);
    queued = queue_.size();
  }
  // Small blocks wake a thread in batches: a wake-up costs the owner about as much as
  // encoding a few kilobytes. One nobody took wakes the threads when it is waited for.
  if (soon || slot->length >= kWakeAtOnceLength || queued >= kWakeBatch) work_.notify_one();
}

bool RecordEncoderPool::IsDone(Slot* slot) {
  std::lock_guard<std::mutex> guard(lock_);
  return slot->done;
}

void RecordEncoderPool::Wait(Slot* slot) {
  std::unique_lock<std::mutex> lock(lock_);
  if (slot->done) return;
  // Slots queued in a batch not yet complete have woken no thread: every slot queued up
  // to this one is work for a thread now.
  const auto at = std::find(queue_.begin(), queue_.end(), slot);
  if (at != queue_.end()) {
    // With 4 threads, a slot third in the queue wakes three of them; from the fourth place on, all
    // are woken.
    const size_t ahead = size_t(at - queue_.begin()) + 1;
    if (ahead >= threads_.size())
      work_.notify_all();
    else
      for (size_t i = 0; i < ahead; i++) work_.notify_one();
  }
  done_.wait(lock, [slot] { return slot->done; });
}

void RecordEncoderPool::Release(Slot* slot) {
  KD_ASSERT(slot && slot->held);
  slot->held = false;
  heldSlots_--;
  heldBytes_ -= slot->length;
  if (slot->index >= std::max(2 * ThreadCount(), 1) && slot->input.capacity() > kKeptBufferLength) {
    std::vector<uint8_t>().swap(slot->input);
    std::vector<uint8_t>().swap(slot->record);
  }
}

void RecordEncoderPool::Run(BlockRecordEncoder& encoder) {
  LowerCurrentThreadPriority(kThreadPriorityDrop);
  for (;;) {
    Slot* slot;
    {
      std::unique_lock<std::mutex> lock(lock_);
      work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping alone does not end a thread: the queue is emptied first, so submitted slots are
      // still encoded before the join.
      if (queue_.empty()) return;
      slot = queue_.front();
      queue_.pop_front();
    }
    Encode(*slot, encoder);
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Setting done under the lock also makes the record and error written by Encode visible to
      // the owner that reads done under it.
      slot->done = true;
    }
    done_.notify_all();
  }
}
