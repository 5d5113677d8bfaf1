/*
 * Settles how a vault's files are cut into blocks and which constants version its database goes on
 * with. Select reads the stored version, lets ChooseConstantsVersion decide from it and the
 * database size, writes the key back if asked, and only then switches current_. A path's
 * extension, taken by ChunkingExtension, picks between two sets of chunk parameters.
 */
#include "backup/db/BlockBackupConstants.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "backup/db/BackupDB.h"
#include "foundation/base/KDException.h"
#include "foundation/base/KestrelHash.h"

namespace {

// Extensions of file types whose contents are already compressed.
constexpr std::array<const char*, 43> kCompressedTypes = {
    "jpg", "jpeg", "gif", "png", "dng", "crw", "cr2", "tif", "tiff", "mos", "raf", "k25", "kdc",  "dcr", "pxn",
    "mef", "mrw",  "nef", "orf", "raw", "pef", "srf", "sr2", "arw",  "mp3", "m4a", "wma", "flac", "ogg", "wav",
    "mpg", "mpeg", "mp4", "m4v", "wmv", "avi", "mov", "zip", "7z",   "gz",  "bz2", "dmg", "rar"};

bool LessNoCase(const char* a, const char* b) { return CompareStringsNoCase(a, b) < 0; }

// Sorted once, on first use, for the binary search.
const std::array<const char*, 43>& SortedCompressedTypes() {
  // A function-local static is initialised exactly once even if several threads arrive together;
  // afterwards the array is only read.
  static const std::array<const char*, 43> sorted = [] {
    std::array<const char*, 43> s = kCompressedTypes;
    std::sort(s.begin(), s.end(), LessNoCase);
    return s;
  }();
  return sorted;
}

}  // namespace

void BlockBackupConstantsV1::GetChunkParameters(const char* extension, int* minBlockSize, int* divisor,
                                                int* maxBlockSize) const {
  const auto& types = SortedCompressedTypes();
  // The search must use the comparison that sorted the list, or it would miss entries. "JPG"
  // matches "jpg" and gets 231936, 272384 and 1412608; "txt", null and empty get the ordinary set.
  const bool compressed =
      extension && *extension && std::binary_search(types.begin(), types.end(), extension, LessNoCase);
  const ChunkParameters& p = compressed ? kCompressedTypeChunkParameters : kOrdinaryChunkParameters;
  *minBlockSize = p.minBlockSize;
  *divisor = p.divisor;
  *maxBlockSize = p.maxBlockSize;
}

CStr ChunkingExtension(const char* path) {
  if (!path) return CStr();
  // The directories are cut off first, so a dot in a folder name does not count: "/a.b/file" gives
  // empty, "/a/x.tar.gz" gives "gz" and "/a/.jpg" gives "jpg".
  const char* leaf = std::strrchr(path, '/');
  leaf = leaf ? leaf + 1 : path;
  const char* dot = std::strrchr(leaf, '.');
  return dot ? CStr(dot + 1) : CStr();
}

int ChooseConstantsVersion(int64_t storedVersion, int64_t databaseSize, bool& store) {
  store = false;
  if (storedVersion <= 0) {  // a new vault database
    store = true;
    return 2;
  }
  // Returns before the size checks, so a version 3 database is accepted at any size, and a stored
  // 7 runs as 3 with its key left alone.
  if (storedVersion >= 3) return 3;
  // Tested before the step from 1 to 3, so a version 1 database of 2 TiB is refused rather than
  // moved on. An unknown size of -1 passes both size tests.
  if (databaseSize >= BlockBackupConstantsV3::kMaxDbSize) {
    KD_THROW(xAssertFailed, "dbSize < backupConstantsV3.GetMaxDbSizeSupported()");
  }
  // At 3 GiB a stored 1 becomes 3, while a stored 2 stays 2.
  if (storedVersion == 1 && databaseSize >= BlockBackupConstantsV1::kMaxDbSize) {
    store = true;  // version 1 grows into version 3, never back
    return 3;
  }
  return int(storedVersion);
}

int BlockBackupConstantsSet::CurrentVersion() const {
  // current_ points at one of the set's own members, so its address identifies the version.
  if (current_ == &v1_) return 1;
  return current_ == &v3_ ? 3 : 2;
}

const BlockBackupConstants& BlockBackupConstantsSet::ForVersion(int version) const {
  if (version == 1) return v1_;
  return version == 3 ? static_cast<const BlockBackupConstants&>(v3_) : v2_;
}

void BlockBackupConstantsSet::Select(BackupDB& db, int64_t databaseSize) {
  try {
    bool store = false;
    const int version = ChooseConstantsVersion(db.GetKeyValue(kVersionKey, 0), databaseSize, store);
    // Written before current_ changes, so a failed write leaves the old constants in force.
    if (store) db.SetKeyValue(kVersionKey, version);
    current_ = &ForVersion(version);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}
