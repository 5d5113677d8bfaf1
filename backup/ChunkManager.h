// ChunkManager, packing half: packs the new blocks of a backup run into chunks of about
// 1 MiB (each block deflated when that makes it shorter and encrypted on its own when the
// disk has a current key), decides when a chunk is closed, finds blocks that are packed
// but not yet committed, and decodes one block record back into the block's bytes. The
// chunk format is in docs/chunk-format.md.
//
// Closed chunks wait in the upload queue. An uploader takes them (TakeQueuedChunk), stores
// Data(), commits the chunk with BackupDB::CommitChunk and only then hands it back
// (ReleaseChunk): until then its blocks stay findable through FindActiveBlock, afterwards
// through BackupDB::FindBlock.
//
// Threads: packing (AddBlock, CheckChunkFill, QueueCurrentChunk, DropCurrentChunk) and
// DecodeBlock run on the vault's worker thread only. FindActiveBlock, TakeQueuedChunk,
// ReleaseChunk and the counters may be used from any thread.
#pragma once

#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "backup/ActiveChunk.h"
#include "disk/ActiveOperation.h"
#include "foundation/base/CStr.h"
#include "foundation/base/KFastMutex.h"
#include "foundation/base/KestrelLASAlloc.h"

class BackupDB;
class KeyManager;

class ChunkManager {
 public:
  static constexpr int kMinChunkSize = 768000;
  static constexpr int kTargetChunkSize = 1048576;
  static constexpr int kMaxChunkSize = 1572864;
  // Largest block the chunker cuts, and so the most a record may inflate to.
  static constexpr int kMaxBlockSize = 1500000;

  // Record flags and header lengths.
  static constexpr uint8_t kRecordCompressed = 1;
  static constexpr uint8_t kRecordEncrypted = 2;
  static constexpr int kRandomLength = 16;
  static constexpr int kPlainHeader = 1;
  static constexpr int kEncryptedHeader = 1 + kRandomLength;

  explicit ChunkManager(BackupDB& db);
  // Releases every chunk still held (nothing is uploaded).
  ~ChunkManager();
  ChunkManager(const ChunkManager&) = delete;
  ChunkManager& operator=(const ChunkManager&) = delete;

  // Where the current key comes from: the online disk's key manager, read anew for every
  // block. Null (the default) or an empty current key: records are stored unencrypted.
  void SetKeyManager(const KeyManager* keys) { keys_ = keys; }

  // Packs one block into the current chunk, first closing the chunk when the block's
  // length would carry it beyond kMaxChunkSize; returns the record's length.
  int AddBlock(int64_t blockId, const uint8_t* data, int length, const uint8_t digest[16]);
  // After a block: closes the current chunk when it is full enough, given the bytes of the
  // file still to come (0 at the end of a file, -1 when not known).
  void CheckChunkFill(int64_t bytesStillToCome);
  // The block id of a digest among the chunks being filled, queued or uploading; -1.
  int64_t FindActiveBlock(const uint8_t digest[16]);
  // Turns one block record into the block's bytes, in place. A record that cannot be
  // decoded throws and leaves the record's contents unspecified: "xAssertFailed" for an
  // encrypted record without a current key or shorter than 18 bytes, "xInvalidBlockData"
  // for an empty record, unknown flags, or compressed data that is not exactly one zlib
  // stream of at most kMaxBlockSize bytes.
  void DecodeBlock(CStr& record);

  // Closes the current chunk: it joins the upload queue.
  void QueueCurrentChunk();
  // Releases the current chunk without queueing it.
  void DropCurrentChunk();
  bool HasCurrentChunk() const { return current_ != nullptr; }

  // The uploader's side. The first queued chunk (no longer queued, still active), or null.
  ActiveChunk* TakeQueuedChunk() { return uploadQueue_.PopFirst(); }
  int QueuedChunkCount() const { return uploadQueue_.Count(); }
  int ActiveChunkCount() const { return activeChunks_.Count(); }
  // Ends a chunk's life: out of the active chunks (its blocks are no longer found here),
  // emptied and back into the pool.
  void ReleaseChunk(ActiveChunk* chunk);

  // Record bytes added to chunks (progress).
  int64_t PackedBytes() const { return packedBytes_.load(std::memory_order_relaxed); }

 private:
  ActiveChunk* AllocateChunk();
  // The deflated length when shorter than length (bytes in compression_), else 0.
  int Deflate(const uint8_t* data, int length);
  // Inflates into compression_; returns the length.
  int Inflate(const uint8_t* data, int length);

  BackupDB& db_;
  const KeyManager* keys_ = nullptr;
  ActiveChunk* current_ = nullptr;  // worker thread only
  KestrelLASAlloc<ActiveChunk, KFastMutex> pool_;
  ActiveChunkQueue uploadQueue_;
  ActiveChunkList activeChunks_;
  // Guards the block indexes of active chunks against look-ups while they change.
  KFastMutex indexLock_;
  std::atomic<int64_t> packedBytes_{0};

  // Worker thread only: zlib streams set up once and reset per block, the buffer that
  // serves both directions, and the cipher of one record at a time.
  z_stream deflater_{};
  z_stream inflater_{};
  // kMaxBlockSize bytes: a deflated block is shorter than the block, an inflated one at
  // most a block.
  std::unique_ptr<uint8_t[]> compression_;
  ActiveOperation cipher_;
};
