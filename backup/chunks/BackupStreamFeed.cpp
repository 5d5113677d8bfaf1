#include "backup/chunks/BackupStreamFeed.h"

#include <algorithm>
#include <climits>

#include "backup/chunks/ChunkManager.h"
#include "backup/db/BackupDB.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelPortSystem.h"

BackupFeedOperation& BackupStreamFeed::Active() const {
  BackupFeedOperation* activeOperation = active_;
  KD_ASSERT(activeOperation != NULL);
  return *activeOperation;
}

void BackupStreamFeed::Feed(BackupFeedOperation& op, const uint8_t* bytes, size_t length, int64_t remaining,
                            bool checkFill) {
  // Each block cut is copied out of the boundary function's buffer, which the next block
  // reuses; cutOffsets_ holds where each starts and its length (0: no block, the fill
  // check alone). At most about kCutBatchBytes wait to be hashed together.
  cutBytes_.clear();
  cutOffsets_.clear();
  while (length > 0) {
    int count = int(std::min<size_t>(length, INT_MAX));
    const int offered = count;
    const bool boundary = op.boundary.AddData(&bytes, &count);
    length -= size_t(offered - count);
    if (boundary) {
      int blockLength = 0;
      const uint8_t* block = op.boundary.GetBlock(&blockLength);
      cutOffsets_.emplace_back(cutBytes_.size(), size_t(blockLength));
      cutBytes_.insert(cutBytes_.end(), block, block + blockLength);
      if (cutBytes_.size() >= kCutBatchBytes) StoreCutBlocks(op, remaining, checkFill);
    }
  }
  StoreCutBlocks(op, remaining, checkFill);
}

void BackupStreamFeed::StoreCutBlocks(BackupFeedOperation& op, int64_t remaining, bool checkFill) {
  if (cutOffsets_.empty()) return;
  cutBlocks_.clear();
  for (const auto& [offset, blockLength] : cutOffsets_) {
    if (blockLength == 0) continue;
    BlockHashPool::Item& item = cutBlocks_.emplace_back();
    item.data = cutBytes_.data() + offset;
    item.length = blockLength;
  }
  hashPool_.HashAll(cutBlocks_.data(), cutBlocks_.size());
  size_t next = 0;
  for (const auto& cut : cutOffsets_) {
    if (cut.second > 0) {
      const BlockHashPool::Item& item = cutBlocks_[next++];
      StoreHashedBlock(op, item.data, int(item.length), item.digest);
    }
    if (checkFill) chunks_.CheckChunkFill(remaining);
  }
  cutBytes_.clear();
  cutOffsets_.clear();
}

void BackupStreamFeed::BeginStream(int) {
  BackupFeedOperation& op = Active();
  const uint8_t header[2] = {2, uint8_t(GetPlatformType())};
  // With the block sizes in use no boundary falls this early; should one, it is stored
  // like any other rather than dropping the bytes after it.
  Feed(op, header, sizeof header, -1, false);
  op.fileRecord.size += 2;
  op.fileRecord.dataOffset += 2;
}

void BackupStreamFeed::WriteMetadata(const void* bytes, size_t length) {
  WriteData(bytes, length, -1);
  Active().fileRecord.dataOffset += int64_t(length);
}

void BackupStreamFeed::EndMetadata() {
  BackupFeedOperation& op = Active();
  if (op.fileRecord.dataOffset > 0) FlushBlock(false);
}

void BackupStreamFeed::WriteData(const void* bytes, size_t length, int64_t remaining) {
  BackupFeedOperation& op = Active();
  if (op.cancelRequested && op.cancelRequested->load(std::memory_order_relaxed))
    KD_THROW(xOperationAborted, "Backup cancelled");
  op.fileRecord.size += int64_t(length);
  op.bytesRead.fetch_add(int64_t(length), std::memory_order_relaxed);
  Feed(op, static_cast<const uint8_t*>(bytes), length, remaining, true);
}

void BackupStreamFeed::SetAttribute(const char* name, const char* value) {
  Active().fileRecord.metadata.SetPair(name, value);
}

void BackupStreamFeed::FlushBlock(bool allowInline) {
  BackupFeedOperation& op = Active();
  for (bool first = true;; first = false) {
    int length = 0;
    const uint8_t* block = op.boundary.GetBlock(&length);
    if (length == 0) return;
    if (first && allowInline && op.fileRecord.blockIds.Count() == 0 && length <= kInlineLimit) {
      op.fileRecord.blockData.Append(reinterpret_cast<const char*>(block), unsigned(length));
      op.fileBytesStored += length;
      return;
    }
    // At the end of the file, the bytes after a fallback cut make one more block.
    const bool more = allowInline && op.boundary.CarryPending();
    StoreBlock(op, block, length, allowInline && !more);
    if (!more) return;
  }
}

void BackupStreamFeed::StoreBlock(BackupFeedOperation& op, const uint8_t* block, int length, bool lastOfFile) {
  uint8_t digest[16];
  hasher_.Reset();
  hasher_.Update(block, size_t(length));
  hasher_.Final(digest);
  StoreHashedBlock(op, block, length, digest, lastOfFile);
}

void BackupStreamFeed::StoreHashedBlock(BackupFeedOperation& op, const uint8_t* block, int length,
                                        const uint8_t digest[16], bool lastOfFile) {
  try {
    // Blocks left waiting by a file that failed are packed now and count for no file
    // (with file marks, the file's start mark does that).
    if (!fileMarks_ && op.fileRecord.blockIds.Count() == 0) chunks_.FinishPacking();
    long long entry = chunks_.FindActiveBlock(digest);
    if (entry == -1) {
      int cleanupIndex = CleanupIndexCurrent;
      entry = db_.FindBlock(digest, cleanupIndex);
      if (entry != -1 && cleanupIndex != CleanupIndexCurrent) entry |= kBlockIdRaiseToCurrent;
    }
    if (entry == -1) {
      entry = db_.NextBlockId();
      chunks_.AddBlock(entry, block, length, digest, lastOfFile && !fileMarks_);
    }
    op.fileRecord.blockIds.Add(entry);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BackupStreamFeed::BeginFileAttempt() {
  if (fileMarks_) chunks_.BeginFileMark();
}

void BackupStreamFeed::EndFile() {
  FlushBlock(true);
  chunks_.CheckChunkFill(0);
  if (fileMarks_) {
    chunks_.EndFileMark();
    return;
  }
  // The file's new records, once all of them are packed.
  Active().fileBytesStored += chunks_.FinishPacking();
}

void BackupStreamFeed::ReleaseIdleMemory() {
  std::vector<uint8_t>().swap(cutBytes_);
  std::vector<std::pair<size_t, size_t>>().swap(cutOffsets_);
  std::vector<BlockHashPool::Item>().swap(cutBlocks_);
}
