// What the simple file-by-file backup and the folder sync share when they compare local
// folders with online-disk folders and copy files across: the order of paths, names and
// listings, which local files may be transferred, the comparison of modification times,
// remote folders that mirror local ones, and the AppleDouble companion "._<name>" that
// carries a file's Finder information and resource fork (docs/appledouble-companion.md).
//
// Names are compared exactly, after both are put in NFC: "a.txt" and "A.txt" are two files,
// the NFC and NFD spellings of one name are one. Reentrant: any thread may call these on
// data it owns.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "foundation/base/CStr.h"

class BackupDirectoryConfig;
class BackupJobConfig;
class GlobalConfig;
class KestrelDiskAPI;
struct DirectoryEntry;

// The largest file that may be transferred (5 GiB).
constexpr int64_t kMaxTransferFileSize = 5368709120LL;
// The end of the name under which an older restore wrote a file.
constexpr char kRestoringSuffix[] = ".$$$restoring$$$";

// fileStatus of a found file, beyond the search's 0 (a "._" companion) and 1 (found).
constexpr int32_t kFoundFileNew = 2;         // to upload
constexpr int32_t kFoundFileModified = 3;    // to upload over the remote copy
constexpr int32_t kFoundFileNoTransfer = 4;  // present and unchanged, or refused

// ---- order

// Three-way comparison of two names: bytewise after both are put in NFC.
int CompareSyncNames(const char* a, const char* b);
// Compares two '/' paths component by component (repeated separators count as one); a
// path that runs out first sorts first. limit: only the first limit bytes of each path
// are read; -1 the whole path.
int ComparePaths(const char* a, const char* b, int limit);
// Whether path is folder or lies below it, component by component as ComparePaths
// compares them ("/a//b" lies in "/a"; "/ab" does not). The root ("" or "/") holds every
// path.
bool IsWithinDiskPath(const char* folder, const char* path);
// Order of a remote listing: files before folders, each group by name.
int CompareListingEntries(const DirectoryEntry* a, const DirectoryEntry* b);

// Order of found files (anything with remoteFolder and fileName texts): remote folder,
// then name.
template <class FoundFile>
int CompareFoundFiles(const FoundFile* a, const FoundFile* b) {
  const int byFolder = ComparePaths(a->remoteFolder, b->remoteFolder, -1);
  return byFolder != 0 ? byFolder : CompareSyncNames(a->fileName, b->fileName);
}

// Sorts an intrusive list (KestrelList) by compare (negative: the first belongs before
// the second) in O(n log n), keeping equal elements in their order. The nodes stay the
// list's; they are relinked.
template <class List, class Compare>
void SortListNodes(List& list, Compare compare) {
  using Node = std::remove_pointer_t<decltype(list.First())>;
  std::vector<Node*> nodes;
  nodes.reserve(size_t(list.Count()));
  for (Node* e = list.First(); e; e = List::Next(e)) nodes.push_back(e);
  std::stable_sort(nodes.begin(), nodes.end(), [&compare](Node* x, Node* y) { return compare(x, y) < 0; });
  list.RemoveAll(false);
  for (Node* e : nodes) list.AddTail(e);
}

// The local path of a path of the online disk inside a sync folder: the folder's
// basePath (without its trailing '/') replaced by its directoryName. A path that is
// neither basePath nor below it throws xAssertFailed.
CStr MapRemotePathToLocal(const char* remotePath, const BackupDirectoryConfig& folder);

// ---- which files move

// Whether the local file folder/name may be transferred. Refused: state 0; a size above
// kMaxTransferFileSize (state becomes kFoundFileNoTransfer, a warning is logged); a file in
// or below cacheDirectory, the service's own caches (state kFoundFileNoTransfer); a name
// ending in kRestoringSuffix, and a file that a restore in this process is writing now
// (state unchanged).
bool CanTransferFile(const char* localFolder, const char* fileName, int64_t fileSize, int32_t& fileStatus,
                     const char* cacheDirectory);
// The same for a found file (localFolder, fileName, fileSize, fileStatus).
template <class FoundFile>
bool CanTransferFile(FoundFile& file, const GlobalConfig& config);

// Whether the local time is later than the remote one. With ignoreTimeZoneChanges a
// difference of a whole number of hours below 13 is no change.
bool IsNewerModificationTime(int64_t localTime, int64_t remoteTime, bool ignoreTimeZoneChanges);

// ---- remote folders and companions

// Creates remoteFolder for localFolder. When its parent is missing too and the local
// folder's parent mirrors it (same last component), the parent is created first for the
// local parent, and so on up; otherwise the missing folders above are created plainly.
// Each folder created for a local folder gets that folder's Finder information as its
// "mattr" attribute.
// Failures of the disk are passed on.
void CreateRemoteDirectory(KestrelDiskAPI& disk, const char* localFolder, const char* remoteFolder, int64_t logID);

// Size of the companion's header with the Finder information; the fork follows it.
constexpr int kAppleDoubleHeaderSize = 82;
// The 82 bytes: AppleDouble version 2, entries Finder Info (9, offset 50, 32 bytes) and
// Resource Fork (2, offset 82, forkLength bytes), then the Finder information (file and
// extended, 16 bytes each, big-endian fields).
void BuildAppleDoubleHeader(const unsigned char finderInfo[32], uint32_t forkLength,
                            unsigned char header[kAppleDoubleHeaderSize]);
// Uploads remoteFolder + "/._" + fileName for the local file when it has a resource fork
// or non-zero Finder information; true when it did. A file that cannot be reached, or
// whose information cannot be read, is logged and gets none. With openFile (a descriptor
// of the local file, open) both are read from that file, never by its path. archiveOverride:
// the job whose archive settings apply to the replaced companion (null: the disk's). The
// upload throws "xOperationAborted" once stop is set; its errors are passed on.
bool UploadAppleDoubleCompanion(KestrelDiskAPI& disk, const char* localPath, const char* remoteFolder,
                                const char* fileName, int64_t logID, const BackupJobConfig* archiveOverride,
                                const std::atomic<bool>* stop, int openFile = -1);

// Converts a file's Finder information (type, creator, flags, location, folder) and
// extended information (reserved words, extended flags, reserved, put-away folder)
// between this machine's byte order and the big-endian order of companions, field by
// field, in place. Its own inverse. (The Finder-information attribute itself holds the
// big-endian form.)
void SwapFinderInfo(unsigned char finderInfo[16], unsigned char extendedFinderInfo[16]);

// ---- template definitions

// The service's cacheDirectory setting.
const char* CacheDirectoryOf(const GlobalConfig& config);

template <class FoundFile>
bool CanTransferFile(FoundFile& file, const GlobalConfig& config) {
  return CanTransferFile(file.localFolder, file.fileName, file.fileSize, file.fileStatus, CacheDirectoryOf(config));
}
