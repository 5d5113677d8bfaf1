// Records and special values of the vault database (BackupDB). Plain data: a record
// belongs to whoever holds it; none has a lock of its own.
#pragma once

#include <cstdint>
#include <set>
#include <utility>

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelArray.h"
#include "foundation/base/KestrelList.h"

// Cleanup indexes. A cleanup index is a week number, (time + gcoffset) / 604800; these
// two lie above every week. Current: the row belongs to the newest backup of its job
// (also the `lastbackupid` of a current file version). Forever: the job keeps old
// versions for ever. 0 marks a row of a discarded backup, expired at the next cleanup.
constexpr int CleanupIndexCurrent = 2000000000;
constexpr int CleanupIndexForever = 1999999999;
constexpr int64_t kSecondsPerWeek = 604800;
constexpr int64_t kSecondsPerDay = 86400;

// The week index of a time for a vault's gcoffset.
inline int WeekIndex(int64_t time, int64_t gcoffset) { return static_cast<int>((time + gcoffset) / kSecondsPerWeek); }

// `state` of a backups row.
enum BackupRowState : int {
  kBackupInProgress = 0,
  kBackupCompleted = 1,
  kBackupDiscarded = 2,
  kCleanupCompleted = 3,
  kCleanupStarted = 4,
  kCleanupFailed = 5,
  kCleanupCancelled = 6,
  kCleanupDeletingChunks = 7,
  kValidationStarted = 8,
  kValidationFailed = 9,
  kValidationCancelled = 10,
  kValidationCompleted = 11,
};

// Bits of the `type` of a file version; 0 is a regular file.
constexpr int kFileTypeDirectory = 1;
constexpr int kFileTypeLink = 2;
constexpr int kFileTypeSpecial = 4;

// `status` bits of a search result row.
constexpr int kSearchFileNew = 1;
constexpr int kSearchFileDeleted = 2;
constexpr int kSearchFileUpdated = 4;

// `action` of a repack instruction.
constexpr int kInstructionNewChunk = 0;
constexpr int kInstructionOldChunkEmptied = 1;
constexpr int kInstructionNewChunkCompleted = 2;

// An element of BackupFileRecord::blockIds with this bit set names a block that already
// existed with an older cleanup index: adding the version raises it to current.
constexpr long long kBlockIdRaiseToCurrent = static_cast<long long>(0x8000000000000000ULL);
inline long long BlockIdOf(long long element) { return element & ~kBlockIdRaiseToCurrent; }

// One version of a file, directory or link: the in-memory form of a `files` row with
// its ordered block list.
struct BackupFileRecord : KestrelListNode<1> {
  BackupFileRecord() { Clear(); }
  BackupFileRecord(const BackupFileRecord&) = delete;
  BackupFileRecord& operator=(const BackupFileRecord&) = delete;

  // Every number 0, the strings and the block list empty (the list keeps its storage).
  void Clear();
  // Everything into to (cleared first); the strings are moved out of this one.
  void MoveTo(BackupFileRecord& to);

  int64_t fileId;
  int64_t directoryId;
  int64_t deviceId;
  int64_t deviceFileId;
  CStr metadata;  // packed name/value pairs; bytes, may hold NULs
  CStr filename;
  CStr blockData;  // the whole stream of a short entry kept inline; bytes
  int64_t size;    // length of the whole backup stream
  int64_t dataOffset;
  int type;
  int64_t lastModified;
  int addedInBackupId;
  int backupJobId;
  KestrelBasicArray<long long, KNullMutex> blockIds{50, 25};
};

// One completed backup.
struct BackupInfo : KestrelListNode<1> {
  int backupId = 0;
  int64_t startDate = 0;
};

// One job that writes into the vault.
struct BackupJob : KestrelListNode<1> {
  int backupJobId = 0;
  CStr guid;
  int cleanupDays = 0;
};

struct DirectoryInfo : KestrelListNode<1> {
  int64_t directoryId = 0;
  CStr path;
};

// Bytes 0-7 or 8-15 of an MD5 digest as a big-endian signed 64-bit value (the `hash1`
// and `hash2` of a block).
inline int64_t DigestHalf(const uint8_t* bytes) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | bytes[i];
  return static_cast<int64_t>(v);
}

// Where a block of a file version lies, and the halves of its MD5 (both 0 for a block
// whose chunk was found missing).
struct BlockLocation : KestrelListNode<1> {
  int64_t chunkId = 0;
  int offset = 0;
  int size = 0;
  int64_t hash1 = 0;
  int64_t hash2 = 0;
};

// A live block of a chunk being repacked; elements come from a KestrelArrayLAS pool.
struct BlockToRepack : KestrelListNode<1> {
  int64_t blockId = 0;
  int offset = 0;
  int size = 0;
  int cleanupIndex = 0;
};

// One run of a repack: length bytes at offset of the old chunk, appended to a new chunk.
struct RepackRun {
  int offset = 0;
  int length = 0;
  int64_t newChunkId = 0;
};

// One row of the search result with its directory's path.
struct BackupSearchFile {
  int64_t oldFileId = 0;
  int64_t size = 0;
  CStr path;
  CStr filename;
  int type = 0;
  int status = 0;
  // The entry the search found: device and inode (0 for a deleted one).
  int64_t deviceId = 0;
  int64_t deviceFileId = 0;
};

// One block of a stored chunk, as the chunk commit records it.
struct CommittedBlock {
  uint8_t digest[16];  // MD5 of the block as cut, before compression and encryption
  int64_t blockId;
  int32_t size;    // bytes of the block's record in the chunk
  int32_t offset;  // position of the record in the chunk
};

// Ids of chunks, blocks, file versions or validations; operations that take one run their
// statement per id in ascending order.
using VaultIdSet = std::set<int64_t>;
// (new block id, old block id): a stored block with the content of a lost one. Ordered by
// the new id, then the old.
using BlockReplacementSet = std::set<std::pair<int64_t, int64_t>>;

// One entry of a restore listing: a subdirectory (full path) or a file of a backup (name).
struct BackupListingEntry {
  const char* path;
  bool isDirectory;
  int64_t fileSize;
  int64_t modifiedTime;
};

using BackupInfoList = KestrelList<BackupInfo, KNullMutex, 0>;
using BackupJobList = KestrelList<BackupJob, KNullMutex, 0>;
using DirectoryInfoList = KestrelList<DirectoryInfo, KNullMutex, 0>;
using BlockLocationList = KestrelList<BlockLocation, KNullMutex, 0>;
using BackupFileRecordList = KestrelList<BackupFileRecord, KNullMutex, 0>;
