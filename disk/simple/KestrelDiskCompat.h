// KestrelDiskCompat: the online-disk format "Compatible" (type 0). An object's key is the
// file's path (a directory's with "/" after it, the root "0.dir"), so other S3 tools
// see an ordinary folder tree; it keeps no attributes and never encrypts new files,
// while files encrypted under any configured key stay readable
// (docs/simple-formats.md). KestrelDiskCompatS3 is the disk bound to S3.
//
// Threads: as every disk.
#pragma once

#include "disk/base/KestrelDiskS3.h"
#include "disk/simple/KestrelDiskSimple.h"

class KestrelDiskCompat : public KestrelDiskSimple {
 public:
  // Attributes have nowhere to go: nothing happens.
  void SetAttributes(const char*, const CStr&, int64_t) override {}
  bool SupportsAttributes() override { return false; }
  // The whole bucket in one walk.
  void RunConsistencyCheck(int& failed, int& fixed, int& files, int& directories, bool fix) override;
  // A directory answers a new version each time, so its listing is never taken from the
  // directory cache as current (other tools change folders without touching an
  // object); a file answers its object's ETag.
  bool FetchDirectoryObject(const char* path, bool directory, CStr& etag, int64_t* modifiedTime) override;

  CStr GetObjectName(const char* path, int kind) override;
  CStr GetPathFromObjectName(int foundType, const char* name, int& kind, CStr* attributes) override;
  CStr GetListingPrefix(const char* path) override;
  const char* GetDirectorySuffix() override { return "/"; }
  void DeleteAttributeObject(const char*, int, const CStr&) override {}
  void PutAttributeObject(const char*, int, const CStr&) override {}
  void ValidateObjectName(const char*) override {}

 protected:
  // A configured encryptionKey moves into decryptionKeys (once) and is emptied in the
  // settings: new files are stored plain, older ones still decrypt.
  void LoadKeys() override;
};

class KestrelDiskCompatS3 final : public KestrelDiskS3<KestrelDiskCompat> {};
