// KestrelDiskSimple: the consistency check of the one-object-per-file formats and the
// repair of short AppleDouble companions.

#include <cstring>
#include <string>
#include <unordered_set>

#include "config/BucketConfig.h"
#include "disk/simple/KestrelDiskSimple.h"
#include "disk/simple/SimpleObjectNames.h"
#include "disk/vocabulary/DirectoryList.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/text/KestrelPathText.h"
#include "foundation/text/KestrelUTF8.h"
#include "net/storage/BaseStorageRequest.h"

namespace {

// AppleDouble header fields (big-endian).
constexpr unsigned char kAppleDoubleMagic[4] = {0x00, 0x05, 0x16, 0x07};
constexpr int kEntryCountAt = 24;
constexpr int kFirstEntryAt = 26;
// Each entry is three 4-byte fields: an ID, the offset of its data from the start of the file, and
// the length of that data.
constexpr int kEntrySize = 12;
constexpr uint32_t kFinderInfoID = 9;
constexpr uint32_t kResourceForkID = 2;
constexpr uint32_t kFinderInfoLength = 32;

uint32_t ReadBE32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void WriteBE32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// Up to the buffer's size of a file's bytes, and how many it held.
struct ShortRead {
  unsigned char bytes[KestrelDiskSimple::kAppleDoubleShortSize] = {};
  // Keeps counting once bytes is full, so a longer file ends with a total other than the short
  // size and cannot pass for a short one.
  int64_t total = 0;

  static void Write(const char* data, int length, HTTPDataReceivedContext& context) {
    auto* self = static_cast<ShortRead*>(context.userData);
    for (int i = 0; i < length; i++, self->total++)
      if (self->total < int64_t(sizeof self->bytes)) self->bytes[self->total] = static_cast<unsigned char>(data[i]);
  }
};

struct BytesSource {
  const unsigned char* bytes;
  int size;
  int at = 0;

  static bool Read(char* buffer, int* count, int maximum, void* self) {
    auto* source = static_cast<BytesSource*>(self);
    // After the last byte n is 0: the call still answers true, with a count of 0.
    const int n = std::min(maximum, source->size - source->at);
    std::memcpy(buffer, source->bytes + source->at, size_t(n));
    source->at += n;
    *count = n;
    return true;
  }
};

}  // namespace

// Turns a companion holding nothing but a Finder Info into one that also lists an empty resource
// fork. in must hold 70 bytes (38 of header and first entry, 32 of data), out needs room for 82,
// and the two must not overlap. The tests come before the first write, so a false answer leaves
// out untouched.
bool KestrelDiskSimple::RepairShortAppleDouble(const unsigned char* in, unsigned char* out) {
  const unsigned char* entry = in + kFirstEntryAt;
  if (std::memcmp(in, kAppleDoubleMagic, sizeof kAppleDoubleMagic) != 0) return false;
  if (in[kEntryCountAt] != 0 || in[kEntryCountAt + 1] != 1) return false;
  if (ReadBE32(entry) != kFinderInfoID || ReadBE32(entry + 4) != uint32_t(kFirstEntryAt + kEntrySize) ||
      ReadBE32(entry + 8) != kFinderInfoLength)
    return false;
  const int dataAt = kFirstEntryAt + kEntrySize;       // 38: the Finder Info before
  const int movedTo = kFirstEntryAt + 2 * kEntrySize;  // 50: after the second entry
  std::memcpy(out, in, size_t(dataAt));
  out[kEntryCountAt + 1] = 2;
  // Changing the low byte of the big-endian offset is enough to go from 38 to 50: the test above
  // has shown the upper three to be zero.
  out[kFirstEntryAt + 7] = static_cast<unsigned char>(movedTo);
  WriteBE32(out + dataAt, kResourceForkID);
  // The fork has no bytes, so its offset is simply the size of the repaired file.
  WriteBE32(out + dataAt + 4, kAppleDoubleRepairedSize);
  WriteBE32(out + dataAt + 8, 0);
  std::memcpy(out + movedTo, in + dataAt, kFinderInfoLength);
  return true;
}

// Answers whether the file is a short companion. With write false it only looks; with write true
// the repaired bytes have been handed to WriteFile by the time it answers true. An exception from
// the read or the write passes through to CheckObject, which counts an issue.
bool KestrelDiskSimple::FixAppleDoubleResourceFork(const char* path, bool write) {
  ShortRead read;
  ReadFile(path, ShortRead::Write, &read, true, true, 0);
  unsigned char repaired[kAppleDoubleRepairedSize];
  // The length is tested first because RepairShortAppleDouble takes no size and relies on its
  // caller for it.
  if (read.total != kAppleDoubleShortSize || !RepairShortAppleDouble(read.bytes, repaired)) return false;
  if (!write) return true;
  BytesSource source{repaired, kAppleDoubleRepairedSize};
  WriteFile(path, kAppleDoubleRepairedSize, BytesSource::Read, &source, true, true, nullptr, nullptr, nullptr, 0,
            nullptr);
  return true;
}

// ---- the check

struct KestrelDiskSimple::CheckContext {
  KestrelDiskSimple* disk = nullptr;
  ActiveOperation* operation = nullptr;
  bool fix = false;
  // A finding adds to issues when it is left as it was and to fixed when it was repaired, not to
  // both.
  int issues = 0;
  int fixed = 0;
  int files = 0;
  int directories = 0;
  int attributes = 0;
  int64_t totalSize = 0;
  int objects = 0;                             // of the current walk
  // 500 is the initial number of buckets, not a limit.
  std::unordered_set<std::string> known{500};  // directory paths; the root is always there

  bool IsKnown(const CStr& path) const { return known.count(std::string(path.View())) != 0; }
  void AddKnown(const CStr& path) { known.emplace(path.View()); }

  static bool OnObject(FoundObjectType type, const char* name, int64_t size, int64_t, const char*, void* self) {
    auto* context = static_cast<CheckContext*>(self);
    if (context->operation->IsCancelled()) return false;
    context->operation->AddProgress(1, -1);
    // Counted before the type test, so a depth that lists something other than plain objects does
    // not pass for an empty one.
    context->objects++;
    if (type == fotObject) context->disk->CheckObject(*context, name, size);
    return true;
  }
};

void KestrelDiskSimple::CheckConsistency(int& issues, int& fixed, int& files, int& directories, bool byDepth,
                                         bool fix) {
  const BucketConfig* config = Config();
  const CStr title = "Online Disk: " + (config ? config->GetDisplayName() : CStr());
  ActiveOperation operation(&ActiveOperations(), OperationType::ChkDsk, title.c_str());
  // The results are copied out only after the walk, so when a listing error is rethrown the caller
  // finds zeros here.
  issues = fixed = files = directories = 0;
  CheckContext context;
  context.disk = this;
  context.operation = &operation;
  context.fix = fix;
  // CreateMissingParents climbs until it meets a known directory; the root has to be in the set
  // for that climb to end.
  context.AddKnown(CStr());

  // One walk of the names under prefix, a page at a time; answers the objects seen.
  const auto walk = [&](const CStr& prefix) {
    context.objects = 0;
    CStr marker;
    do {
      StorageRequest()->GetObjectListCB(prefix.c_str(), CheckContext::OnObject, &context, &marker, kCheckPageSize,
                                        nullptr);
    } while (!marker.IsEmpty() && !operation.IsCancelled());
    return context.objects;
  };
  try {
    if (!byDepth) {
      walk(CStr());
    } else {
      // Names begin with their depth: level by level, parents before their children.
      int empty = 0;
      // An empty depth does not prove the end, since a file whose parents are missing sits below
      // empty levels. Only kCheckEmptyDepthsToStop empty depths in a row stop the loop, and a hit
      // sets the count back to 0. The "." in the prefix keeps depth 1 from matching the names of
      // depth 10.
      for (int depth = 0; empty < kCheckEmptyDepthsToStop && !operation.IsCancelled(); depth++)
        empty = walk(CStr::Format("%d.", depth)) == 0 ? empty + 1 : 0;
    }
  } catch (KDException& e) {
    CheckNetwork(e);
    KD_RETHROW(e);
  }

  // Directories made during the check went in through TouchObject, so cached listings may lack
  // them.
  if (context.fixed > 0) ClearDirectoryCache();
  issues = context.issues;
  fixed = context.fixed;
  files = context.files;
  directories = context.directories;
  const KDException summary = KD_EXCEPTION(
      xConsistencyCheck, "%d %s, %d %s, %d %s, %s total size", context.directories,
      CountWord(context.directories, "dir", "dirs"), context.files, CountWord(context.files, "file", "files"),
      context.attributes, CountWord(context.attributes, "attr", "attrs"),
      CStr::Format("%lld %s", (long long)context.totalSize, CountWord(context.totalSize, "byte", "bytes")));
  // With 3 issues left and 2 repaired the report says 5 found, 2 fixed, while the caller's issues
  // is 3.
  const int found = context.issues + context.fixed;
  // Several disks may be checked at once: each row names its disk.
  const CStr diskName = config ? config->GetDisplayName() : CStr("the online disk");
  KD_REPORT(1, kReportInfo, summary, "Consistency Check Complete for %s (%d %s found, %d fixed)", diskName, found,
            CountWord(found, "issue", "issues"), context.fixed);
}

// Checks one listed name. A name that cannot be turned into a path is counted and passed over, so
// it does not end the walk.
void KestrelDiskSimple::CheckObject(CheckContext& context, const char* name, int64_t size) {
  int kind = kSimpleFile;
  CStr path;
  try {
    path = GetPathFromObjectName(fotObject, name, kind, nullptr);
    ValidateObjectName(name);
    // Escapes can stand for any byte, so the test is made on the decoded path and not on the name.
    if (!IsValidUTF8(path.c_str())) KD_THROW(xInvalidFilename, "Invalid UTF8 sequence");
  } catch (const KDException&) {
    context.issues++;
    KD_LOG(3, "Invalid file name: %s", name);
    return;
  }

  // Attribute objects are left out, so they never cause a directory to be created; the root has no
  // parent to look for.
  if ((kind == kSimpleDirectory || kind == kSimpleFile) && !path.IsEmpty()) CreateMissingParents(context, path);

  switch (kind) {
    case kSimpleFileAttributes:
    case kSimpleDirectoryAttributes:
      context.attributes++;
      break;
    case kSimpleDirectory:
      context.directories++;
      // Directories become known as they are listed, so one has to come before its contents or it
      // would be taken for missing.
      context.AddKnown(path);
      break;
    default:
      context.files++;
      context.totalSize += size;
      // Size and leaf name come from the listing, which spares reading files that cannot be short
      // companions.
      if (size == kAppleDoubleShortSize && GetLeafName(path.c_str(), '/').StartsWith("._")) {
        try {
          if (FixAppleDoubleResourceFork(path.c_str(), context.fix)) {
            if (context.fix) {
              context.fixed++;
              KD_REPORT(1, kReportInfo, KD_EXCEPTION(xResourceForkFixed, "Updated resource fork: %s", path),
                        "Updated resource fork: %s", path);
            } else {
              context.issues++;
              KD_LOG(3, "Resource fork needs updating: %s", path);
            }
          }
        } catch (const KDException& e) {
          context.issues++;
          KD_REPORT(1, kReportWarning, e, "Resource fork update failed: %s", path);
        }
      }
      break;
  }
}

// Fills in the ancestors of path from the top down. For "/a/b/c.txt" with only the root known, the
// first round climbs from "/a/b" to "/a" and handles that, the second handles "/a/b", and the
// third finds the parent known and returns.
void KestrelDiskSimple::CreateMissingParents(CheckContext& context, const CStr& path) {
  for (;;) {
    CStr missing = GetParentDiskPath(path.c_str(), false);
    if (context.IsKnown(missing)) return;
    // The highest missing ancestor first.
    for (CStr up = GetParentDiskPath(missing.c_str(), false); !context.IsKnown(up);
         up = GetParentDiskPath(missing.c_str(), false))
      missing = up;
    if (!context.fix) {
      context.issues++;
      KD_LOG(1, "Missing directory: %s", missing);
      // Marked as known although it is still missing: it is then counted once, not for each entry
      // below it, and the next round moves one level down.
      context.AddKnown(missing);
      continue;
    }
    try {
      TouchObject(GetObjectName(missing.c_str(), kSimpleDirectory).c_str());
    } catch (const KDException& e) {
      context.issues++;
      KD_REPORT(1, kReportWarning, e, "Failed to create missing directory: %s", missing);
      // The directory stays unknown, so the next entry below it tries again and, if that fails
      // too, adds another issue.
      return;
    }
    context.AddKnown(missing);
    context.directories++;
    context.fixed++;
    KD_REPORT(1, kReportInfo, KD_EXCEPTION(xMissingDirCreated, "Orphaned file: %s", path),
              "Created missing directory: %s", missing);
  }
}
