/*
 * Orders names and paths, decides which local files may go to the online disk, and creates remote
 * folders and companion files there. Names and path components end up in CompareSyncNames or a
 * bytewise shortcut that gives the same order, so sorted lists, listings and containment tests
 * agree on which names are equal. The upload side reads a file's Finder information and fork into
 * memory, builds the 82-byte header and hands both to the disk through a read callback. No state
 * is kept between calls; disk failures reach the caller as exceptions.
 */
#include "backup/jobs/SimpleBackupSyncUtilities.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <string>

#include "config/BackupDirectoryConfig.h"
#include "config/GlobalConfig.h"
#include "disk/base/KestrelDiskAPI.h"
#include "disk/vocabulary/DirectoryEntry.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelFileMetadata.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelRestoreTemporaries.h"
#include "foundation/text/KestrelPathText.h"
#include "foundation/text/KestrelUnicode.h"

namespace {

int Sign(int value) { return (value > 0) - (value < 0); }

bool IsASCII(const char* text, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  return true;
}

// CompareSyncNames of two texts given by start and length.
int CompareNameRanges(const char* a, size_t na, const char* b, size_t nb) {
  // NFC leaves ASCII text unchanged, so two ASCII ranges can be compared in place without copies.
  // The common length is compared first and the shorter range wins a tie: "ab" against "abc" gives
  // -1, as strcmp would.
  if (IsASCII(a, na) && IsASCII(b, nb)) {
    const int byBytes = std::memcmp(a, b, std::min(na, nb));
    if (byBytes != 0) return Sign(byBytes);
    return na < nb ? -1 : na > nb ? 1 : 0;
  }
  // The ranges point into longer paths and have no terminating zero of their own, which
  // CompareSyncNames needs, hence the copies.
  return CompareSyncNames(std::string(a, na).c_str(), std::string(b, nb).c_str());
}

// The next component of a path read up to end: its start and length; false when none is
// left. Repeated separators are skipped.
bool NextComponent(const char*& cursor, const char* end, const char*& start, size_t& length) {
  while (cursor < end && *cursor == '/') cursor++;
  // Trailing separators leave no component behind them, so "/a/" and "/a" compare equal.
  if (cursor >= end) return false;
  start = cursor;
  while (cursor < end && *cursor != '/') cursor++;
  length = size_t(cursor - start);
  return true;
}

// The path without trailing '/' (the root keeps its one).
CStr WithoutTrailingSeparator(const char* path) {
  CStr result(path ? path : "");
  while (result.Length() > 1 && result.EndsWith('/')) result.Truncate(result.Length() - 1);
  return result;
}

// Both spellings of the root occur, because WithoutTrailingSeparator keeps a lone "/" and leaves
// empty text empty.
bool IsRemoteRoot(const CStr& path) { return path.IsEmpty() || path == "/"; }

// A file system without extended attributes counts as a file that has none, so such files are no
// error and are not logged.
bool IsMissingAttribute(int error) { return error == ENODATA || error == ENOTSUP || error == EOPNOTSUPP; }

void PutBigEndian32(unsigned char* p, uint32_t value) {
  p[0] = static_cast<unsigned char>(value >> 24);
  p[1] = static_cast<unsigned char>(value >> 16);
  p[2] = static_cast<unsigned char>(value >> 8);
  p[3] = static_cast<unsigned char>(value);
}

// Reverses the bytes of each field of the given widths, one after the other.
void SwapFields(unsigned char* bytes, std::initializer_list<int> widths) {
  // The widths must add up to no more than the buffer's size; nothing here checks the end.
  for (const int width : widths) {
    std::reverse(bytes, bytes + width);
    bytes += width;
  }
}

// Copies a folder's Finder information to its remote folder as "mattr".
void CopyFolderFinderInfo(KestrelDiskAPI& disk, const char* localFolder, const char* remoteFolder, int64_t logID) {
  // Finder information is optional: a local folder without any, or a remote folder that returns no
  // entry, is left as it is without an error.
  std::vector<unsigned char> info;
  if (GetFinderInfo(localFolder, info) <= 0) return;
  std::unique_ptr<DirectoryEntry> entry = disk.GetFileInfo(remoteFolder);
  if (!entry) return;
  // The new value is put into the attributes just fetched, and that whole set is written back, so
  // the folder's other attributes go along with it.
  entry->SetMAttr(info.data(), unsigned(info.size()));
  disk.SetAttributes(remoteFolder, entry->attributes, logID);
}

// The companion's bytes: the header, then the fork. Throws "xOperationAborted" once the
// caller's stop flag is set.
struct CompanionSource {
  const unsigned char* header;
  const std::string* fork;
  const char* localPath;
  const std::atomic<bool>* stop;
  int64_t position = 0;

  static bool Read(char* buffer, int* count, int maximum, void* self) {
    auto* source = static_cast<CompanionSource*>(self);
    // The flag is tested once per block, before anything is copied, so a cancelled upload ends at
    // the next block the disk asks for. A null stop means the upload cannot be cancelled this way.
    if (source->stop && source->stop->load()) KD_THROW(xOperationAborted, "Operation cancelled: %s", source->localPath);
    const int64_t total = kAppleDoubleHeaderSize + int64_t(source->fork->size());
    int n = 0;
    // One call may span header and fork. With a 50-byte fork and maximum 100, the first call
    // copies 82 header bytes and 18 fork bytes, the second the remaining 32, and a third reports 0
    // bytes. The position carries over between calls, so a source serves one pass.
    while (n < maximum && source->position < total) {
      const int64_t at = source->position;
      const int64_t end = at < kAppleDoubleHeaderSize ? kAppleDoubleHeaderSize : total;
      const int take = int(std::min<int64_t>(maximum - n, end - at));
      const char* from = at < kAppleDoubleHeaderSize ? reinterpret_cast<const char*>(source->header) + at
                                                     : source->fork->data() + (at - kAppleDoubleHeaderSize);
      std::memcpy(buffer + n, from, size_t(take));
      n += take;
      source->position += take;
    }
    *count = n;
    return true;
  }
};

}  // namespace

// Identical bytes and pure ASCII are settled without normalizing. Otherwise both are normalized
// first, so an accented letter written as one code point equals the same letter written with a
// combining mark. The result is -1, 0 or 1.
int CompareSyncNames(const char* a, const char* b) {
  if (std::strcmp(a, b) == 0) return 0;
  if (IsASCIIText(a) && IsASCIIText(b)) return Sign(std::strcmp(a, b));
  return Sign(std::strcmp(NormalizeUnicode(a, false).c_str(), NormalizeUnicode(b, false).c_str()));
}

// Going by components keeps a folder's contents together. Bytewise "/a-b" would sort before
// "/a/b", since '-' is below '/'; here "a" runs out before "a-b", so "/a/b" comes first. A limit
// beyond a path's length is cut to that length.
int ComparePaths(const char* a, const char* b, int limit) {
  const size_t la = std::strlen(a), lb = std::strlen(b);
  const char* endA = a + (limit >= 0 ? std::min(la, size_t(limit)) : la);
  const char* endB = b + (limit >= 0 ? std::min(lb, size_t(limit)) : lb);
  for (;;) {
    const char *startA = nullptr, *startB = nullptr;
    size_t lengthA = 0, lengthB = 0;
    const bool moreA = NextComponent(a, endA, startA, lengthA);
    const bool moreB = NextComponent(b, endB, startB, lengthB);
    if (!moreA || !moreB) return moreA ? 1 : moreB ? -1 : 0;
    const int order = CompareNameRanges(startA, lengthA, startB, lengthB);
    if (order != 0) return order;
  }
}

bool IsWithinDiskPath(const char* folder, const char* path) {
  const char* endFolder = folder + std::strlen(folder);
  const char* endPath = path + std::strlen(path);
  for (;;) {
    const char *startFolder = nullptr, *startPath = nullptr;
    size_t lengthFolder = 0, lengthPath = 0;
    // The folder must be tested before the path: when both run out together they are the same
    // path, which counts as within.
    if (!NextComponent(folder, endFolder, startFolder, lengthFolder)) return true;
    if (!NextComponent(path, endPath, startPath, lengthPath)) return false;
    if (CompareNameRanges(startFolder, lengthFolder, startPath, lengthPath) != 0) return false;
  }
}

CStr MapRemotePathToLocal(const char* remotePath, const BackupDirectoryConfig& folder) {
  KD_ASSERT(remotePath);
  CStr base(folder.basePath.value);
  while (base.EndsWith('/')) base.DeleteRight(1);  // "/" is the root, ""
  const size_t n = base.Length();
  // The prefix is compared bytewise, without normalizing, and must end at a component boundary:
  // with base "/Docs", "/Docs2" is refused.
  KD_ASSERT_TEXT(std::strncmp(remotePath, base.c_str(), n) == 0 && (remotePath[n] == '\0' || remotePath[n] == '/'),
                 "IsSubPath(basePath, remotePath)");
  CStr local(folder.directoryName.value);
  // The rest of the remote path brings its own '/'. Base "/Docs/", directoryName "/home/u/" and
  // "/Docs/a.txt" give "/home/u" plus "/a.txt". For the base itself directoryName is returned
  // unchanged.
  if (remotePath[n] && local.EndsWith('/')) local.DeleteRight(1);
  local.Append(remotePath + n);
  return local;
}

int CompareListingEntries(const DirectoryEntry* a, const DirectoryEntry* b) {
  if (a->isDirectory != b->isDirectory) return a->isDirectory ? 1 : -1;
  return CompareSyncNames(a->LeafName(), b->LeafName());
}

// Defined here so that the header's template needs no full GlobalConfig. The pointer belongs to
// the setting and is valid only while that value is unchanged.
const char* CacheDirectoryOf(const GlobalConfig& config) { return config.cacheDirectory.value.c_str(); }

bool CanTransferFile(const char* localFolder, const char* fileName, int64_t fileSize, int32_t& fileStatus,
                     const char* cacheDirectory) {
  if (fileStatus == 0) return false;
  // A file of exactly kMaxTransferFileSize bytes still passes.
  if (fileSize > kMaxTransferFileSize) {
    const CStr path = JoinPath(localFolder, fileName);
    KD_REPORT(3, kReportWarning, KD_EXCEPTION(xFileTooLarge, "%s", path.c_str()),
              "Backup: File exceeds maximum size (5GB): %s", path.c_str());
    fileStatus = kFoundFileNoTransfer;
    return false;
  }
  // Everything in and below the service's caches is its own working state.
  if (cacheDirectory && *cacheDirectory &&
      IsSubPath(WithoutTrailingSeparator(cacheDirectory).c_str(), localFolder, '/')) {
    fileStatus = kFoundFileNoTransfer;
    return false;
  }
  // The length test keeps the pointer arithmetic inside the name when it is shorter than the
  // suffix.
  const size_t nameLength = std::strlen(fileName);
  const size_t suffixLength = sizeof kRestoringSuffix - 1;
  if (nameLength >= suffixLength && std::strcmp(fileName + nameLength - suffixLength, kRestoringSuffix) == 0)
    return false;
  // Half-written by a restore running now.
  if (IsRestoreTemporary(localFolder, fileName)) return false;
  return true;
}

// With the flag, a difference of 7200 seconds is taken for a clock shift and gives false, while
// 7201 gives true. Exactly 13 hours, 46800 seconds, is outside the range and counts as newer.
bool IsNewerModificationTime(int64_t localTime, int64_t remoteTime, bool ignoreTimeZoneChanges) {
  const int64_t d = localTime - remoteTime;
  if (ignoreTimeZoneChanges && d % 3600 == 0 && d > -13 * 3600 && d < 13 * 3600) return false;
  return d > 0;
}

void CreateRemoteDirectory(KestrelDiskAPI& disk, const char* localFolder, const char* remoteFolder, int64_t logID) {
  const CStr local = WithoutTrailingSeparator(localFolder);
  const CStr remotePath = WithoutTrailingSeparator(remoteFolder);
  const CStr remoteParent = GetParentDiskPath(remotePath.c_str(), false);
  const CStr localParent = GetParentPath(local.c_str(), false, '/');
  if (!IsRemoteRoot(remotePath) && !remoteParent.IsEmpty() && !PathExists(disk, remoteParent.c_str())) {
    const CStr localLeaf = GetLeafName(local.c_str(), '/');
    const CStr remoteLeaf = GetLeafName(remotePath.c_str(), '/');
    // Equal last components are taken to mean that the two parents correspond as well. For local
    // "/u/a/b" and remote "/x/a/b" with "/x/a" missing, the recursion creates "/x/a" from "/u/a"
    // first.
    if (localParent.IsEmpty() || CompareSyncNames(localLeaf.c_str(), remoteLeaf.c_str()) != 0) {
      // The remote folder does not mirror the local one: no Finder information to copy.
      CreateDiskDirectoryTree(disk, remotePath.c_str(), logID);
      return;
    }
    CreateRemoteDirectory(disk, localParent.c_str(), remoteParent.c_str(), logID);
  }
  // Reached once the parent was found or created above, or the path has none to check. The Finder
  // information comes second because it is written to an existing entry.
  disk.CreateDirectory(remotePath.c_str(), logID);
  CopyFolderFinderInfo(disk, local.c_str(), remotePath.c_str(), logID);
}

void BuildAppleDoubleHeader(const unsigned char finderInfo[32], uint32_t forkLength,
                            unsigned char header[kAppleDoubleHeaderSize]) {
  // Clearing everything first supplies the 16 filler bytes at offset 8 and the high byte of the
  // entry count.
  std::memset(header, 0, kAppleDoubleHeaderSize);
  PutBigEndian32(header, 0x00051607);      // magic
  PutBigEndian32(header + 4, 0x00020000);  // version 2; 16 zero bytes follow
  header[24] = 0;
  header[25] = 2;                  // entries
  PutBigEndian32(header + 26, 9);  // Finder Info
  // The two 12-byte entries start at 26 and end at 50, where the Finder information begins; its 32
  // bytes end at 82, where the fork begins.
  PutBigEndian32(header + 30, 50);
  PutBigEndian32(header + 34, 32);
  PutBigEndian32(header + 38, 2);  // Resource Fork
  PutBigEndian32(header + 42, kAppleDoubleHeaderSize);
  PutBigEndian32(header + 46, forkLength);
  std::memcpy(header + 50, finderInfo, 32);
}

bool UploadAppleDoubleCompanion(KestrelDiskAPI& disk, const char* localPath, const char* remoteFolder,
                                const char* fileName, int64_t logID, const BackupJobConfig* archiveOverride,
                                const std::atomic<bool>* stop, int openFile) {
  if (openFile < 0 && !FileExists(localPath)) {
    // errno is saved at once, since later calls may overwrite it.
    const int error = errno;
    KD_LOG(3, "Backup: Failed to make path ref (%d): %s", error, localPath);
    return false;
  }
  const auto read = [&](const char* name, std::string& value) {
    return openFile >= 0 ? GetXattrOfOpenFile(openFile, name, value) : GetXattr(localPath, name, value);
  };
  unsigned char finderInfo[32] = {};
  std::string value;
  if (read(kFinderInfoXattr, value)) {
    // A shorter value leaves the remaining bytes zero, and a longer one is cut at 32.
    std::memcpy(finderInfo, value.data(), std::min(value.size(), sizeof finderInfo));
  } else if (!IsMissingAttribute(errno)) {
    const int error = errno;
    KD_LOG(3, "Backup: Failed to get finder info (%d): %s", error, localPath);
    return false;
  }
  // The fork is read whole before the upload, so its length and its bytes agree.
  std::string fork;
  if (!read(kResourceForkXattr, fork)) {
    const int error = errno;
    if (!IsMissingAttribute(error)) KD_LOG(3, "Backup: Failed to read resource fork: %d", error);
    fork.clear();
  }
  // Nothing to carry means no companion is uploaded; false here is a normal outcome.
  if (fork.empty() && std::all_of(finderInfo, finderInfo + 32, [](unsigned char c) { return c == 0; })) return false;

  unsigned char header[kAppleDoubleHeaderSize];
  BuildAppleDoubleHeader(finderInfo, uint32_t(fork.size()), header);
  // The source only points at header and fork, so both locals must stay unchanged until WriteFile
  // has finished reading.
  CompanionSource source{header, &fork, localPath, stop};
  CStr folder = WithoutTrailingSeparator(remoteFolder);
  // Without this, a file in the root would get "//._name" instead of "/._name".
  if (folder == "/") folder.Clear();
  const CStr companion = CStr::Format("%s/._%s", folder.c_str(), fileName);
  // The announced size must equal the total that CompanionSource::Read delivers.
  disk.WriteFile(companion.c_str(), kAppleDoubleHeaderSize + int64_t(fork.size()), CompanionSource::Read, &source, true,
                 false, nullptr, nullptr, nullptr, logID, archiveOverride);
  return true;
}

// Each field is reversed on its own: type bytes 54 45 58 54 become 54 58 45 54, and the creator is
// not mixed in. Both width lists add up to 16. A big-endian machine changes nothing.
void SwapFinderInfo(unsigned char finderInfo[16], unsigned char extendedFinderInfo[16]) {
  if constexpr (std::endian::native == std::endian::big) return;
  SwapFields(finderInfo, {4, 4, 2, 2, 2, 2});             // type, creator, flags, v, h, folder
  SwapFields(extendedFinderInfo, {2, 2, 2, 2, 2, 2, 4});  // reserved x4, flags, reserved, put-away
}
