// IGarbageCollectionHelper: the local collector of a format 2.0 disk's cleanup sessions,
// which repacks a vault's chunks on this computer when the storage gateway cannot
// (backup/GarbageCollectionHelper is the collector; the disk owns one and hands it the
// session calls, KestrelDiskAdv::GCStart and the others). One session at a time, whose
// id is kLocalCleanupSessionID; every call with another id throws "xAssertFailed".
//
// Threads: the vault's worker thread runs a session; the disk asks HasOpenSession from
// that thread too.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/base/CStr.h"

class KestrelDiskBase;

constexpr char kLocalCleanupSessionID[] = "ONE_AND_ONLY_SESSION_ID";

class IGarbageCollectionHelper {
 public:
  virtual ~IGarbageCollectionHelper() = default;

  // Opens the session for the vault; its chunks go through disk. cancel (may be null):
  // the cleanup's cancel flag, read until Complete; once set, the session's waits and
  // retries end with "xOperationAborted". A second Start while a session is open throws
  // "xAssertFailed".
  virtual CStr Start(KestrelDiskBase* disk, const char* vaultGUID, const std::atomic<bool>* cancel = nullptr) = 0;
  // A new chunk of the session, empty until runs are copied into it.
  virtual void CreateChunk(const char* sessionID, int64_t chunkID) = 0;
  // Downloads the old chunk and appends the runs the repack text names ("offset TAB
  // length TAB new chunk id" lines) to the session's new chunks.
  virtual bool DownloadAndRepackChunk(const char* sessionID, int64_t chunkID, const char* repackText,
                                      int64_t logID) = 0;
  // Stores the new chunk through the disk and forgets it.
  virtual bool UploadChunk(const char* sessionID, int64_t chunkID, int64_t logID) = 0;
  // Closes the session.
  virtual void Complete(const char* sessionID) = 0;
  virtual bool HasOpenSession() const = 0;
};
