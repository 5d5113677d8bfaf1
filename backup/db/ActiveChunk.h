// ActiveChunk: a chunk between its first block and its commit: the records packed so far
// (docs/chunk-format.md) and an index of its blocks by MD5, so that a block packed but not
// yet in the vault database is found again. Chunks come from ChunkManager's pool and keep
// their buffers between uses, so packing allocates nothing per block.
//
// Threads: the vault's worker thread fills a chunk; once closed it is read by one upload
// thread (its data and blocks for the commit). ChunkManager serialises AddRecord and
// FindBlock under its index lock, so look-ups may run on any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "backup/db/BackupData.h"
#include "foundation/base/CStr.h"
#include "foundation/base/KestrelList.h"

class ActiveChunk : public KestrelListNode<2> {
 public:
  // Link 0: the upload queue or the uploading list; link 1: every active chunk.
  static constexpr int kQueueLink = 0;
  static constexpr int kActiveLink = 1;

  ActiveChunk() = default;
  ActiveChunk(const ActiveChunk&) = delete;
  ActiveChunk& operator=(const ActiveChunk&) = delete;

  // -1 while the chunk is free.
  int64_t Id() const { return id_; }
  // The chunk object's bytes: the records one after another.
  const CStr& Data() const { return data_; }
  unsigned Length() const { return data_.Length(); }
  // The MD5 of Data() (16 bytes) and its hex text, computed at the first call after the
  // chunk's last change (the upload, its check and the commit share it). Only once the
  // chunk is closed.
  const unsigned char* DataMD5() const;
  const CStr& DataMD5Hex() const;
  // The blocks in the order they were packed, as the chunk commit records them.
  const CommittedBlock* Blocks() const { return blocks_.data(); }
  size_t BlockCount() const { return blocks_.size(); }

  // Takes the chunk into use under that id, with room for capacity bytes.
  void Begin(int64_t id, unsigned capacity);
  // Appends a record of recordLength bytes for the block and returns where its bytes go
  // (valid until the next change of the chunk).
  uint8_t* AddRecord(int64_t blockId, const uint8_t digest[16], int recordLength);
  // Appends bytes copied as they are stored elsewhere (a run of records moved by a
  // repack); the block index is left alone.
  void Append(const char* bytes, unsigned length) {
    md5_.Clear();
    data_.Append(bytes, size_t(length));
  }
  // Takes back the last record (one whose bytes could not be written).
  void RemoveLastRecord();
  // The id of the block with that MD5 in this chunk, -1 when there is none.
  int64_t FindBlock(const uint8_t digest[16]) const;
  // Empties the chunk and sets its id to -1; buffers keep their size.
  void Release();

 private:
  void Rehash(size_t slotCount);

  int64_t id_ = -1;
  CStr data_;
  mutable CStr md5_;                         // DataMD5Hex's answer, "" until asked
  mutable unsigned char md5Bytes_[16] = {};  // DataMD5's, valid while md5_ is not empty
  std::vector<CommittedBlock> blocks_;
  // Open addressing by the digest's first 8 bytes: block number + 1, 0 for an empty slot.
  // At most half full; the size is a power of two.
  std::vector<uint32_t> slots_;
};

using ActiveChunkQueue = KestrelList<ActiveChunk, KFastMutex, ActiveChunk::kQueueLink>;
using ActiveChunkList = KestrelList<ActiveChunk, KFastMutex, ActiveChunk::kActiveLink>;
