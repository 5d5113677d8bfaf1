// KestrelDiskAPI: an online disk as a file tree. The service, the folder sync, backup
// jobs, restores and the write-back queue all hold this interface; the format classes
// (through KestrelDiskBase), the write-back queue and the path-normalising adapter
// implement it. docs/online-disk.md describes the whole family.
//
// Conventions of every operation:
// - Paths are UTF-8, "/" separated and absolute within the disk ("/Docs/a.txt"); the root
//   is the empty path "".
// - logID chooses the activity log of the operation's line: 0 the daily log, another id
//   a run log (IKDActivityLog::OpenBackupLog).
// - noTracking keeps the transfer out of the disk's list of running operations (no
//   report, no cancel by id); noCache makes it bypass the local file cache.
// - archiveOverride: a backup job whose version-archive settings replace the disk's own
//   when its customArchiveConfig is set; null for the disk's own.
// - A read hands the plaintext to a DiskDataCallback with a context whose userData is the
//   caller's and whose sizes describe the whole transfer. A write pulls plaintext from a
//   DiskDataSource: it writes up to maximum bytes and their count, a count of 0 ends the
//   data, and false means the source failed.
// - Failures are KDExceptions.
//
// Implementations accept calls from any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/base/CStr.h"
#include "net/http/KestrelHTTP.h"

class BackupJobConfig;
class DirectoryList;
class OperationReport;
struct DirectoryEntry;

using DiskDataCallback = HTTPDataCallback;
using DiskDataSource = HTTPBodySource;

// Access bits of HasAccess and of a disk's bucketAccess setting.
constexpr int kDiskAccessRead = 1;
constexpr int kDiskAccessWrite = 2;

class KestrelDiskAPI {
 public:
  virtual ~KestrelDiskAPI() = default;

  // Creates the directory; an existing directory is no error. Its parent must exist.
  virtual void CreateDirectory(const char* path, int64_t logID) = 0;
  virtual void ReadFile(const char* path, DiskDataCallback callback, void* userData, bool noTracking, bool noCache,
                        int64_t logID) = 0;
  // Stores size bytes from the source as the file (created or replaced). attributes:
  // packed name/value pairs for the new entry, null to keep those of a replaced file.
  // bytesWritten and etag (either may be null) receive what was stored.
  virtual void WriteFile(const char* path, int64_t size, DiskDataSource source, void* userData, bool noCache,
                         bool noTracking, const CStr* attributes, int64_t* bytesWritten, CStr* etag, int64_t logID,
                         const BackupJobConfig* archiveOverride) = 0;
  // The entry of the path; null when it does not exist. The root is a directory entry
  // with an empty path.
  virtual std::unique_ptr<DirectoryEntry> GetFileInfo(const char* path) = 0;
  // The directory's entries; an empty list (and found false) when it does not exist.
  virtual std::unique_ptr<DirectoryList> GetDirectoryListing(const char* path, bool* found) = 0;
  virtual void SetAttributes(const char* path, const CStr& attributes, int64_t logID) = 0;
  // Copies or moves a file or a directory tree. Equal paths do nothing.
  virtual void CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool noCache,
                            int64_t logID) = 0;
  virtual void DeletePath(const char* path, int64_t logID, const BackupJobConfig* archiveOverride) = 0;
  // Moves source to destination, never replacing what stands there. When the move fails,
  // source goes back to origin (moved, replacing nothing) or, for a null origin, is
  // deleted, and the failure is thrown all the same. A disk that queues changes undoes so
  // when it gives the move up.
  virtual void MoveOrReturn(const char* source, const char* destination, const char* origin, int64_t logID);
  // A replace that makes its new entry aside first (ReplaceSetAside) notes so before it
  // begins: the aside path, where the entry goes and where it came from (origin, null for
  // a copy); EndSetAside ends the note once every step is carried out or queued. A note
  // an ended process left is resolved at the disk's next start (KestrelDiskAsync::Start).
  // A disk that keeps no local state keeps no note.
  virtual void NoteSetAside(const char* aside, const char* destination, const char* origin) {
    (void)aside;
    (void)destination;
    (void)origin;
  }
  virtual void EndSetAside(const char* aside) { (void)aside; }
  // Removes archived versions older than days (-1: the disk's setting).
  virtual void ArchiveCleanup(int days) = 0;
  virtual void CheckConsistency(bool fix) = 0;
  // The running operations as the XML text of an operation report.
  virtual CStr GetOperationReportXML() = 0;
  // Appends the running operations to report; null asks for a new report, which the
  // caller then owns. Answers the report.
  virtual OperationReport* GetOperationReport(OperationReport* report) = 0;
  // True when the disk's access bits share a bit with bits (kDiskAccess...).
  virtual bool HasAccess(int bits) = 0;
  // A disk that queues changes (the write-back queue) answers a change before it is
  // carried out. This waits at most timeoutMs for the last change the calling thread
  // queued since its last wait: true once it was carried out (at once when nothing is
  // queued, as on every other disk), false when the time passed first or the queue
  // stopped; the failure of a change the queue gave up or dropped is thrown.
  virtual bool AwaitLastChange(int timeoutMs) {
    (void)timeoutMs;
    return true;
  }
};

// True for the root; otherwise whether GetFileInfo finds an entry.
bool PathExists(KestrelDiskAPI& disk, const char* path);

// After a failed MoveOrReturn: source goes back to origin, or is deleted for a null
// origin. An undo that fails too is logged; source then stays where it is.
void ReturnMovedSource(KestrelDiskAPI& disk, const char* source, const char* origin, int64_t logID);

// Creates the directory and every missing parent, the highest first. A path without '/'
// throws "xInvalidDirectory".
void CreateDiskDirectoryTree(KestrelDiskAPI& disk, const char* path, int64_t logID);
