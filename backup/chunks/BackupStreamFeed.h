// BackupStreamFeed: the backup engine's side of a file's backup stream (KFileAccess calls
// it as IBackupCallback). It runs the stream through the active backup operation's
// boundary function and, for every finished block, decides whether the block is kept
// inline in the file record, reused (found among the active chunks or in the vault
// database) or packed as a new block into a chunk. The stream's layout is in
// docs/backup-stream.md, the boundaries in docs/block-boundaries.md.
//
// The blocks one WriteData call finishes are hashed together (on a BlockHashPool, with
// helper threads when hashThreadsSetting asks for them), then looked up and packed in
// their order, each followed by its chunk-fill check, as if each
// had been stored when it was cut.
//
// Threads: the vault's worker thread only, one file at a time (the hash pool's threads
// only hash). The cancel flag is set from other threads; bytesRead is read by progress
// reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "backup/chunks/BlockHashPool.h"
#include "backup/chunks/RabinBoundaryFunction.h"
#include "backup/db/BackupData.h"
#include "foundation/crypto/MD5Hasher.h"
#include "foundation/port/KBackupStreamCallbacks.h"

class BackupDB;
class ChunkManager;

// What the feed works on: the part of a running backup that holds the file being read.
// A backup run owns one (it embeds the 1.5 MB block buffer, so it lives on the heap).
struct BackupFeedOperation {
  // cancelRequested: the run's cancel flag (null: never cancelled).
  explicit BackupFeedOperation(const std::atomic<bool>* cancelRequested = nullptr) : cancelRequested(cancelRequested) {}
  BackupFeedOperation(const BackupFeedOperation&) = delete;
  BackupFeedOperation& operator=(const BackupFeedOperation&) = delete;

  // Before each file: the file's block-size parameters, an empty block buffer, the
  // newly-stored count 0. The caller clears the file record.
  void BeginFile(int minBlockSize, int divisor, int maxBlockSize) {
    boundary.BeginFile(minBlockSize, divisor, maxBlockSize);
    fileBytesStored = 0;
  }

  const std::atomic<bool>* const cancelRequested;
  RabinBoundaryFunction boundary;
  // size, dataOffset, metadata, blockData and blockIds are filled by the feed.
  BackupFileRecord fileRecord;
  // Every stream byte fed, over the whole run.
  std::atomic<int64_t> bytesRead{0};
  // Bytes the current file added to the vault: inline bytes and new records.
  int64_t fileBytesStored = 0;
};

class BackupStreamFeed : public IBackupCallback {
 public:
  // Blocks are looked up in db and packed into chunks; hashThreads helpers hash them
  // besides the worker.
  BackupStreamFeed(BackupDB& db, ChunkManager& chunks, int hashThreads = BlockHashPool::DefaultThreads())
      : db_(db), chunks_(chunks), hashPool_(hashThreads) {}

  // The operation fed from now on; null when none is running (every call then throws
  // "xAssertFailed").
  void SetActiveOperation(BackupFeedOperation* operation) { active_ = operation; }
  BackupFeedOperation* GetActiveOperation() const { return active_; }

  // The two header bytes: their count (2) and this platform's code.
  void BeginStream(int version) override;
  void WriteMetadata(const void* bytes, size_t length) override;
  // Ends the block of header and metadata, so the file's data starts a new block.
  void EndMetadata() override;
  // Throws "xOperationAborted" when the run was cancelled.
  void WriteData(const void* bytes, size_t length, int64_t remaining) override;
  void SetAttribute(const char* name, const char* value) override;

  // Stores the finished block. allowInline marks the end of the file: a first and only
  // block of fewer than 100 bytes goes into the record's blockData, and a block that
  // ended at a fallback cut is followed by the rest of the bytes held.
  void FlushBlock(bool allowInline);
  // The end of a file's stream: the final flush, then the chunk-fill check. Without file
  // marks it waits for the file's records and adds their bytes to fileBytesStored; with
  // them it ends the file's mark, and those bytes come with ChunkManager::TakePackedFile.
  void EndFile();

  // With file marks the records of a file are packed while the next files are read:
  // BeginFileAttempt before each attempt at a file.
  void SetFileMarks(bool on) { fileMarks_ = on; }
  void BeginFileAttempt();

  // Between operations: frees the buffers of the blocks cut by a read.
  void ReleaseIdleMemory();

  static constexpr int kInlineLimit = 99;

 private:
  BackupFeedOperation& Active() const;
  // Feeds bytes, storing each block the boundary function finishes.
  void Feed(BackupFeedOperation& op, const uint8_t* bytes, size_t length, int64_t remaining, bool checkFill);
  // lastOfFile: the block ends the file's stream, so its record is awaited next.
  void StoreBlock(BackupFeedOperation& op, const uint8_t* block, int length, bool lastOfFile = false);
  // Hashes the blocks Feed has cut, then stores each in its order with its fill check.
  void StoreCutBlocks(BackupFeedOperation& op, int64_t remaining, bool checkFill);
  static constexpr size_t kCutBatchBytes = 4 << 20;
  // StoreBlock with the block's digest already made.
  void StoreHashedBlock(BackupFeedOperation& op, const uint8_t* block, int length, const uint8_t digest[16],
                        bool lastOfFile = false);

  BackupDB& db_;
  ChunkManager& chunks_;
  BackupFeedOperation* active_ = nullptr;
  bool fileMarks_ = false;
  MD5Hasher hasher_;
  BlockHashPool hashPool_;
  // The blocks cut by one Feed call: their bytes one after another, each one's offset and
  // length, and the blocks to hash (kept between calls).
  std::vector<uint8_t> cutBytes_;
  std::vector<std::pair<size_t, size_t>> cutOffsets_;
  std::vector<BlockHashPool::Item> cutBlocks_;
};
