/*
 * Supplies the 1.0 naming rules that the shared listing, upload and check code calls back into.
 * Attributes are part of an object's name, so changing them means writing one empty object and
 * deleting another. The converter's calls end in the same shared code.
 */
#include "disk/simple/KestrelDiskLegacy.h"

#include "config/BucketConfig.h"
#include "disk/simple/SimpleObjectNames.h"
#include "disk/vocabulary/DirectoryList.h"
#include "net/storage/BaseStorageRequest.h"

// The entry's old attributes are needed as well as the new ones, because they name the object to
// delete.
void KestrelDiskLegacy::SetAttributes(const char* path, const CStr& attributes, int64_t logID) {
  ChangeAttributes(path, attributes, logID, [&](DirectoryEntry& entry, const CStr& changed) {
    ReplaceAttributeObject(path, entry.isDirectory, entry.attributes, changed);
    return CStr();
  });
}

void KestrelDiskLegacy::RunConsistencyCheck(int& failed, int& fixed, int& files, int& directories, bool fix) {
  CheckConsistency(failed, fixed, files, directories, true, fix);
}

CStr KestrelDiskLegacy::GetObjectName(const char* path, int kind) { return MakeLegacyName(path, kind); }

CStr KestrelDiskLegacy::GetPathFromObjectName(int foundType, const char* name, int& kind, CStr* attributes) {
  return LegacyPathFromName(foundType, name, kind, attributes);
}

CStr KestrelDiskLegacy::GetListingPrefix(const char* path) { return GetLegacyListingPrefix(path); }

CStr KestrelDiskLegacy::GetAttributeObjectName(const char* path, int kind, const CStr& attributes) {
  return MakeLegacyAttributeName(path, kind, attributes);
}

// The caller must pass exactly the attributes stored: any other text names a different object, and
// the old one stays in the bucket.
void KestrelDiskLegacy::DeleteAttributeObject(const char* path, int kind, const CStr& attributes) {
  StorageRequest()->DeleteFile(GetAttributeObjectName(path, kind, attributes).c_str());
}

void KestrelDiskLegacy::PutAttributeObject(const char* path, int kind, const CStr& attributes) {
  StorageRequest()->WriteEmptyFile(GetAttributeObjectName(path, kind, attributes).c_str(), false);
}

void KestrelDiskLegacy::ValidateObjectName(const char* name) { ValidateLegacyName(name); }

std::unique_ptr<DirectoryList> KestrelDiskLegacy::GetDirectoryListing(const char* path) {
  return KestrelDiskSimple::GetDirectoryListing(path, nullptr);
}

// The converter's form always repairs, so it can create directory objects and rewrite short
// AppleDouble files on the source disk.
void KestrelDiskLegacy::RunConsistencyCheck(int& issues, int& fixed, int& files, int& directories) {
  CheckConsistency(issues, fixed, files, directories, true, true);
}

// The config must be set before this runs.
void KestrelDiskLegacy::LoadKeys() {
  BucketConfig* config = Config();
  KD_ASSERT(config);
  Keys().Init(config->GetSecretKey().c_str(), config->encryptionKey.value.c_str(), &config->decryptionKeys.value, false,
              nullptr);
}
