// KestrelDiskBase: the version archive (which old versions are kept, under which names,
// how many and for how long) and the upload policy of the storage gateway.

#include <cstring>

#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "disk/base/KestrelDiskBase.h"
#include "disk/vocabulary/ArchiveNames.h"
#include "disk/vocabulary/DirectoryList.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/text/KestrelPathText.h"

namespace {

constexpr int64_t kMiB = 1048576;
constexpr int64_t kDeltaUpdateMinimum = kMiB;
constexpr int64_t kResumableUploadMinimum = 5 * kMiB;
constexpr int64_t kSecondsPerDay = 86400;
// Bits of the archiveFlag setting: ShouldArchive tests the first for a nonzero logID and the
// second for logID 0, so a value of 3 archives both.
constexpr int kArchiveBackupRuns = 1;
constexpr int kArchiveOtherChanges = 2;
constexpr const char* kLastArchiveTimeKey = "lastarchivetime";

const ConfigArchiveSettings& ChosenSettings(const BucketConfig& config, const BackupJobConfig* archiveOverride) {
  if (archiveOverride && archiveOverride->customArchiveConfig.value) return archiveOverride->archiveConfig;
  return config.archiveConfig;
}

// Decides only whether FilterArchiveListing logs a dropped file; these names are removed from the
// listing without a warning.
bool IsHiddenSystemFile(const char* leaf) {
  return std::strcmp(leaf, ".DS_Store") == 0 || std::strcmp(leaf, "._.DS_Store") == 0 ||
         std::strcmp(leaf, "Thumbs.db") == 0;
}

}  // namespace

// ---- policy

bool KestrelDiskBase::ShouldArchive(const char* path, int64_t logID, bool isDelete, int64_t size,
                                    const BackupJobConfig* archiveOverride) {
  const BucketConfig* config = Config();
  if (!config || !path) return false;
  const CStr& archivePath = config->archivePath.value;
  // Versions already in the archive are not archived again. An empty archive path compares zero
  // characters and so matches every path, which turns archiving off.
  if (std::strncmp(path, archivePath.c_str(), archivePath.Length()) == 0) return false;
  const ConfigArchiveSettings& settings = ChosenSettings(*config, archiveOverride);
  if (!(isDelete ? settings.archiveDeleted.value : settings.archiveUpdated.value)) return false;
  if ((config->archiveFlag.value & (logID != 0 ? kArchiveBackupRuns : kArchiveOtherChanges)) == 0) return false;
  const int maxSize = settings.maxArchiveSize.value;
  // The limit is in MiB, and zero or less means none. With a limit of 10, a file of 10485760 bytes
  // is still archived and one byte more is not. Widening before the multiplication matters: 4096
  // MiB no longer fits in 32 bits.
  if (maxSize > 0 && size > int64_t(maxSize) * kMiB) return false;
  const CStr leaf = GetLeafName(path, '/');
  if (leaf == ".DS_Store" || leaf == "._.DS_Store") return false;
  return !IsExcludedArchiveFolder(path) && !IsExcludedArchiveType(path);
}

bool KestrelDiskBase::IsExcludedArchiveFolder(const char* path) {
  const BucketConfig* config = Config();
  if (!config || !config->archiveConfig.enableExcludeFolders.value) return false;
  const KestrelStringArray& folders = config->archiveConfig.archiveExcludeFolders.value;
  const size_t length = std::strlen(path);
  for (int i = 0; i < folders.Count(); i++) {
    const CStr& folder = folders.Get(i);
    if (folder.IsEmpty()) continue;
    if (std::strncmp(path, folder.c_str(), folder.Length()) != 0) continue;
    // The match must end at a path boundary: "/Docs" excludes "/Docs" and "/Docs/a.txt", but not
    // "/Docs2/a.txt". Reading the character at the folder's length is in range, since the
    // comparison above matched that many characters.
    if (length == folder.Length() || path[folder.Length()] == '/') return true;
  }
  return false;
}

bool KestrelDiskBase::IsExcludedArchiveType(const char* path) {
  const BucketConfig* config = Config();
  if (!config || !config->archiveConfig.enableExcludeTypes.value) return false;
  const KestrelStringArray& patterns = config->archiveConfig.archiveExcludeTypes.value;
  // Patterns are matched against the last name of the path only, so a folder name in a pattern has
  // no effect.
  const CStr leaf = GetLeafName(path, '/');
  for (int i = 0; i < patterns.Count(); i++)
    if (WildcardMatch(patterns.Get(i).c_str(), leaf.c_str(), false, true, '/')) return true;
  return false;
}

// ---- names and the recent steps

int64_t KestrelDiskBase::ArchiveNow() const { return archiveClock_ ? archiveClock_() : GetCurrentTime(); }

// Builds the name by putting the archive path before the file's path and a time prefix before its
// last name. With "/Archive", "/Docs/a.txt" and time 1700000000 the result is
// "/Archive/Docs/ARCHIVE1700000000-a.txt". False means that nothing is to be archived: no
// configuration, an archive path that does not start with '/', or no time chosen by
// recentArchives_.
bool KestrelDiskBase::MakeArchiveName(const char* path, int64_t versionKey, bool& paired, CStr& archiveName,
                                      uint64_t& archiveTime) {
  paired = false;
  const BucketConfig* config = Config();
  if (!config) return false;
  const CStr& archivePath = config->archivePath.value;
  if (archivePath.IsEmpty() || archivePath[0] != '/') return false;
  const auto now = static_cast<uint64_t>(ArchiveNow());
  uint64_t time = recentArchives_.ChooseArchiveTime(path, versionKey, now, paired);
  if (time == 0) return false;
  bool isAppleDouble = false;
  const CStr name = SplitAppleDoublePath(path, isAppleDouble);
  const CStr folderAndLeaf = archivePath + name;
  const unsigned slash = folderAndLeaf.ReverseFind('/');
  // In a folder that does not exist no name can be taken, so the lookup for each candidate is
  // skipped.
  const bool folderExists = PathExists(*this, folderAndLeaf.Left(slash).c_str());
  for (;; time++) {
    CStr result = folderAndLeaf;
    const CStr prefix =
        CStr::Format("%sARCHIVE%010llu-", isAppleDouble ? "._" : "", static_cast<unsigned long long>(time));
    result.Insert(slash + 1, prefix.c_str());
    // Taken by a version archived earlier in the same second: the next second's name.
    if (folderExists && GetFileInfo(result.c_str())) continue;
    archiveName = result;
    archiveTime = time;
    return true;
  }
}

// Takes the archiveTime that MakeArchiveName answered, which can be later than the time first
// chosen when names were already taken. The next ChooseArchiveTime draws on what is remembered
// here.
void KestrelDiskBase::RememberArchivedFile(const char* path, int64_t versionKey, uint64_t archiveTime, bool paired) {
  recentArchives_.Remember(path, versionKey, archiveTime, paired);
}

// ---- trimming and expiry

void KestrelDiskBase::FilterArchiveListing(DirectoryList& listing, const char* folder) {
  DirectoryEntry* next = nullptr;
  for (DirectoryEntry* entry = listing.First(); entry; entry = next) {
    // Fetched before the entry can be removed, as the step to the next one needs an entry still in
    // the list.
    next = DirectoryList::Next(entry);
    if (!entry->path || !*entry->path) {
      KD_LOG(3, "Warning: Archive Cleanup: Null fileName in listing for %s", folder);
      listing.RemoveEntry(entry);
      continue;
    }
    // Directories stay in the listing, because ExpireArchives descends into them;
    // TrimArchivedVersions skips them itself.
    if (entry->isDirectory) continue;
    // Only names that read as archived versions stay, so the sort below can order them.
    bool appleDouble = false;
    int64_t time = 0;
    const char* leaf = entry->LeafName();
    if (ParseArchiveFileName(leaf, appleDouble, time)) continue;
    if (!IsHiddenSystemFile(leaf)) KD_LOG(3, "Warning: Archive Cleanup: File is not an archive: %s", entry->path);
    listing.RemoveEntry(entry);
  }
}

// Keeps the newest versions of the one file that archiveName belongs to and deletes the rest. A
// limit below 1 means no trimming, and a name that does not read as an archived version is
// ignored.
void KestrelDiskBase::TrimArchivedVersions(const char* archiveName, int64_t logID,
                                           const BackupJobConfig* archiveOverride) {
  const BucketConfig* config = Config();
  if (!config) return;
  const int limit = ChosenSettings(*config, archiveOverride).maxArchiveCount.value;
  if (limit < 1) return;
  CStr folder, leaf, target;
  if (!SplitPath(archiveName, folder, leaf, '/') || !GetArchivedFileName(leaf.c_str(), target)) return;
  try {
    std::unique_ptr<DirectoryList> listing = GetDirectoryListing(folder.c_str(), nullptr);
    FilterArchiveListing(*listing, folder.c_str());
    // The loop depends on this order: versions of one file must stand together, newest first, or
    // it would stop too early or delete the wrong ones.
    listing->Sort(CompareArchiveEntries);
    int i = 0;
    for (DirectoryEntry* entry = listing->First(); entry; entry = DirectoryList::Next(entry)) {
      if (entry->isDirectory) continue;
      const CStr name = StripArchivePrefix(entry->LeafName());
      if (name != target) {
        // Once the target's versions have been seen, another name means their group is over.
        if (i > 0) break;
        continue;
      }
      // Counts from zero: with a limit of 3, versions 0, 1 and 2 stay and every later one is
      // deleted.
      if (i >= limit) {
        KD_LOG(5, "  deleting archive %s", name);
        DeleteFileEntry(*entry, logID, nullptr);
      }
      i++;
    }
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// Walks the archive tree depth first and answers how many entries were kept, subfolders included;
// the calling level uses that count to decide about the subfolder.
int KestrelDiskBase::ExpireArchives(const char* folder, int64_t cutoff, ActiveOperation& operation, int64_t logID) {
  const BucketConfig* config = Config();
  if (!config) return 0;
  const int minimum = config->archiveCleanupConfig.minArchiveCount.value;
  const int maximum = config->archiveConfig.maxArchiveCount.value;
  int kept = 0;
  try {
    std::unique_ptr<DirectoryList> listing = GetDirectoryListing(folder, nullptr);
    FilterArchiveListing(*listing, folder);
    listing->Sort(CompareArchiveEntries);
    int position = 0;
    CStr previous;
    for (DirectoryEntry* entry = listing->First(); entry; entry = DirectoryList::Next(entry)) {
      operation.CheckCancelled();
      if (entry->isDirectory) {
        const int n = ExpireArchives(entry->path, cutoff, operation, logID);
        if (n == 0) DeleteTree(*entry, &operation.CancelFlag(), logID, nullptr);
        kept += n;
        continue;
      }
      bool appleDouble = false;
      int64_t archiveTime = 0;
      CStr name;
      if (!ParseArchiveFileName(entry->LeafName(), appleDouble, archiveTime, &name)) {
        kept++;
        continue;
      }
      // Position is the 1-based rank of a version among those of its name, so it starts again with
      // each new name and relies on the sort above.
      if (name != previous) {
        position = 1;
        previous = name;
      } else {
        position++;
      }
      // Age alone never removes the first minimum versions, while the maximum applies whatever the
      // age. With minimum 2 and maximum 5, the second version stays however old it is, the third
      // goes once it is older than the cutoff, and the sixth goes even when new. A maximum of 0
      // sets no limit.
      if ((archiveTime < cutoff && position > minimum) || (maximum > 0 && position > maximum)) {
        KD_LOG(5, "  deleting expired archive: %s", entry->path);
        DeleteFileEntry(*entry, logID, nullptr);
      } else {
        kept++;
      }
    }
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
  return kept;
}

void KestrelDiskBase::ArchiveCleanup(int days) {
  const BucketConfig* config = Config();
  if (!config) KD_THROW(xNotConfigured);
  if (days == -1) days = config->archiveCleanupConfig.archiveDuration.value;
  // A negative setting turns expiry off, and the last cleanup time is then left unchanged.
  if (days < 0) return;
  const CStr label = CStr("Online Disk: ") + config->GetDisplayName();
  ActiveOperation operation(&activeOperations_, OperationType::ArchiveCleanup, label.c_str());
  const int64_t now = ArchiveNow();
  try {
    // For 30 days the cutoff lies 2592000 seconds before now. With 0 days it is now itself, so
    // only the minimum and maximum counts hold older versions back.
    ExpireArchives(config->archivePath.value.c_str(), now - int64_t(days) * kSecondsPerDay, operation, 0);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
  // Reached only when the walk threw nothing, so a failed cleanup keeps the former time. The
  // stored value is when the cleanup began.
  WriteLastArchiveTime(now);
}

// Answers 0 when no time is stored or the read fails, so callers cannot tell the two apart; a
// failure is only reported.
int64_t KestrelDiskBase::ReadLastArchiveTime() {
  try {
    CStr value;
    if (!cacheDB_.GetKeyValue(kLastArchiveTimeKey, value)) return 0;
    return std::strtoll(value.c_str(), nullptr, 10);
  } catch (const KDException& e) {
    KD_REPORT(3, kReportError, e, "Failed to read archive cleanup timestamp");
    return 0;
  }
}

// A failed write is reported and not thrown, as the cleanup itself is already done by then.
void KestrelDiskBase::WriteLastArchiveTime(int64_t time) {
  try {
    cacheDB_.AddUpdateKeyValue(kLastArchiveTimeKey, CStr::Format("%lld", static_cast<long long>(time)).c_str());
  } catch (const KDException& e) {
    KD_REPORT(3, kReportError, e, "Failed to write archive cleanup timestamp");
  }
}

// ---- upload policy

namespace {

// Both upload policies need the account's gateway feature bit and a login ticket; without a global
// configuration the answer is no.
bool GatewayUploadsAllowed(const BucketConfig* config) {
  if (!config || !config->globalConfig) return false;
  const GlobalConfig& global = *config->globalConfig;
  return (global.featureBits.value & kAccountFeatureGateway) != 0 && !global.loginTicket.value.IsEmpty();
}

}  // namespace

// Applies from 1 MiB upwards, while resumable uploads start at 5 MiB. A 3 MiB file can thus
// qualify here only, and a 5 MiB file for both when both settings are on.
bool KestrelDiskBase::UseDeltaUpdate(const char*, int64_t size) {
  const BucketConfig* config = Config();
  return size >= kDeltaUpdateMinimum && config && config->deltaUpdates.value && GatewayUploadsAllowed(config);
}

bool KestrelDiskBase::UseResumableUpload(const char*, int64_t size) {
  const BucketConfig* config = Config();
  return size >= kResumableUploadMinimum && config && config->uploadResume.value && GatewayUploadsAllowed(config);
}
