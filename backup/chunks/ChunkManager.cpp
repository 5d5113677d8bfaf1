/*
 * Packs blocks into chunks in the order they were added, although their records are encoded in
 * parallel and may finish in another order. AddBlock copies a block into an encoder slot and
 * appends a step to steps_; PackSteps works from the front of that queue and stops, or waits, at
 * the first unfinished record. File marks and fill checks travel through the same queue, so they
 * take effect exactly between the blocks they were issued between. indexLock_ covers the changes
 * to the queue and the move of a block into its chunk, which lets FindActiveBlock see it in one
 * place or the other.
 */
#include "backup/chunks/ChunkManager.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "backup/chunks/BlockRecordEncoder.h"
#include "backup/db/BackupDB.h"
#include "disk/vocabulary/KeyManager.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelDigest.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelEncoding.h"
#include "foundation/threads/KestrelThread.h"

namespace {

constexpr int kInitialChunks = 5;
constexpr int kChunkGrowthPercent = 25;
// A chunk never holds more: the block that would pass the maximum opens a new chunk, and
// a record is at most its header longer than its block.
constexpr unsigned kChunkCapacity = ChunkManager::kMaxChunkSize + ChunkManager::kEncryptedHeader;

}  // namespace

KestrelSetting packingThreadsSetting("packingThreads", "0");
KestrelSetting decodeThreadsSetting("decodeThreads", "0");
KestrelSetting decodeBytesSetting("decodeBytes", "8388608");

int ChunkManager::DefaultPackingThreads() {
  const long long set = std::strtoll(packingThreadsSetting.Get().c_str(), nullptr, 10);
  // Zero, a negative number or text that is not a number falls through to the CPU count; a
  // positive value is limited only by kMaxPackingThreads, not by the default's lower cap.
  if (set > 0) return int(std::min<long long>(set, kMaxPackingThreads));
  return std::clamp(UsableCpuCount(), 1, kDefaultPackingThreadsCap);
}

int ChunkManager::DefaultDecodeThreads() {
  const long long set = std::strtoll(decodeThreadsSetting.Get().c_str(), nullptr, 10);
  if (set > 0) return int(std::min<long long>(set, kMaxPackingThreads));
  return std::clamp(UsableCpuCount(), 1, kDefaultDecodeThreadsCap);
}

int64_t ChunkManager::DefaultDecodeBytes() {
  const long long set = std::strtoll(decodeBytesSetting.Get().c_str(), nullptr, 10);
  // A value that is not positive falls back to the setting's own default, 8388608 bytes.
  return set > 0 ? int64_t(set) : std::strtoll(decodeBytesSetting.Default(), nullptr, 10);
}

ChunkManager::ChunkManager(BackupDB& db)
    : db_(db),
      pool_(kChunkGrowthPercent),
      packingThreads_(DefaultPackingThreads()),
      decodeThreads_(DefaultDecodeThreads()),
      decodeBytes_(DefaultDecodeBytes()) {
  pool_.Grow(kInitialChunks);
}

ChunkManager::~ChunkManager() {
  // The threads that may use chunks stop before any chunk is released, and DiscardSteps waits for
  // the encoders still working in slots.
  StopPrefetch();
  StopUploadThreads();
  DiscardSteps();
  // The current chunk is on activeChunks_ too, so the last loop releases it.
  current_ = nullptr;
  while (uploadQueue_.PopFirst()) {
  }
  while (ActiveChunk* chunk = activeChunks_.First()) ReleaseChunk(chunk);
}

void ChunkManager::SetPackingThreads(int threads) {
  // Waiting steps point to slots of the encoder pool, which is dropped below and made again at the
  // next use.
  KD_ASSERT(steps_.empty());
  threads = std::clamp(threads, 1, kMaxPackingThreads);
  if (threads == packingThreads_) return;
  packingThreads_ = threads;
  encoders_.reset();
}

void ChunkManager::SetCompressorFactory(BlockCompressorFactory factory) {
  KD_ASSERT(steps_.empty());
  compressorFactory_ = std::move(factory);
  encoders_.reset();
}

RecordEncoderPool& ChunkManager::Encoders() {
  // One thread of its own would only add hand-overs: 1 encodes on the worker thread.
  if (!encoders_)
    encoders_ = std::make_unique<RecordEncoderPool>(packingThreads_ > 1 ? packingThreads_ : 0, compressorFactory_);
  return *encoders_;
}

ActiveChunk* ChunkManager::AllocateChunk() {
  ActiveChunk* chunk = pool_.Alloc();
  try {
    chunk->Begin(db_.NextChunkId(), kChunkCapacity);
  } catch (KDException& e) {
    // Without an id or its buffer the chunk goes back to the pool and never gets onto
    // activeChunks_.
    chunk->Release();
    pool_.Free(chunk);
    KD_RETHROW(e);
  }
  activeChunks_.AddTail(chunk);
  KD_LOG(5, "Allocated Chunk:  ID = %lld", chunk->Id());
  return chunk;
}

void ChunkManager::ReleaseChunk(ActiveChunk* chunk) {
  KD_ASSERT(chunk);
  {
    // Taken off the list under the lock, so a look-up under way finishes before the chunk's memory
    // is given back.
    KScopedLock guard(indexLock_);
    activeChunks_.Remove(chunk);
  }
  chunk->Release();
  pool_.Free(chunk);
}

void ChunkManager::DropCurrentChunk() {
  // Blocks still waiting to be packed are dropped as well, not only those already in the chunk.
  DiscardSteps();
  if (!current_) return;
  ActiveChunk* chunk = current_;
  current_ = nullptr;
  ReleaseChunk(chunk);
}

void ChunkManager::ReleaseIdleMemory() {
  // Anything waiting, open, active or uploading still uses this memory, so nothing is freed then.
  if (!steps_.empty() || current_ || activeChunks_.Count() > 0 || UploadsRunning()) return;
  encoders_.reset();
  pool_.FreeAll();
  pool_.Grow(kInitialChunks);
}

void ChunkManager::AddBlock(int64_t blockId, const uint8_t* data, int length, const uint8_t digest[16],
                            bool waitedFor) {
  KD_LOG(5, "CHUNK MANAGER: ADDBLOCK. Chunk not null = %d, BlockLength = %d, maxChunkSize = %d", current_ != nullptr,
         length, kMaxChunkSize);
  KD_ASSERT(length > 0 && length <= kMaxBlockSize);
  try {
    RecordEncoderPool& encoders = Encoders();
    // Packs what is already finished, which frees slots before one is asked for.
    PackSteps(false);
    RecordEncoderPool::Slot* slot;
    // Every slot is held by a step waiting for its record: the first one frees one.
    while (!(slot = encoders.Acquire(length))) {
      encoders.Wait(steps_.front().slot);
      PackSteps(false);
    }
    slot->blockId = blockId;
    std::memcpy(slot->digest, digest, sizeof slot->digest);
    // The slot has its own copy, so the caller may reuse its buffer once this returns.
    std::memcpy(slot->input.data(), data, size_t(length));
    // The current key as it is now, for this block.
    slot->key = keys_ ? keys_->GetCurrentKey() : CStr();
    {
      KScopedLock guard(indexLock_);
      // In the queue before the encoding starts, so a second block with this digest is found from
      // here on.
      steps_.push_back({slot, 0});
    }
    encoders.Submit(slot, waitedFor);
    PackSteps(false);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Works off the queue from the front. If the first record is unfinished and the second is done, a
// call without wait packs neither, since packing the second would change the order. With untilFile
// it stops as soon as a finished file can be taken.
void ChunkManager::PackSteps(bool wait, bool untilFile) {
  while (!steps_.empty()) {
    if (untilFile && !packedFiles_.empty()) return;
    const PackStep step = steps_.front();
    if (!step.slot) {
      // The mark leaves the queue before it runs, so one that throws while closing a chunk is not
      // run again by the next call. step is a copy for that reason.
      PopStep();
      RunMark(step);
      continue;
    }
    if (!encoders_->IsDone(step.slot)) {
      if (!wait) return;
      encoders_->Wait(step.slot);
    }
    PackFirstRecord();
  }
}

void ChunkManager::RunMark(const PackStep& step) {
  switch (step.kind) {
    case StepKind::kFillCheck:
      CloseIfFull(step.bytesStillToCome);
      break;
    case StepKind::kFileStart:
      fileBytes_ = 0;
      fileError_.reset();
      break;
    case StepKind::kFileEnd:
      packedFiles_.push_back({std::exchange(fileBytes_, 0), std::move(fileError_)});
      fileError_.reset();
      break;
    case StepKind::kBlock:
      break;
  }
}

// Decides whether a failure to pack is kept for the file's result (true) or thrown on by the
// caller (false). Without marks, or when the operation was aborted, it is thrown. Each failed
// block's id is noted, but a file keeps only its first error.
bool ChunkManager::KeepPackFailure(int64_t blockId, const KDException& e) {
  if (!marking_ || e.FindCode(xOperationAborted)) return false;
  failedBlocks_.insert(blockId);
  if (!fileError_) fileError_ = std::make_unique<KDException>(e);
  return true;
}

void ChunkManager::BeginFileMark() {
  marking_ = true;
  // With an empty queue every earlier block is packed already, so the mark can run at once without
  // changing the order.
  if (!steps_.empty()) {
    KScopedLock guard(indexLock_);
    steps_.push_back({nullptr, 0, StepKind::kFileStart});
    return;
  }
  RunMark({nullptr, 0, StepKind::kFileStart});
}

void ChunkManager::EndFileMark() {
  KD_ASSERT(marking_);
  // Counts the files ended but not yet handed out; TakePackedFile lowers it.
  markedFiles_++;
  if (!steps_.empty()) {
    KScopedLock guard(indexLock_);
    steps_.push_back({nullptr, 0, StepKind::kFileEnd});
    return;
  }
  RunMark({nullptr, 0, StepKind::kFileEnd});
}

bool ChunkManager::TakePackedFile(PackedFile& file, bool wait) {
  // Packs no further than the first file end. Without wait, false may only mean that a record of
  // the file is still being encoded.
  if (packedFiles_.empty() && !steps_.empty()) PackSteps(wait, true);
  if (packedFiles_.empty()) return false;
  file = std::move(packedFiles_.front());
  packedFiles_.pop_front();
  markedFiles_--;
  return true;
}

// Removes the first step and gives its slot back. A slot must be finished by then, as releasing it
// lets another block use it: PackSteps and DiscardSteps make sure of that first.
void ChunkManager::PopStep() {
  RecordEncoderPool::Slot* slot;
  {
    KScopedLock guard(indexLock_);
    slot = steps_.front().slot;
    steps_.pop_front();
  }
  if (slot) encoders_->Release(slot);
}

void ChunkManager::PackFirstRecord() {
  RecordEncoderPool::Slot* slot = steps_.front().slot;
  try {
    // A copy is thrown because the slot that owns the error is released in the handler below,
    // before the error is used.
    if (slot->error) throw KDException(*slot->error);
    // The test uses the block's length before compression.
    if (current_ && int64_t(current_->Length()) + slot->length > kMaxChunkSize) {
      KD_LOG(5, "CHUNK MANAGER: Finalizing Chunk ID=%lld", current_->Id());
      CloseCurrentChunk();
    }
    if (!current_) current_ = AllocateChunk();
  } catch (KDException& e) {
    // The block is not packed: it is no longer found either.
    const int64_t blockId = slot->blockId;
    PopStep();
    if (KeepPackFailure(blockId, e)) return;
    KD_RETHROW(e);
  }
  const int recordLength = slot->recordLength;
  KD_LOG(5, "Adding Block to Chunk %lld: Block ID = %lld, headLen=%d, dataLen=%d", current_->Id(), slot->blockId,
         (slot->record[0] & kRecordEncrypted) ? kEncryptedHeader : kPlainHeader,
         recordLength - ((slot->record[0] & kRecordEncrypted) ? kEncryptedHeader : kPlainHeader));
  uint8_t* out;
  {
    // From waiting to packed in one step: a look-up finds the block all along.
    KScopedLock guard(indexLock_);
    out = current_->AddRecord(slot->blockId, slot->digest, recordLength);
    steps_.pop_front();
  }
  // The room is reserved under the lock but filled outside it: a look-up goes by digest and need
  // not wait for the copy.
  std::memcpy(out, slot->record.data(), size_t(recordLength));
  // Only after the copy, since the next block may overwrite the slot's record.
  encoders_->Release(slot);
  // Three totals of record bytes, headers included: packedBytes_ keeps running here,
  // packedSinceFinish_ restarts in FinishPacking, and fileBytes_ restarts at file marks.
  packedBytes_.fetch_add(recordLength, std::memory_order_relaxed);
  packedSinceFinish_ += recordLength;
  fileBytes_ += recordLength;
}

void ChunkManager::DiscardSteps() {
  while (!steps_.empty()) {
    // An encoder thread may still be reading or writing this slot.
    if (RecordEncoderPool::Slot* slot = steps_.front().slot) encoders_->Wait(slot);
    PopStep();
  }
  // The marked files go with their blocks.
  marking_ = false;
  fileBytes_ = 0;
  fileError_.reset();
  packedFiles_.clear();
  markedFiles_ = 0;
  failedBlocks_.clear();
}

int64_t ChunkManager::FinishPacking() {
  // If this throws, packedSinceFinish_ is not reset and the next call that succeeds includes those
  // bytes.
  PackSteps(true);
  return std::exchange(packedSinceFinish_, 0);
}

void ChunkManager::CheckChunkFill(int64_t bytesStillToCome) {
  // The check has to see the chunk with all blocks added so far, so it queues behind them.
  if (!steps_.empty()) {
    KScopedLock guard(indexLock_);
    steps_.push_back({nullptr, bytesStillToCome, StepKind::kFillCheck});
    return;
  }
  CloseIfFull(bytesStillToCome);
}

// Closes the current chunk when it is large enough for what follows. Below kMinChunkSize it stays
// open, and at kMaxChunkSize it closes. Between them, with nothing more to come, being above the
// minimum is enough; otherwise it must be above kTargetChunkSize and the coming bytes must not
// fit.
void ChunkManager::CloseIfFull(int64_t bytesStillToCome) {
  if (!current_) return;
  // A negative count means the amount is unknown. Taken as a whole chunk it never fits, so the
  // target size alone decides.
  if (bytesStillToCome < 0) bytesStillToCome = kMaxChunkSize;
  const int64_t n = current_->Length();
  if (n < kMinChunkSize) return;
  bool close;
  if (n >= kMaxChunkSize) {
    close = true;
  } else if (bytesStillToCome == 0 && n > kMinChunkSize) {
    close = true;
  } else if (n < kTargetChunkSize) {
    return;
  } else {
    close = n + bytesStillToCome > kMaxChunkSize && n > kTargetChunkSize;
  }
  KD_LOG(5, "CHECKING CHUNK FILL: Not full");
  if (close) CloseCurrentChunk();
}

int64_t ChunkManager::FindActiveBlock(const uint8_t digest[16]) {
  KScopedLock guard(indexLock_);
  for (const PackStep& step : steps_) {
    // Marks have no slot and are passed over.
    if (step.slot && std::memcmp(step.slot->digest, digest, sizeof step.slot->digest) == 0) {
      KD_LOG(5, "CHUNK MANAGER: Found Block waiting to be packed. Block ID=%lld", step.slot->blockId);
      return step.slot->blockId;
    }
  }
  ActiveChunk* chunk = activeChunks_.LockFirst();
  // An empty list is left without Unlock; once a chunk was returned, every way out of the loop
  // leads to the Unlock below.
  if (!chunk) return -1;
  int64_t blockId = -1;
  for (; chunk; chunk = ActiveChunkList::Next(chunk)) {
    blockId = chunk->FindBlock(digest);
    if (blockId != -1) {
      KD_LOG(5, "CHUNK MANAGER: Found Block. ChunkID=%lld Block ID=%lld", chunk->Id(), blockId);
      break;
    }
  }
  activeChunks_.Unlock();
  return blockId;
}

void ChunkManager::DecodeBlock(CStr& record) {
  try {
    // The key only for an encrypted record: its absence is the decoder's to report.
    CStr key;
    // The compressed bit is masked out, so both kinds of encrypted record get the key. A record
    // with unknown flags gets none and is refused by the decoder for its flags.
    if (!record.IsEmpty() && (uint8_t(record[0]) & ~kRecordCompressed) == kRecordEncrypted && keys_)
      key = keys_->GetCurrentKey();
    // Decoded into a separate string because Decode empties its output first while it still has to
    // read the record. On failure the caller's record is therefore unchanged.
    CStr decoded;
    decoder_.Decode(reinterpret_cast<const uint8_t*>(record.c_str()), int(record.Length()), key, decoded);
    record = std::move(decoded);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}
