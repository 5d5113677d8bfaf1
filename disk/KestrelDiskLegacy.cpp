/*
 * Implements a disk layout in which objects' names are built from an entry's path and kind, and
 * its attributes are carried by the name of an empty object. The name hooks forward to the free
 * functions of the legacy naming scheme, so the inherited code can build and read object names
 * without knowing that scheme. A change of attributes therefore swaps one object for another,
 * after which the cached parent listing is updated and the change is announced. Keys come from the
 * bucket configuration.
 */
#include "disk/KestrelDiskLegacy.h"

#include "config/BucketConfig.h"
#include "disk/DirectoryList.h"
#include "disk/OperationType.h"
#include "disk/SimpleObjectNames.h"
#include "foundation/base/KDException.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/text/KestrelPathText.h"
#include "net/BaseStorageRequest.h"

void KestrelDiskLegacy::SetAttributes(const char* path, const CStr& attributes, int logID) {
  if (!path || !*path) return;
  CheckAccess(kDiskAccessWrite);
  // Taken before the lookup, so the logged duration covers the whole operation. Refused access is
  // thrown outside the try block and writes no failure line here.
  const int64_t start = GetCurrentTime();
  ActiveOperation operation(&ActiveOperations(), OperationType::SetAttr, path);
  try {
    std::unique_ptr<DirectoryEntry> entry = GetFileInfo(path);
    if (!entry) KD_THROW(xFileNotFound, "Path: %s", path);
    if (entry->attributes == attributes) return;
    // Needs the old value as well as the new, because DeleteAttributeObject finds its object by a
    // name built from the attributes. Entry must not be given the new value before this call.
    ReplaceAttributeObject(path, entry->isDirectory, entry->attributes, attributes);
    entry->attributes = attributes;
    Directories().AddOrUpdateEntry(GetParentDiskPath(path, false).c_str(), *entry);
    NotifyFileChange(path, entry->isDirectory ? kChangeKindDirectory : kChangeKindFile, kChangeChanged);
  } catch (KDException& e) {
    LogFailure(e, logID, OperationType::SetAttr, path, 0, 0, start);
    KD_RETHROW(e);
  }
  LogSuccess(logID, OperationType::SetAttr, path, 0, 0, start);
}

void KestrelDiskLegacy::RunConsistencyCheck(int& failed, int& fixed, int& files, int& directories, bool fix) {
  CheckConsistency(failed, fixed, files, directories, true, fix);
}

CStr KestrelDiskLegacy::GetObjectName(const char* path, int kind) { return MakeLegacyName(path, kind); }

CStr KestrelDiskLegacy::GetPathFromObjectName(int foundType, const char* name, int& kind, CStr* attributes) {
  return LegacyPathFromName(foundType, name, kind, attributes);
}

CStr KestrelDiskLegacy::GetListingPrefix(const char* path) { return GetLegacyListingPrefix(path); }

void KestrelDiskLegacy::DeleteAttributeObject(const char* path, int kind, const CStr& attributes) {
  StorageRequest()->DeleteFile(MakeLegacyAttributeName(path, kind, attributes).c_str());
}

void KestrelDiskLegacy::PutAttributeObject(const char* path, int kind, const CStr& attributes) {
  StorageRequest()->WriteEmptyFile(MakeLegacyAttributeName(path, kind, attributes).c_str(), false);
}

void KestrelDiskLegacy::ValidateObjectName(const char* name) { ValidateLegacyName(name); }

std::unique_ptr<DirectoryList> KestrelDiskLegacy::GetDirectoryListing(const char* path) {
  return KestrelDiskSimple::GetDirectoryListing(path, nullptr);
}

// Without a fix argument the check repairs what it finds; the five-argument overload lets the
// caller choose.
void KestrelDiskLegacy::RunConsistencyCheck(int& issues, int& fixed, int& files, int& directories) {
  CheckConsistency(issues, fixed, files, directories, true, true);
}

void KestrelDiskLegacy::LoadKeys() {
  BucketConfig* config = Config();
  KD_ASSERT(config);
  Keys().Init(config->GetSecretKey().c_str(), config->encryptionKey.value.c_str(), &config->decryptionKeys.value,
              false, nullptr);
}
