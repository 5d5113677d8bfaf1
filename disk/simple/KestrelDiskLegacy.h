// KestrelDiskLegacy: the online-disk format "1.0" (type 1). Every path is escaped into
// one flat object name that begins with its depth ("2.My Docs.a__b_-txt.file"), and an
// entry's attributes live in the name of an extra empty object after it
// (docs/simple-formats.md). A 1.0 disk is the source of the conversion to format 2.0
// (IConverterSource). KestrelDiskLegacyS3 is the disk bound to S3.
//
// Threads: as every disk; the converter's calls as IConverterSource too.
#pragma once

#include "disk/base/KestrelDiskS3.h"
#include "disk/simple/KestrelDiskSimple.h"
#include "disk/vocabulary/IConverterSource.h"

class KestrelDiskLegacy : public KestrelDiskSimple, public IConverterSource {
 public:
  // Writes the new attribute object, then removes the old one; equal attributes write
  // nothing. The root keeps none. "xFileNotFound" for a missing path.
  void SetAttributes(const char* path, const CStr& attributes, int64_t logID) override;
  // Level by level, the names beginning with their depth.
  void RunConsistencyCheck(int& failed, int& fixed, int& files, int& directories, bool fix) override;
  void CancelOperation(int operationID) override { KestrelDiskSimple::CancelOperation(operationID); }

  CStr GetObjectName(const char* path, int kind) override;
  CStr GetPathFromObjectName(int foundType, const char* name, int& kind, CStr* attributes) override;
  CStr GetListingPrefix(const char* path) override;
  // The depth in the listing prefix already selects one level.
  const char* GetDirectorySuffix() override { return nullptr; }
  // The empty object that holds an entry's attributes (kind 2 of a file, 3 of a directory).
  static CStr GetAttributeObjectName(const char* path, int kind, const CStr& attributes);
  void DeleteAttributeObject(const char* path, int kind, const CStr& attributes) override;
  void PutAttributeObject(const char* path, int kind, const CStr& attributes) override;
  void ValidateObjectName(const char* name) override;

  // ---- IConverterSource

  using KestrelDiskSimple::GetDirectoryListing;
  std::unique_ptr<DirectoryList> GetDirectoryListing(const char* path) override;
  CStr GetObjectNameForPath(const char* path, int kind) override { return GetObjectName(path, kind); }
  BaseStorageRequest* GetStorageRequest() override { return StorageRequest(); }
  using KestrelDiskSimple::RunConsistencyCheck;
  void RunConsistencyCheck(int& issues, int& fixed, int& files, int& directories) override;

 protected:
  void LoadKeys() override;
};

class KestrelDiskLegacyS3 final : public KestrelDiskS3<KestrelDiskLegacy> {};
