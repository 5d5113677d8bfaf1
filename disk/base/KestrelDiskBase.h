// KestrelDiskBase: what every online-disk format shares: the local caches (cache
// database, directory cache, file cache), the key manager, the running operations, the
// change notices to observers, the access check, the activity-log lines and the generic
// algorithms of reading, writing, copying, moving and deleting, which the formats
// complete through their object-level slots (UploadFileObject and the others below).
// KestrelDiskBulk adds the storage binding; docs/online-disk.md has the whole family.
//
// Threads: any number of threads call the operations at once (request threads, the
// write-back thread, sync and backup workers, the caches' own threads through
// IDirectoryProvider). Configure, SetLogger, Shutdown and the destructor belong to the
// disk's owner. The running-operation list has its own lock; the caches and the
// database lock internally. Observers are told on the thread that made the change.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "disk/base/KestrelDiskAPI.h"
#include "disk/base/VersionArchive.h"
#include "disk/cache/CacheDB.h"
#include "disk/cache/DirectoryCache.h"
#include "disk/cache/FileCache.h"
#include "disk/vocabulary/ActiveOperation.h"
#include "disk/vocabulary/BackupObjectInfo.h"
#include "disk/vocabulary/FileChangeEvent.h"
#include "disk/vocabulary/IDirectoryProvider.h"
#include "disk/vocabulary/KeyManager.h"
#include "disk/vocabulary/VaultObjectNames.h"

class BandwidthReporter;
class BucketConfig;
class IKDActivityLog;
class KDException;
class KestrelOnlineCheck;
class MD5Hasher;
class S3RequestSigner;
struct RateLimiterPair;

class KestrelDiskBase : public KestrelDiskAPI, public IDirectoryProvider, public FileChangeObservable {
  // The write-back queue checks and streams with the disk's own helpers.
  friend class KestrelDiskAsync;

 public:
  // Shutdown waits this long for running operations to end after cancelling them.
  static constexpr int kShutdownWaitMs = 30000;
  static constexpr int kShutdownPollMs = 10;
  // Pieces of a read served from the file cache.
  static constexpr size_t kCachedReadPiece = 1048576;

  KestrelDiskBase();
  ~KestrelDiskBase() override;
  KestrelDiskBase(const KestrelDiskBase&) = delete;
  KestrelDiskBase& operator=(const KestrelDiskBase&) = delete;

  // ---- KestrelDiskAPI (CreateDirectory and SetAttributes are the format's)

  // Served from a current cached copy when there is one (no activity line); otherwise
  // downloaded, decrypted and, unless noCache, kept in the file cache.
  void ReadFile(const char* path, DiskDataCallback callback, void* userData, bool noTracking, bool noCache,
                int64_t logID) override;
  // Uploads through the format (UploadFileObject), keeps the plaintext in the file cache
  // unless noCache, and tells the observers: change 4 for a new file, 1 for a replaced one.
  void WriteFile(const char* path, int64_t size, DiskDataSource source, void* userData, bool noCache, bool noTracking,
                 const CStr* attributes, int64_t* bytesWritten, CStr* etag, int64_t logID,
                 const BackupJobConfig* archiveOverride) override;
  std::unique_ptr<DirectoryEntry> GetFileInfo(const char* path) override;
  std::unique_ptr<DirectoryList> GetDirectoryListing(const char* path, bool* found) override;
  // A file through CopyFileObject, a directory tree through CopyDirectoryObjects; one
  // change notice for the destination (3 moved, 1 copied) with the source as old path.
  // A directory cannot go into itself ("xInvalidDirectory").
  void CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool noCache,
                    int64_t logID) override;
  void DeletePath(const char* path, int64_t logID, const BackupJobConfig* archiveOverride) override;
  // The note of a replace set aside, in the cache database's keyvalues (SetAsideReplace.h).
  void NoteSetAside(const char* aside, const char* destination, const char* origin) override;
  void EndSetAside(const char* aside) override;
  // Removes the archived versions (below archivePath) older than days (-1: the disk's
  // archiveDuration; below that: nothing) beyond the minArchiveCount newest of each
  // file, every version beyond maxArchiveCount, and the folders this empties; then
  // stores the time of the cleanup ("lastarchivetime").
  void ArchiveCleanup(int days) override;
  void CheckConsistency(bool fix) override;
  CStr GetOperationReportXML() override;
  OperationReport* GetOperationReport(OperationReport* report) override;
  bool HasAccess(int bits) override;
  // The elements of the running operations inside "<activeOperations>" of the report.
  void WriteActiveOperationsXML(CStr& xml);

  // ---- operations of the disk family

  // Deletes the directory and everything below it; *cancel (when given) stops it
  // between entries with "xOperationAborted", leaving what was deleted deleted.
  virtual void DeleteDirectoryTree(const char* path, const std::atomic<bool>* cancel, int64_t logID,
                                   const BackupJobConfig* archiveOverride);
  // The format's check: counts what failed, what was fixed, the files and directories.
  virtual void RunConsistencyCheck(int& failed, int& fixed, int& files, int& directories, bool fix) = 0;
  // Cache maintenance; never throws (a failure is reported as a warning).
  virtual void ClearFileCache();
  virtual void ClearDirectoryCache();
  virtual bool SupportsAttributes() { return true; }
  virtual void ExpireFileCache();
  // Writes dirty listings back first.
  virtual void ExpireDirectoryCache();
  virtual void SetRateLimiter(RateLimiterPair* limiters) = 0;
  // Cancels every running operation, waits up to kShutdownWaitMs (KClock) for them to
  // end, then stops the caches. Returns also when an operation ignores its cancel flag.
  virtual void Shutdown();
  // Sets the cancel flag of the operation with that id, or of every one for -1.
  virtual void CancelOperation(int operationID);
  // Binds the disk to its storage and opens its caches and keys; once ("xAlreadyConfigured").
  virtual void Configure(BucketConfig* config, S3RequestSigner* signer, BandwidthReporter* reporter) = 0;
  // Applies the settings of a changed configuration (their modified flags tell which).
  virtual void ApplySettings(BucketConfig* config) = 0;
  virtual void SetLoginTicket() = 0;
  virtual void SetPlusServer() = 0;
  // True while operations run.
  virtual bool IsBusy();

  // ---- version archive and upload policy (disk/base/KestrelDiskArchive.cpp)

  // Whether the current version of path (size bytes) is kept before it is replaced or,
  // with isDelete, deleted: not for paths inside the archive, ".DS_Store" and excluded
  // folders or types; as the settings (the override's archiveConfig when it has its
  // own) and archiveFlag (bit 1 backup runs, bit 2 everything else) say.
  bool ShouldArchive(const char* path, int64_t logID, bool isDelete, int64_t size,
                     const BackupJobConfig* archiveOverride);
  // The archive name of the current version of path: archivePath + folder + "/" +
  // ["._"] "ARCHIVE" + %010llu time + "-" + leaf. False when archiving is off (no
  // absolute archivePath) or this version (versionKey, when not 0) was archived a
  // moment ago. A "._" companion takes the time of its file when that was archived
  // recently (paired). A name an earlier version holds (one archived in the same second)
  // is never reused: the time goes on to the next second whose name is free.
  bool MakeArchiveName(const char* path, int64_t versionKey, bool& paired, CStr& archiveName, uint64_t& archiveTime);
  void RememberArchivedFile(const char* path, int64_t versionKey, uint64_t archiveTime, bool paired);
  // Deletes the versions of the archived file beyond the newest maxArchiveCount.
  void TrimArchivedVersions(const char* archiveName, int64_t logID, const BackupJobConfig* archiveOverride);
  // "lastarchivetime" of the cache database; 0 when missing or unreadable.
  int64_t ReadLastArchiveTime();
  // Failures are reported, not thrown.
  void WriteLastArchiveTime(int64_t time);
  // Files of 1 MiB and more go through the storage gateway's block-level update, those
  // of 5 MiB and more may resume, when the disk's setting and the account allow it.
  bool UseDeltaUpdate(const char* path, int64_t size);
  bool UseResumableUpload(const char* path, int64_t size);
  // Seconds since 1970 of archive names and archive cleanups: the system clock unless a
  // test installs another (before the disk is used).
  void SetArchiveClock(CacheDB::Clock clock) { archiveClock_ = std::move(clock); }

  // ---- backup-vault storage
  // The backup engine keeps its vaults in the disk through these; format 2.0 stores them
  // (KestrelDiskAdv), the other formats keep none and answer "xNotImplemented". Called
  // from a vault's worker thread and its chunk-upload threads.

  virtual std::vector<BackupVaultInfo> GetBackupVaultList();
  // One record per snapshot (its parts merged), in listing order.
  virtual std::vector<BackupDatabaseInfo> GetBackupDatabaseList(const char* vaultGUID);
  // One record per stored journal object.
  virtual std::vector<BackupObjectInfo> GetCleanupJournalList(const char* vaultGUID);
  // Streams every part of the snapshot (or journal) to data (context: its user data).
  virtual void DownloadBackupDatabase(const char* vaultGUID, int sequence, bool cleanupJournal, HTTPDataCallback data,
                                      void* context, int64_t logID);
  // Stores size bytes from source as the snapshot (or journal); baseSequence (1 or more)
  // names the snapshot whose parts a block-level update may start from. Answers the bytes
  // sent.
  virtual int64_t UploadBackupDatabase(const char* vaultGUID, int sequence, int baseSequence, bool cleanupJournal,
                                       int64_t size, HTTPBodySource source, void* context, int64_t logID);
  // Stores the number of the vault's newest snapshot in an object read by name.
  virtual void WriteNewestSnapshotNumber(const char* vaultGUID, int sequence);
  // The number WriteNewestSnapshotNumber stored last; -1 when the vault has no such object.
  virtual int ReadNewestSnapshotNumber(const char* vaultGUID);
  // bodyMD5 (or null) takes every byte handed to data, once, as it arrives.
  virtual void DownloadChunk(const char* vaultGUID, int64_t chunkID, HTTPDataCallback data, void* context,
                             int64_t logID, MD5Hasher* bodyMD5 = nullptr);
  // dataMD5 (16 bytes, or null): the MD5 of the source's bytes, known beforehand; the
  // store's answer is checked against it and the bytes are not hashed on their way out.
  // True when the store's answer confirmed the bytes: its ETag was a plain MD5 (32 hex
  // digits, quoted or not) equal to theirs. An ETag naming another MD5 fails the upload
  // ("xContentVerificationFailed"); false for an answer without ETag or with one of
  // another form (a multipart upload's "<hex>-<parts>", say), which tells nothing.
  virtual bool UploadChunk(const char* vaultGUID, int64_t chunkID, int64_t size, HTTPBodySource source, void* context,
                           int64_t logID, const unsigned char* dataMD5 = nullptr);
  virtual void DeleteChunk(const char* vaultGUID, int64_t chunkID, int64_t logID);
  // Stores the vault's name object; with the three former values (all or none) the former
  // name object goes afterwards.
  virtual void CreateBackupVaultName(const char* backupGUID, const char* configGUID, const char* machineID,
                                     const char* computerName, int64_t timeStamp, const char* formerConfigGUID,
                                     const char* formerMachineID, const char* formerComputerName);
  virtual void DeleteBackupVault(const char* vaultGUID, int64_t logID);
  virtual void DeleteBackupDatabase(const char* vaultGUID, int sequence, int64_t logID);
  // At most maxCount chunks of the vault (none for 0).
  virtual std::vector<ChunkObjectInfo> GetChunkList(const char* vaultGUID, int maxCount);
  // The ids of chunkIDs whose chunk object does not exist.
  virtual std::set<int64_t> FindMissingChunks(const char* vaultGUID, const std::set<int64_t>& chunkIDs);
  // The stored chunk object as its storage describes it: size and, when its ETag is an
  // MD5, that MD5. False when the object does not exist.
  virtual bool GetChunkObjectInfo(const char* vaultGUID, int64_t chunkID, ChunkObjectInfo& info);
  // A cleanup session that repacks the vault's chunks: on the storage gateway or on this
  // computer. Answers the session id the other calls pass. cancel (not owned, may be
  // null): the cleanup's cancel flag, which ends the session's waits and retries on this
  // computer with "xOperationAborted"; it must outlive the session.
  virtual CStr GCStart(const char* vaultGUID, int64_t logID, const std::atomic<bool>* cancel = nullptr);
  virtual void GCCreateChunk(const char* sessionID, int64_t chunkID, int64_t logID);
  virtual bool GCDownloadAndRepackChunk(const char* vaultGUID, const char* sessionID, int64_t chunkID,
                                        const char* repackText, int64_t logID);
  virtual bool GCUploadChunk(const char* vaultGUID, const char* sessionID, int64_t chunkID, int64_t logID);
  virtual void GCComplete(const char* sessionID, int64_t logID);
  virtual bool IsChunkValidationEnabled();
  // Chunk uploads the storage serves well at once, for backup jobs that do not name a
  // count: object stores take several requests at once, and past four more in flight did
  // not store faster (docs/performance.md).
  virtual int PreferredUploadStreams() const { return 4; }

  // ---- service side

  // The activity log of the operation lines (not owned); null writes none.
  void SetLogger(IKDActivityLog* logger) { logger_.store(logger, std::memory_order_release); }
  IKDActivityLog* Logger() const { return logger_.load(std::memory_order_acquire); }
  // The checker asked to probe again after a network failure (not owned); null: the
  // process's own.
  void SetOnlineCheck(KestrelOnlineCheck* online);
  // The checker in use (null: the process's own).
  KestrelOnlineCheck* OnlineCheck() const { return online_.load(std::memory_order_acquire); }
  // A change another computer made (event source 2): drops what the caches hold of it.
  void OnRemoteFileChange(const FileChangeEvent& event);
  // The progress callback of gateway copies (a GatewayProgress): percent of the
  // operation's maximum; throws "xOperationAborted" when the operation was cancelled.
  static void OnGatewayProgress(int percent, void* operation);
  // The machine key of gateway calls: the settings' configGUID.
  CStr MachineKey() const;

  BucketConfig* Config() const { return config_.load(std::memory_order_acquire); }
  bool IsConfigured() const { return configured_.load(std::memory_order_acquire); }
  KeyManager& Keys() { return keys_; }
  CacheDB& Database() { return cacheDB_; }
  DirectoryCache& Directories() { return directoryCache_; }
  FileCache& Files() { return fileCache_; }
  ActiveOperationList& ActiveOperations() { return activeOperations_; }

 protected:
  // ---- object-level slots of the formats

  // Stores the file's object: pulls the (already hashed and encrypted) content from
  // source with sourceContext, updates the parent's cached listing, archives the old
  // version when asked. bytesWritten and etag may be null.
  virtual void UploadFileObject(const char* path, int64_t size, const CStr* attributes, DiskDataSource source,
                                void* sourceContext, ActiveOperation& operation, int64_t* bytesWritten, CStr* etag,
                                int64_t logID, const BackupJobConfig* archiveOverride) = 0;
  // Streams the file's object to the handlers (context: their user data).
  virtual void ReadFileObject(const char* path, HTTPDataCallback data, HTTPHeaderCallback header, void* context) = 0;
  virtual void DeleteFileObject(const DirectoryEntry& entry, int64_t logID, const BackupJobConfig* archiveOverride) = 0;
  virtual void DeleteDirectoryObject(const DirectoryEntry& entry, int64_t logID) = 0;
  // Whether another entry still lists the directory's children (format 2.0, after a move
  // cut short): its delete then removes the directory's own entry only.
  virtual bool SharesChildren(const DirectoryEntry&) { return false; }
  virtual void CopyDirectoryObjects(const DirectoryEntry& entry, const char* destination, bool move, bool noCache,
                                    ActiveOperation& operation, int64_t logID) = 0;
  virtual void CopyFileObject(const DirectoryEntry& entry, const char* destination, bool move, bool noCache,
                              int64_t logID) = 0;
  // The prefix of user-metadata header names ("x-amz-meta-").
  virtual const char* GetMetadataPrefix() = 0;

  // ---- helpers of the formats

  // For CreateDirectory: false for the root and for an existing directory (nothing to
  // do), true for a new one; "xInvalidFilename" for a name that is not UTF-8 or ends in
  // '/', "xFileExists" when a file has the name. through: the disk whose view of the
  // path counts (the write-back queue passes itself).
  bool CheckNewDirectoryName(const char* path);
  bool CheckNewDirectoryName(KestrelDiskAPI& through, const char* path);
  // "xAccessDenied" unless bucketAccess shares a bit with bits.
  void CheckAccess(int bits);
  void NotifyFileChange(const char* path, int kind, int change);
  void NotifyCopyMove(const char* destination, const char* source, int kind, int change);
  // Deletes the tree below and including the directory entry (not the root).
  void DeleteTree(const DirectoryEntry& entry, const std::atomic<bool>* cancel, int64_t logID,
                  const BackupJobConfig* archiveOverride);
  // Deletes the file's object, its cached copy and its entry in the parent's listing.
  void DeleteFileEntry(const DirectoryEntry& entry, int64_t logID, const BackupJobConfig* archiveOverride);
  void StreamCachedFile(FILE* file, DiskDataCallback callback, void* userData, ActiveOperation& operation);
  // The same from a descriptor read by position, length bytes.
  void StreamCachedDescriptor(int fd, int64_t length, DiskDataCallback callback, void* userData,
                              ActiveOperation& operation);
  // Archive helpers: the disk's exclusion lists, the expiry walk of one archive folder
  // (answers the versions kept) and the filter of an archive folder's listing (entries
  // that are neither folders nor archived versions go).
  bool IsExcludedArchiveType(const char* path);
  bool IsExcludedArchiveFolder(const char* path);
  int ExpireArchives(const char* folder, int64_t cutoff, ActiveOperation& operation, int64_t logID);
  void FilterArchiveListing(DirectoryList& listing, const char* folder);
  int64_t ArchiveNow() const;
  // WriteFile, telling the observers only with notify (a copy tells them once itself).
  void StoreFile(const char* path, int64_t size, DiskDataSource source, void* userData, bool noCache, bool noTracking,
                 const CStr* attributes, int64_t* bytesWritten, CStr* etag, int64_t logID,
                 const BackupJobConfig* archiveOverride, bool notify);

  // An activity line of a finished operation ("OK") or of a failure (its identifier and
  // message); a network failure first makes the online check probe again.
  void LogSuccess(int64_t logID, int opType, const char* path, int64_t size, int64_t bytes, int64_t start);
  void LogFailure(const KDException& e, int64_t logID, int opType, const char* path, int64_t size, int64_t bytes,
                  int64_t start);
  void CheckNetwork(const KDException& e);

  void SetConfig(BucketConfig* config) { config_.store(config, std::memory_order_release); }
  void SetConfigured(bool configured) { configured_.store(configured, std::memory_order_release); }
  // The disk's name for activity lines ("" before Configure).
  CStr BucketName() const;
  // Stops the caches' threads. The most derived class whose state those threads reach
  // calls it in its destructor (Shutdown does it for a disk shut down properly).
  void StopCacheThreads();

 private:
  CacheDB cacheDB_;  // before the caches, which use it until they go
  DirectoryCache directoryCache_;
  FileCache fileCache_;
  KeyManager keys_;
  ActiveOperationList activeOperations_;
  RecentArchiveList recentArchives_;
  CacheDB::Clock archiveClock_;  // set before use; empty: the system clock
  std::atomic<BucketConfig*> config_{nullptr};
  std::atomic<bool> configured_{false};
  std::atomic<IKDActivityLog*> logger_{nullptr};
  std::atomic<KestrelOnlineCheck*> online_{nullptr};
};
