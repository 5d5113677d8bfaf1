/*
 * Adapts KestrelDiskSimple to path-named objects: name mapping goes to the Compat helpers,
 * directory versions are made up without asking the store, and keys are loaded for decryption
 * only.
 */
#include "disk/simple/KestrelDiskCompat.h"

#include "config/BucketConfig.h"
#include "disk/simple/SimpleObjectNames.h"
#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelRandom.h"
#include "foundation/text/KestrelNumbers.h"

void KestrelDiskCompat::RunConsistencyCheck(int& failed, int& fixed, int& files, int& directories, bool fix) {
  CheckConsistency(failed, fixed, files, directories, false, fix);
}

bool KestrelDiskCompat::FetchDirectoryObject(const char* path, bool directory, CStr& etag, int64_t* modifiedTime) {
  if (!directory) return KestrelDiskSimple::FetchDirectoryObject(path, directory, etag, modifiedTime);
  // Room for 32 characters and the terminating null. Nothing is looked up, so a directory that
  // does not exist gets a version and true as well.
  char version[33];
  RandomHexString(version, sizeof version);
  etag = version;
  if (modifiedTime) *modifiedTime = GetCurrentTime();
  return true;
}

CStr KestrelDiskCompat::GetObjectName(const char* path, int kind) { return MakeCompatName(path, kind); }

CStr KestrelDiskCompat::GetPathFromObjectName(int, const char* name, int& kind, CStr*) {
  return CompatPathFromName(name, kind);
}

CStr KestrelDiskCompat::GetListingPrefix(const char* path) { return GetCompatListingPrefix(path); }

void KestrelDiskCompat::LoadKeys() {
  BucketConfig* config = Config();
  KD_ASSERT(config);
  const CStr key = config->encryptionKey.value;
  if (!key.IsEmpty()) {
    if (config->decryptionKeys.value.IndexOf(key.c_str()) < 0) {
      KestrelStringArray keys(config->decryptionKeys.value);
      keys.Add(key);
      config->decryptionKeys.Set(keys);
    }
    // Emptied only after the key is in decryptionKeys: if adding it throws, encryptionKey still
    // holds it.
    config->encryptionKey.Set("");
  }
  // Reads the list after the move, so a key moved just above already counts in this load.
  Keys().Init(config->GetSecretKey().c_str(), "", &config->decryptionKeys.value, false, nullptr);
}
