// KestrelDiskAdv: the online-disk format 2.0 (docs/format-2.0.md). The file tree lies in
// a flat bucket without listing objects: every entry is one pointer object named
// "<parent marker>/<marker>/<kind>/<name>..." (disk/format20/AdvObjectNames.h), a directory is
// listed by one prefix listing of its marker, and a file's content is the data object of
// its marker. Moving a directory therefore rewrites one pointer object whatever lies
// below it, and metadata changes leave the content alone. A pointer object's ETag is its
// directory's version, which other computers compare with their cached listings.
//
// Every change writes the new pointer object before the old one goes, so an interrupted
// change leaves the old entry, the new one or both, never neither; the next listing
// resolves two pointers of one name (the older is renamed aside, or deleted when both
// carry the same marker).
//
// The storage binding comes from KestrelDiskS3 (KestrelDiskAdvS3). As IConverterDestination
// it takes over the tree of a disk being converted. No lock of its own:
// every operation runs on its caller's thread; the caches and requests lock themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "disk/base/KestrelDiskBulk.h"
#include "disk/vocabulary/IConverterDestination.h"
#include "disk/vocabulary/IGarbageCollectionHelper.h"
#include "net/storage/BaseStorageRequest.h"

class BackendOptions;

class KestrelDiskAdv : public KestrelDiskBulk, public IConverterDestination {
 public:
  // A listing leaves out an entry that a newer pointer replaces (its "replaces" metadata)
  // while that pointer is younger than this, and retires it after.
  static constexpr int64_t kReplacedKeepSeconds = 3600;
  // The metadata of a new pointer that names the marker of the entry it replaces.
  static constexpr const char* kReplacesMetadata = "replaces";

  KestrelDiskAdv();
  ~KestrelDiskAdv() override;

  // ---- KestrelDiskAPI

  // "xInvalidPath" "Create Directory - invalid path: %s" for a path without '/'; an
  // existing directory is left as it is (no access needed); a missing parent:
  // "xParentDirectoryNotFound".
  void CreateDirectory(const char* path, int64_t logID) override;
  // Writes the entry's pointer object under its new name, then removes the old one.
  // Unchanged attributes write and log nothing; the root is left alone.
  void SetAttributes(const char* path, const CStr& attributes, int64_t logID) override;
  // Checks the whole bucket and repairs what it finds (AdvConsistencyCheck); without fix
  // it only reports.
  void RunConsistencyCheck(int& failed, int& fixed, int& files, int& directories, bool fix) override;

  // ---- IDirectoryProvider

  // The listing of the directory's marker; null when the directory (or its parent) has
  // no entry. A pointer object found missing is written anew (mustFlush set) once the
  // parent was listed again; duplicate names are resolved (mustFlush set).
  std::unique_ptr<DirectoryList> FetchDirectoryListing(const char* path, CStr& etag, bool& mustFlush) override;
  // A directory's version is its pointer object's ETag (read from storage); a file's is
  // its marker. True (etag replaced) when it differs from etag, or the path has no entry.
  bool FetchDirectoryObject(const char* path, bool directory, CStr& etag, int64_t* modifiedTime) override;
  // Rewrites the directory's pointer object with new random bytes; a path without entry
  // only loses its cached listing.
  void TouchDirectory(const char* path, CStr& etag) override;

  // Whether the disk keeps the replaced versions of path, for a write of any kind.
  bool KeepsReplacedVersions(const char* path);
  // The marker that the pointer object's "replaces" metadata names; false when it names
  // none. Throws when the pointer cannot be read.
  bool ReadReplacedMarker(const char* pointer, CStr& marker);

  // ---- names

  // A new marker for the time now.
  static CStr NewMarker();
  // The pointer-object name of an entry (the name field encrypted when the disk
  // encrypts names).
  CStr BuildPointerObjectName(const char* leafName, const char* marker, const char* parentMarker, bool isDirectory,
                              int64_t size, int32_t blockSize, const CStr& attributes);
  // "0.dir" for the root; otherwise the name from the entry and its parent's marker
  // ("xParentDirectoryNotFound" "Missing parent directory for: %s" when the parent has
  // no entry, "xMissingMarker" for an entry without marker).
  CStr GetPointerObjectName(const DirectoryEntry& entry);
  // "ROOT" for the root; false when the path has no entry; "xMissingMarker" for an
  // entry without one.
  bool GetMarkerForPath(const char* path, CStr& marker);
  // Decrypts a listed name field in place with the entry's marker.
  void DecryptName(CStr& nameField, const char* marker);
  // The data object of the path's file ("xFileNotFound" "File not found: %s").
  CStr GetFileObjectName(const char* path) override;

  // ---- keys

  // Rewrites "0.key" under the new password (creating it, and the disk's key, when the
  // disk has none) and loads the keys; a wrong old password: "xIncorrectBucketPassword".
  void ChangeBucketPassword(const char* oldPassword, const char* newPassword, bool encryptFileNames,
                            const KestrelStringArray* legacyKeys);

  // ---- moves, copies, imports, archives

  // The entry's pointer object under newPath (same marker), then the old one removed and
  // the cached listings of both parents updated; answers the new pointer's ETag. The
  // move's note is written before the new pointer and removed after the old one. A move
  // onto a file names that file's marker (replacedMarker) in the new pointer's "replaces"
  // metadata. A file whose own replaced version is still to be retired is not moved
  // (RequireReplacementRetired).
  CStr MovePointer(const DirectoryEntry& entry, const char* newPath, const char* replacedMarker = nullptr);
  // Takes over a file of a disk being converted: a server-side copy of sourceObjectName
  // (through sourceStorage) under a new marker and its pointer object, with the source
  // entry's path and attributes; an encrypted object without salt is given sourcePath,
  // its salt. A path that exists already is skipped.
  void ImportFile(const DirectoryEntry& source, const char* sourceObjectName, BaseStorageRequest* sourceStorage,
                  const char* sourcePath) override;
  // Keeps the file's current version (the entry) in the archive: a pointer object under
  // the archive name with the same marker and "btime"; then trims older versions. False
  // when archiving is off or this version was archived a moment ago. True at once when
  // the archive folder holds the version already (ArchivedAlready). When the pointer
  // cannot be stored, the archive folder's listing is fetched again at its next use.
  bool ArchiveOldVersion(const DirectoryEntry& entry, int64_t logID, const BackupJobConfig* archiveOverride);
  // Whether the archive folder of the entry's path lists an archived version of its name
  // with its marker (an earlier attempt stored it).
  bool ArchivedAlready(const DirectoryEntry& entry);

  // ---- backup vaults (disk/format20/KestrelDiskAdvVault.cpp)
  // Vaults lie beside the file tree under "BACKUPS/" (docs/vault-objects.md): chunks are
  // stored as the engine hands them over (they encrypt themselves), snapshots and
  // journals of the vault database encrypted like files and cut into parts.

  // The largest part of a stored snapshot or journal.
  static constexpr int64_t kBackupPartSize = 5368709120;
  // Chunks listed at a time while a vault is deleted.
  static constexpr int kChunkDeleteBatch = 500;

  std::vector<BackupVaultInfo> GetBackupVaultList() override;
  std::vector<BackupDatabaseInfo> GetBackupDatabaseList(const char* vaultGUID) override;
  std::vector<BackupObjectInfo> GetCleanupJournalList(const char* vaultGUID) override;
  // The part count is the snapshot's, also for its journal ("xMissingBackupVault" when
  // there is no snapshot of that number); the parts are decrypted on the way.
  void DownloadBackupDatabase(const char* vaultGUID, int sequence, bool cleanupJournal, HTTPDataCallback data,
                              void* context, int64_t logID) override;
  // Each part is encrypted with a salt of its own; a part of an unencrypted disk may go
  // as a block-level update of the base snapshot's part.
  int64_t UploadBackupDatabase(const char* vaultGUID, int sequence, int baseSequence, bool cleanupJournal, int64_t size,
                               HTTPBodySource source, void* context, int64_t logID) override;
  void DownloadChunk(const char* vaultGUID, int64_t chunkID, HTTPDataCallback data, void* context, int64_t logID,
                     MD5Hasher* bodyMD5 = nullptr) override;
  bool UploadChunk(const char* vaultGUID, int64_t chunkID, int64_t size, HTTPBodySource source, void* context,
                   int64_t logID, const unsigned char* dataMD5 = nullptr) override;
  void DeleteChunk(const char* vaultGUID, int64_t chunkID, int64_t logID) override;
  void CreateBackupVaultName(const char* backupGUID, const char* configGUID, const char* machineID,
                             const char* computerName, int64_t timeStamp, const char* formerConfigGUID,
                             const char* formerMachineID, const char* formerComputerName) override;
  // Snapshots and journals, then the chunks kChunkDeleteBatch at a time until none is
  // listed, then the name objects; the "DeleteVault" operation can be cancelled between
  // objects.
  void DeleteBackupVault(const char* vaultGUID, int64_t logID) override;
  // The snapshot's parts and the journal of the same number.
  void DeleteBackupDatabase(const char* vaultGUID, int sequence, int64_t logID) override;
  void WriteNewestSnapshotNumber(const char* vaultGUID, int sequence) override;
  int ReadNewestSnapshotNumber(const char* vaultGUID) override;
  std::vector<ChunkObjectInfo> GetChunkList(const char* vaultGUID, int maxCount) override;
  std::set<int64_t> FindMissingChunks(const char* vaultGUID, const std::set<int64_t>& chunkIDs) override;
  bool GetChunkObjectInfo(const char* vaultGUID, int64_t chunkID, ChunkObjectInfo& info) override;
  // On the gateway while the backend option "serversidegc" is 1 and the gateway opens a
  // session; otherwise (and for every later call of a local session) in the local
  // collector. Without one: "xNotImplemented".
  CStr GCStart(const char* vaultGUID, int64_t logID, const std::atomic<bool>* cancel = nullptr) override;
  void GCCreateChunk(const char* sessionID, int64_t chunkID, int64_t logID) override;
  bool GCDownloadAndRepackChunk(const char* vaultGUID, const char* sessionID, int64_t chunkID, const char* repackText,
                                int64_t logID) override;
  bool GCUploadChunk(const char* vaultGUID, const char* sessionID, int64_t chunkID, int64_t logID) override;
  void GCComplete(const char* sessionID, int64_t logID) override;
  // The backend option "chunkvalidation" is 1.
  bool IsChunkValidationEnabled() override;

  // The first name object listed for the vault and its key; false when it has none.
  bool FindBackupVaultName(const char* vaultGUID, BackupVaultInfo* info, CStr* key);
  // The parts a total is stored in: partSize each, the last one the rest; a total of 0
  // is one empty part.
  static std::vector<int64_t> SplitBackupParts(int64_t total, int64_t partSize);
  // Parts of at most bytes (kBackupPartSize unless changed; tests use small parts).
  void SetBackupPartSize(int64_t bytes) { backupPartSize_.store(bytes, std::memory_order_relaxed); }
  // The local collector of cleanup sessions, owned by the disk; set by the disk's owner
  // before vaults are used (backup/cleanup/GarbageCollectionHelper.h: InstallCleanupCollector).
  void SetCleanupCollector(std::unique_ptr<IGarbageCollectionHelper> collector);
  IGarbageCollectionHelper* CleanupCollector() const { return cleanupCollector_.get(); }
  // The backend options asked for "serversidegc" and "chunkvalidation" (not owned); null:
  // the process's own.
  void SetBackendOptions(BackendOptions* options) { options_.store(options, std::memory_order_release); }

 protected:
  void UploadFileObject(const char* path, int64_t size, const CStr* attributes, DiskDataSource source,
                        void* sourceContext, ActiveOperation& operation, int64_t* bytesWritten, CStr* etag,
                        int64_t logID, const BackupJobConfig* archiveOverride) override;
  // The data object of the path's marker; the cached copy's version is the marker.
  void ReadFileObject(const char* path, HTTPDataCallback data, HTTPHeaderCallback header, void* context) override;
  // Archived when the policy says so (the archive's pointer first), else the pointer
  // object goes before the data object. While another pointer names the marker
  // (SharedByAnother) only the entry's own pointer goes.
  void DeleteFileObject(const DirectoryEntry& entry, int64_t logID, const BackupJobConfig* archiveOverride) override;
  void DeleteDirectoryObject(const DirectoryEntry& entry, int64_t logID) override;
  // A move of the directory cut short left its pointer in two places (SharedByAnother).
  bool SharesChildren(const DirectoryEntry& directory) override;
  // A move to a free path rewrites the directory's pointer object only; onto an existing
  // directory (and every copy) it goes object by object; onto a file: "xFileExists".
  void CopyDirectoryObjects(const DirectoryEntry& entry, const char* destination, bool move, bool noCache,
                            ActiveOperation& operation, int64_t logID) override;
  // A move rewrites the pointer object; onto a directory: "xFileExists". A file replaced
  // at the destination is removed (or archived) after the new entry is stored.
  void CopyFileObject(const DirectoryEntry& entry, const char* destination, bool move, bool noCache,
                      int64_t logID) override;
  // Loads the key file under the disk password. A disk with a password and no key file
  // has its key marked missing, so nothing is stored unencrypted until the password is
  // set again (ChangeBucketPassword).
  void LoadKeys() override;
  void FastCopyFileObject(const DirectoryEntry& entry, const char* destination, ActiveOperation& operation,
                          bool noCache, bool move, int64_t logID) override;

  // The file's old objects once a new entry took its place: with keepVersion (and
  // archiving on) its archive pointer is written first; then its pointer object goes,
  // and its data object unless archived or still named by another pointer
  // (SharedByAnother). True when they went; a failure is logged and answers false: the
  // new entry stands, and the caller's note of the replacement keeps the old entry out
  // of listings until a later attempt retires it.
  bool RetireReplacedFile(const DirectoryEntry& old, bool keepVersion, int64_t logID,
                          const BackupJobConfig* archiveOverride);
  // After the entry of newMarker (noted as replacing it) took the place of replaced at
  // its path: retires replaced (RetireReplacedFile) and forgets the note once it went.
  // While the version replaced itself replaced is still stored (ReplacementPending),
  // replaced stays too and so does the note: the chain of replacements down from the new
  // entry stays whole for every computer's listing.
  void RetireReplacement(const CStr& newMarker, const DirectoryEntry& replaced, bool keepVersion, int64_t logID,
                         const BackupJobConfig* archiveOverride);
  // The objects of a replaced file whose pointer object is pointer: with keepVersion (and
  // archiving on) its archive pointer first; then the pointer, and the data unless
  // archived or still named by another pointer (SharedByAnother). Throws on a failure.
  void RemoveReplacedObjects(const DirectoryEntry& old, const CStr& pointer, bool keepVersion, int64_t logID,
                             const BackupJobConfig* archiveOverride);

  // Writes the pointer object of a new entry whose data object is stored and answers its
  // name; when that fails, the data object goes too and the failure passes on. A pointer
  // replacing the entry of replacedMarker names it in its "replaces" metadata.
  CStr StoreNewPointer(const DirectoryEntry& entry, const CStr& dataObject, const char* replacedMarker = nullptr);
  // After a new pointer object was written under path's parent: confirms that the
  // parent's own pointer object is still in storage. Another computer may have deleted
  // the folder while this disk's cached listing still shows it; a pointer under a
  // deleted folder's marker is reached by no listing, so the write would report success
  // and its content be lost. When the parent is gone, the new objects are removed, the
  // stale listings forgotten, and "xParentDirectoryNotFound" thrown.
  void ConfirmParentStands(const char* path, const CStr& pointer, const CStr* dataObject);
  // A server-side copy of sourceName (in source, or in this disk's storage when null)
  // into the data object of a new marker, stored as the file path with attributes and
  // added to its parent's listing; a failure after the copy removes what it stored.
  // Answers the new marker. With replacedMarker (the file at path it replaces) the
  // replacement is noted before the pointer is stored and named in its "replaces"
  // metadata; the caller forgets the note once the replaced file went, or ends it.
  CStr CopyInAsNewFile(const char* sourcePath, const char* sourceName, BaseStorageRequest* source, const char* path,
                       const CStr& attributes, ActiveOperation& operation, const char* replacedMarker = nullptr);

 private:
  // The cancel check of gateway uploads (an HTTPProgressHook on the operation).
  static void CheckUploadCancelled(void* operation, double, double, double, double);
  // Whether a failed start of a gateway upload may fall back to a plain one: with the
  // disk's "plusFallback", and always for "xNotSupported".
  bool MayFallBack(const KDException& e) const;
  CStr BackendOption(const char* name, const char* defaultValue);
  // The snapshot (or journal) part number part, its delta update tried from the base
  // snapshot's part when allowed. Answers the bytes sent.
  int64_t UploadBackupPart(const char* vaultGUID, int sequence, int baseSequence, bool cleanupJournal, int part,
                           int64_t partSize, HTTPBodySource source, void* context, ActiveOperation& operation);
  void DeleteObjectsUnder(const char* prefix, ActiveOperation* operation, int64_t logID);

  std::atomic<int64_t> backupPartSize_{kBackupPartSize};
  std::unique_ptr<IGarbageCollectionHelper> cleanupCollector_;  // set by the owner before use
  std::atomic<BackendOptions*> options_{nullptr};
  // New markers of this process's writes between NoteReplacement and ForgetReplacement:
  // their notes are not acted on while the writes go on.
  std::mutex replacingLock_;
  std::set<std::string> replacing_;  // guarded by replacingLock_
  // New markers whose notes a listing of this process found unresolved: the replaced
  // entry is still in storage (its retirement failed, or waits for its own).
  std::set<std::string> unresolved_;  // guarded by replacingLock_

  struct ListingContext;

  static bool OnListedObject(FoundObjectType type, const char* name, int64_t size, int64_t time, const char* etag,
                             void* context);
  void AddListedObject(ListingContext& context, const char* objectName, int64_t objectTime);
  // Sorts the list by name, time and marker and resolves entries of one name: of
  // pointers with one marker the older go, any other older entry is renamed to
  // "<name>-<marker>.<ext>" (new pointer first). True when storage changed.
  bool RenameDuplicateEntries(ListingContext& context);
  // The note in the cache database that the file written with newMarker replaces the
  // entry of oldMarker: made before the new pointer is stored, removed once the old
  // objects went. A process stopped between the two leaves both pointers under one
  // name; the next listing here finds the note and retires the old entry in place of
  // renaming it aside as a duplicate. Failures of the notes are logged only.
  void NoteReplacement(const CStr& newMarker, const char* oldMarker, const char* path);
  void ForgetReplacement(const CStr& newMarker);
  // The write of newMarker ended (also by a failure): its note, if any is left, may be
  // acted on from now on.
  void EndReplacement(const CStr& newMarker);
  // The replaced entries of a name's group (the newest first listed last): retired as
  // their interrupted writes would have, their notes removed. One whose retirement fails
  // (its archive refused, say), or whose own noted replacement is still unresolved, is
  // left out of the listing and its note kept, so that the next listing tries again; it
  // is never renamed aside. True when storage changed.
  bool RetireNotedReplacements(ListingContext& context, std::vector<DirectoryEntry*>& group);
  // Whether the note of the write that stored marker at path is still unresolved after
  // its folder was listed from storage (which retries it). A write that replaces such an
  // entry leaves it in storage until it is: the chain of replacements stays whole.
  bool ReplacementPending(const char* marker, const char* path);
  // Before a file's pointer is removed or moved: the version its write replaced, when
  // still stored, would take its place at the path. It is retried (ReplacementPending);
  // while it stays, "xFileWriteFailed" (the delete or move is tried again later).
  void RequireReplacementRetired(const DirectoryEntry& entry);
  // The entries of a name's group that the newest one replaced, as the "replaces"
  // metadata of its pointer (and theirs, in turn) tells: no conflict, so none is renamed
  // aside. Such a pair is a write (of any computer) under way or stopped before the old
  // objects went: while the new pointer is younger than kReplacedKeepSeconds the old entry
  // is only left out of the listing, after that it is retired (into the version archive
  // where the disk keeps replaced versions of the path). True when storage changed.
  bool SetAsideReplacedEntries(ListingContext& context, std::vector<DirectoryEntry*>& group);
  // Retires a replaced entry of a listing: its pointer, and its data unless another
  // pointer carries its marker; where the disk keeps replaced versions of the path, the
  // data goes to the version archive instead.
  void RetireReplacedEntry(ListingContext& context, DirectoryEntry* old);
  // The entries a listing left out behind the newest entry of their name (replaced by it,
  // its pointer younger than kReplacedKeepSeconds) are noted in the cache database
  // ("hidden:<folder marker>/<newest marker>"), so that a change of that newest entry here
  // (a delete, move, new attributes or a new version) retires them first rather than
  // letting them come back. A fetched listing rewrites the notes of its folder.
  // Failures of the notes are logged only.
  void NoteHiddenEntries(const ListingContext& context);
  // Before the entry's pointer object (in the folder of parentMarker) is removed or
  // rewritten: retires the entries noted as hidden behind it that are still stored (into
  // the version archive where the disk keeps replaced versions) and drops the note.
  void RetireHiddenBehind(const DirectoryEntry& entry, const CStr& parentMarker);
  // The notes left by writes of an earlier process (stopped between note and removal):
  // the folder of each is listed from storage, which retires the replaced entry where
  // the new pointer landed; a note still left then goes, unless the listing found its
  // old entry still to be retired (the new pointer never landed otherwise). A folder that
  // cannot be listed keeps its note for the next start.
  void ResolveReplacementNotes();
  void OnConfigured() override;
  CStr PointerNameIn(const DirectoryEntry& entry, const char* parentMarker);
  // The marker of the path's parent ("xParentDirectoryNotFound" when it has no entry).
  CStr ParentMarker(const char* path);
  // Whether a pointer other than the entry's own (pointer) still carries its marker: a
  // move cut short between its two steps leaves one in the old or the new parent, told
  // by the move's note (GetMoveObjectName). Notes of moves that ended are removed.
  bool SharedByAnother(const DirectoryEntry& entry, const CStr& pointer);

  CStr EntryMarker(const DirectoryEntry& entry) const;
};
