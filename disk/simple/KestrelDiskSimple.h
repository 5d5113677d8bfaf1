// KestrelDiskSimple: what the two one-object-per-file formats share ("Compatible" and
// "1.0", KestrelDiskCompat and KestrelDiskLegacy): every file is one object holding its
// data, every directory one small object of 16 random bytes whose ETag is the
// directory's version. Listings come from the bucket, with the attribute objects of 1.0
// merged into their entries; uploads may keep the old version in the archive and go
// through the storage gateway's block-level update or resumable upload; the check
// creates missing directory objects and repairs short AppleDouble companions.
// The formats say how paths become object names (docs/simple-formats.md).
//
// Threads: as every disk (KestrelDiskBase). A listing's callback runs on the thread that
// lists.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "disk/base/KestrelDiskBulk.h"
#include "disk/simple/SimpleObjectNames.h"
#include "net/storage/BaseStorageRequest.h"

class KestrelDiskSimple : public KestrelDiskBulk {
 public:
  // A 70-byte AppleDouble companion: one Finder Info entry and its 32 bytes, no resource
  // fork entry. The check rewrites it as kAppleDoubleRepairedSize bytes.
  static constexpr int kAppleDoubleShortSize = 70;
  static constexpr int kAppleDoubleRepairedSize = 82;
  // Pages of the check's walk, and the run of empty depth prefixes that ends a walk by
  // depth.
  static constexpr int kCheckPageSize = 1000;
  static constexpr int kCheckEmptyDepthsToStop = 5;

  // ---- IDirectoryProvider

  // Without a version given, the directory object's ETag first: none means no directory,
  // except for the root, whose object is then created. Attribute objects are merged
  // into the entry they follow in key order; of two, the strictly newer wins and the
  // older is deleted, equal times keep both objects and the later one's attributes.
  // Attribute objects that follow no entry of theirs are deleted; invalid names skipped.
  std::unique_ptr<DirectoryList> FetchDirectoryListing(const char* path, CStr& etag, bool& mustFlush) override;
  // The ETag and time of the directory's or file's object.
  bool FetchDirectoryObject(const char* path, bool directory, CStr& etag, int64_t* modifiedTime) override;
  void TouchDirectory(const char* path, CStr& etag) override;

  // ---- KestrelDiskAPI

  void CreateDirectory(const char* path, int64_t logID) override;
  using KestrelDiskBase::CheckConsistency;

  // ---- backup-vault storage
  // These formats hold no vaults: the list is empty (the other vault calls stay
  // "xNotImplemented").
  std::vector<BackupVaultInfo> GetBackupVaultList() override { return {}; }

  // ---- the check of these formats

  // Walks every object (by depth: the prefixes "0.", "1." ... until
  // kCheckEmptyDepthsToStop of them in a row hold nothing), counting directories, files,
  // attribute objects and invalid names (issues). With fix, the missing directories
  // above listed entries are created (the highest first) and short AppleDouble
  // companions repaired; without, they count as issues. Problems are counted and
  // logged, not thrown; a cancel ends the walk (the counts cover what was walked); a
  // listing that fails passes its error on.
  void CheckConsistency(int& issues, int& fixed, int& files, int& directories, bool byDepth, bool fix);

  // Rewrites a 70-byte AppleDouble companion (magic 00 05 16 07, one entry: Finder Info
  // at 38, 32 bytes) as the 82-byte form with an empty resource fork entry. False, and
  // nothing written, for any other content; with write false it only tells.
  bool FixAppleDoubleResourceFork(const char* path, bool write = true);
  // The kAppleDoubleRepairedSize bytes of the repair of kAppleDoubleShortSize bytes;
  // false when they are not such a companion.
  static bool RepairShortAppleDouble(const unsigned char* in, unsigned char* out);

  // ---- naming, the format's

  // The object of path as kind (SimpleObjectKind).
  virtual CStr GetObjectName(const char* path, int kind) = 0;
  // The path of a listed name with its kind and, when asked and the name has them,
  // attributes; "" when the name is not an entry. Invalid names throw "xInvalidFilename".
  virtual CStr GetPathFromObjectName(int foundType, const char* name, int& kind, CStr* attributes) = 0;
  virtual CStr GetListingPrefix(const char* path) = 0;
  // The listing delimiter; null for none.
  virtual const char* GetDirectorySuffix() = 0;
  virtual void DeleteAttributeObject(const char* path, int kind, const CStr& attributes) = 0;
  virtual void PutAttributeObject(const char* path, int kind, const CStr& attributes) = 0;
  // Throws "xInvalidFilename" for a name the format would never write.
  virtual void ValidateObjectName(const char* name) = 0;

 protected:
  // Without archiving: the object, then the attributes. With it, the current version is
  // first copied into the archive (server side when possible), and that copy is removed
  // again when the upload fails, so the path always holds a whole version.
  void UploadFileObject(const char* path, int64_t size, const CStr* attributes, DiskDataSource source,
                        void* sourceContext, ActiveOperation& operation, int64_t* bytesWritten, CStr* etag,
                        int64_t logID, const BackupJobConfig* archiveOverride) override;
  // Archived first when the policy says so (copied, then the original deleted).
  void DeleteFileObject(const DirectoryEntry& entry, int64_t logID, const BackupJobConfig* archiveOverride) override;
  void DeleteDirectoryObject(const DirectoryEntry& entry, int64_t logID) override;
  CStr GetFileObjectName(const char* path) override { return GetObjectName(path, kSimpleFile); }
  void FastCopyFileObject(const DirectoryEntry& entry, const char* destination, ActiveOperation& operation,
                          bool noCache, bool move, int64_t logID) override;
  // Whether the target object holds a copy of the source object (the same ETag, which a
  // server-side copy keeps); false when that cannot be told.
  bool CopyLanded(const char* source, const char* target);

  // Stores the new attribute object before the old one goes (nothing when they are the
  // same object); either may be empty.
  void ReplaceAttributeObject(const char* path, bool isDirectory, const CStr& oldAttributes, const CStr& newAttributes);

 private:
  struct SimpleListingContext;
  struct CheckContext;

  static bool OnListedObject(FoundObjectType type, const char* name, int64_t size, int64_t time, const char* etag,
                             void* context);
  void AddListedObject(SimpleListingContext& context, FoundObjectType type, const char* name, int64_t size,
                       int64_t time);
  void DeleteStrayObject(const char* name);

  // A version kept in the archive: its archive name and time, and whether it took the
  // time of its companion's version.
  struct ArchiveCopy {
    CStr name;
    uint64_t time = 0;
    bool paired = false;
    bool replaced = false;  // an earlier version archived in the same second was there
  };
  // The archive step of an upload or a delete: the current version (entry) copied to its
  // archive name. False when archiving is off. No step is skipped as a version archived
  // a moment ago: a step is remembered only once the path holds a newer version (or
  // none), the copy takes what the path holds when it is made, and a version's time
  // (whole seconds) would take a newer version stored in the same second for the old one.
  bool ArchiveOldVersion(const DirectoryEntry& entry, int64_t logID, ArchiveCopy& copy);
  // Once the step stands: remembers it and trims the older versions (a failure there is
  // only logged).
  void FinishArchive(const DirectoryEntry& entry, const ArchiveCopy& copy, int64_t logID,
                     const BackupJobConfig* archiveOverride);
  // Removes the copy of an upload that failed when the path still holds the version it
  // copied (same ETag) and it took the place of no earlier version; otherwise, or when
  // that cannot be told, the copy stays. A failure is only logged. When the path holds
  // another object (the new version may have landed, its answer lost), that object is
  // remembered as unconfirmed.
  void DropArchiveCopy(const DirectoryEntry& entry, const ArchiveCopy& copy, int64_t logID);
  // Whether the path still holds the object of an upload reported failed whose old version
  // the archive keeps already (remembered by DropArchiveCopy): then the next upload of the
  // path (the failed write tried again) archives nothing, so the old version is not
  // stored twice. The mark goes with that next upload either way.
  bool HoldsUnconfirmedUpload(const char* path);

  // Paths whose object may be the landed upload of a failed write, by the ETag it had
  // then (guarded by unconfirmedLock_).
  std::mutex unconfirmedLock_;
  std::map<std::string, CStr> unconfirmedUploads_;

  void CheckObject(CheckContext& context, const char* name, int64_t size);
  void CreateMissingParents(CheckContext& context, const CStr& path);
};
