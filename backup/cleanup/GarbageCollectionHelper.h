// GarbageCollectionHelper: the local collector of a format 2.0 disk's cleanup sessions.
// It repacks on this computer what the storage gateway would repack next to the storage:
// new chunks are opened empty, each old chunk is downloaded whole and the runs its repack
// text names ("offset TAB length TAB new chunk id" lines, docs/cleanup-sessions.md) are
// appended to the new chunks, which are then stored through the disk. Records are copied
// as stored, never decoded.
//
// The disk owns one (KestrelDiskAdv::SetCleanupCollector; InstallCleanupCollector below)
// and routes its cleanup-session calls here while the gateway is not used. One session at
// a time, whose id is always kLocalCleanupSessionID.
//
// Transfers are retried: at most kMaxFailures failures are counted before giving up, a
// failure waits kRetryPauseMs first, an unrecoverable one (KDException::IsUnrecoverable)
// ends at once, and while a network error finds the computer offline the helper asks the
// online check once a second until it is back (WaitUntilOnline), without counting that
// time. The session's cancel flag ends a wait or a pause at once and the transfer with
// "xOperationAborted". Every attempt starts afresh: a download from an empty buffer, an
// upload from the first byte.
//
// Threads: the vault's worker thread runs a session; nothing else calls in. The chunk pool
// locks itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backup/db/ActiveChunk.h"
#include "backup/db/BackupData.h"
#include "disk/vocabulary/IGarbageCollectionHelper.h"
#include "foundation/base/CStr.h"
#include "foundation/base/KFastMutex.h"
#include "foundation/base/KestrelLASAlloc.h"

class KestrelDiskBase;

// The runs of a whole repack text for an old chunk of oldLength bytes, in text order. A
// line naming bytes beyond the old chunk, or a field that is not a decimal of its width,
// is "xInvalidBlockData"; lines with other than three fields are skipped.
std::vector<RepackRun> ParseRepackText(std::string_view text, int64_t oldChunkID, unsigned oldLength);

struct HTTPDataReceivedContext;

class GarbageCollectionHelper final : public IGarbageCollectionHelper {
 public:
  static constexpr int kMaxFailures = 50;
  static constexpr int kRetryPauseMs = 1000;
  static constexpr int kInitialChunks = 5;
  static constexpr int kPoolGrowthPercent = 25;
  // The longest old chunk taken in: chunks are written at about 1 MiB, so anything near
  // this is not a chunk of ours ("xFileTooLarge", which ends the retries).
  static constexpr int64_t kMaxChunkBytes = int64_t(64) << 20;

  // Pauses of the retry rule and of the offline wait (milliseconds); the default waits on
  // KClock and ends at once on a cancel.
  using Sleeper = std::function<void(int milliseconds)>;
  // KestrelOnlineCheck::IsOnline(allowCached); the default asks the session disk's
  // online check, else the process's.
  using OnlineQuery = std::function<bool(bool allowCached)>;

  GarbageCollectionHelper();
  ~GarbageCollectionHelper() override;
  GarbageCollectionHelper(const GarbageCollectionHelper&) = delete;
  GarbageCollectionHelper& operator=(const GarbageCollectionHelper&) = delete;

  // "xAssertFailed" with "kestrelDisk != NULL", "backupGUID != NULL" or, while a session
  // is open, "gcSessionID.IsEmpty()". cancel: the cleanup's flag, read until Complete.
  CStr Start(KestrelDiskBase* kestrelDisk, const char* backupGUID, const std::atomic<bool>* cancel = nullptr) override;
  // Every call below first checks the session id ("xAssertFailed",
  // "session_check == gcSessionID").
  // A chunk id already open in the session: "xAssertFailed".
  void CreateChunk(const char* sessionID, int64_t chunkID) override;
  // The whole text is checked against the downloaded chunk before any run is copied, so
  // a refused text leaves the new chunks as they were: a line naming bytes beyond the
  // old chunk, or a field that is not a decimal of its width, is "xInvalidBlockData"; a
  // run for a chunk not open, "xAssertFailed" ("destinationChunk != NULL"). Lines with
  // other than three fields (the empty part after the last newline) are skipped.
  bool DownloadAndRepackChunk(const char* sessionID, int64_t chunkID, const char* repackText, int64_t logID) override;
  // Stores the chunk's bytes (its object replaced) and forgets it, also when the retries
  // give up. A chunk not open: "xAssertFailed" ("chunkToUpload != NULL").
  bool UploadChunk(const char* sessionID, int64_t chunkID, int64_t logID) override;
  // Closes the session; chunks created and never uploaded are given back unstored.
  void Complete(const char* sessionID) override;
  bool HasOpenSession() const override { return !gcSessionID_.IsEmpty(); }

  // Set while no session runs.
  void SetSleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }
  void SetOnlineQuery(OnlineQuery online) { online_ = std::move(online); }

  // The session's new chunks not yet uploaded, and the chunk buffers held by the pool
  // (free and in use), for tests.
  int OpenChunkCount() const { return int(openChunks_.size()); }
  int PoolTotal() const { return pool_.Total(); }
  int PoolFree() const { return pool_.FreeCount(); }

 private:
  void CheckSession(const char* session_check) const;
  ActiveChunk* TakeBuffer(int64_t chunkID);
  void GiveBack(ActiveChunk* chunk);
  // The old chunk's bytes into buffer, retried.
  void DownloadChunk(ActiveChunk& buffer, int64_t chunkID, int64_t logID);
  // Parses and checks the whole text, then appends every run.
  void CopyRuns(const ActiveChunk& oldChunk, const char* repackText);
  // Runs transfer until it succeeds or the retry rule gives up (the last failure passes on).
  void WithRetries(const char* what, int64_t chunkID, const std::function<void()>& transfer);
  bool IsOnline(bool allowCached) const;
  bool IsCancelled() const { return cancel_ && cancel_->load(std::memory_order_acquire); }
  void Pause(int milliseconds);

  static void OnChunkData(const char* bytes, int length, HTTPDataReceivedContext& context);
  static bool ReadChunk(char* buffer, int* count, int maximum, void* context);

  KestrelDiskBase* disk_ = nullptr;  // the session's disk (the owner); set by Start
  KestrelLASAlloc<ActiveChunk, KFastMutex> pool_{kPoolGrowthPercent};
  std::unordered_map<int64_t, ActiveChunk*> openChunks_;  // the session's new chunks, by id
  CStr gcSessionID_;                                      // empty while no session is open
  CStr backupGUID_;
  const std::atomic<bool>* cancel_ = nullptr;  // the session's; null while none is open
  Sleeper sleeper_;
  OnlineQuery online_;
};

// Gives a format 2.0 disk its own GarbageCollectionHelper (the disk owns and destroys
// it); other disks keep no vaults and are left alone. Answers whether one was installed.
// The owner of the disk calls this once, right after creating it.
bool InstallCleanupCollector(KestrelDiskBase& disk);
