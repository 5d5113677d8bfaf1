// KestrelDiskAdv: the online-disk format 2.0 (docs/format-2.0.md). The file tree lies in
// a flat bucket without listing objects: every entry is one pointer object named
// "<parent marker>/<marker>/<kind>/<name>..." (disk/AdvObjectNames.h), a directory is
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
// The storage binding comes from KestrelDiskS3 (KestrelDiskAdvS3). No lock of its own:
// every operation runs on its caller's thread; the caches and requests lock themselves.
#pragma once

#include <cstdint>
#include <memory>

#include "disk/IConverterSource.h"
#include "disk/KestrelDiskBulk.h"
#include "net/BaseStorageRequest.h"


class KestrelDiskAdv : public KestrelDiskBulk, public IConverterDestination {
 public:
  KestrelDiskAdv();
  ~KestrelDiskAdv() override;

  // ---- KestrelDiskAPI

  // "xInvalidPath" "Create Directory - invalid path: %s" for a path without '/'; an
  // existing directory is left as it is (no access needed); a missing parent:
  // "xParentDirectoryNotFound".
  void CreateDirectory(const char* path, int logID) override;
  // Writes the entry's pointer object under its new name, then removes the old one.
  // Unchanged attributes write and log nothing; the root is left alone.
  void SetAttributes(const char* path, const CStr& attributes, int logID) override;
  // The check and repair of this layout are not part of this class yet: "xNotImplemented".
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

  // ---- keys

  // Rewrites "0.key" under the new password (creating it, and the disk's key, when the
  // disk has none) and loads the keys; a wrong old password: "xIncorrectBucketPassword".
  void ChangeBucketPassword(const char* oldPassword, const char* newPassword, bool encryptFileNames,
                           const KestrelStringArray* legacyKeys);

  // ---- moves, copies, imports, archives

  // The entry's pointer object under newPath (same marker), then the old one removed and
  // the cached listings of both parents updated; answers the new pointer's ETag.
  CStr MovePointer(const DirectoryEntry& entry, const char* newPath);
  // Takes over a file of a disk being converted: a server-side copy of sourceObjectName
  // (through sourceStorage) under a new marker and its pointer object, with the entry's
  // path and attributes; an encrypted object without salt is given sourcePath, its
  // salt. A path that exists already is skipped.
  void ImportFile(const DirectoryEntry& entry, const char* sourceObjectName, BaseStorageRequest* sourceStorage,
                  const char* sourcePath) override;
  // Keeps the file's current version (the entry) in the archive: a pointer object under
  // the archive name with the same marker and "btime"; then trims older versions. False
  // when archiving is off or this version was archived a moment ago.
  bool ArchiveOldVersion(const DirectoryEntry& entry, int logID, const BackupJobConfig* archiveOverride);

 protected:
  void UploadFileObject(const char* path, int64_t size, const CStr* attributes, DiskDataSource source,
                        void* sourceContext, ActiveOperation& operation, int64_t* bytesWritten, CStr* etag, int logID,
                        const BackupJobConfig* archiveOverride) override;
  // The data object of the path's marker; the cached copy's version is the marker.
  void ReadFileObject(const char* path, HTTPDataCallback data, HTTPHeaderCallback header, void* context) override;
  // Archived when the policy says so (the archive's pointer first), else the pointer
  // object goes before the data object.
  void DeleteFileObject(const DirectoryEntry& entry, int logID, const BackupJobConfig* archiveOverride) override;
  void DeleteDirectoryObject(const DirectoryEntry& entry, int logID) override;
  // A move to a free path rewrites the directory's pointer object only; onto an existing
  // directory (and every copy) it goes object by object; onto a file: "xFileExists".
  void CopyDirectoryObjects(const DirectoryEntry& entry, const char* destination, bool move, bool noCache,
                            ActiveOperation& operation, int logID) override;
  // A move rewrites the pointer object; onto a directory: "xFileExists". A file replaced
  // at the destination is removed (or archived) after the new entry is stored.
  void CopyFileObject(const DirectoryEntry& entry, const char* destination, bool move, bool noCache,
                      int logID) override;
  // Loads the key file under the disk password. A disk with a password and no key file
  // has its key marked missing, so nothing is stored unencrypted until the password is
  // set again (ChangeBucketPassword).
  void LoadKeys() override;
  CStr GetFileObjectName(const char* path) override;
  void FastCopyFileObject(const DirectoryEntry& entry, const char* destination, ActiveOperation& operation,
                          bool noCache, bool move, int logID) override;

  // The file's old objects once a new entry took its place: its pointer object, then its
  // data object, which is archived instead when keepVersion (and archiving) says so.
  // Failures are logged only: the new entry stands, and leftovers are resolved by later
  // listings and the consistency check.
  void RetireReplacedFile(const DirectoryEntry& old, bool keepVersion, int logID,
                          const BackupJobConfig* archiveOverride);

 private:
  struct ListingContext;
  struct ListedName;

  static bool OnListedObject(FoundObjectType type, const char* name, int64_t size, int64_t time, const char* etag,
                             void* context);
  void AddListedObject(ListingContext& context, const char* objectName, int64_t objectTime);
  // Sorts the list by name, time and marker and resolves entries of one name: of
  // pointers with one marker the older go, any other older entry is renamed to
  // "<name>-<marker>.<ext>" (new pointer first). True when storage changed.
  bool RenameDuplicateEntries(ListingContext& context);
  CStr PointerNameIn(const DirectoryEntry& entry, const char* parentMarker);
  CStr EntryMarker(const DirectoryEntry& entry) const;
};
