// BackupDirectorySearch: the walker of one backup folder. It applies the folder's
// exclusion lists and file-type filter to every entry of the tree and reports each entry
// with its exclusion reason to a collector (BackupSearchFileFinder). Also the exclusion of
// the computer's own online-disk mounts from a job's folders. Formats and rules:
// docs/backup-search.md.
//
// Threads: a search and its collector belong to the thread that walks (the vault worker,
// a simple-backup search thread, a sync thread); the configuration must not change while
// it walks.
#pragma once

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelArray.h"
#include "foundation/base/KestrelHash.h"
#include "foundation/base/KestrelLASAlloc.h"
#include "foundation/files/KFileFinderCallbacks.h"
#include "foundation/files/KFoundFile.h"

class BackupDirectoryConfig;
class BackupJobConfig;
class GlobalConfig;

// Why an entry is left out of a backup; 0 includes it.
enum BackupExclusionReason : int {
  kIncluded = 0,
  kExcludedAllFiles = 1,    // includeType 4: nothing of the folder
  kExcludedNotListed = 2,   // includeType 3 and the name is not in fileList
  kExcludedByName = 3,      // excludeFiles / excludeDirectories
  kExcludedByWildcard = 4,  // excludeFilesWildcard / excludeDirectoriesWildcard
  kExcludedByFileType = 5,  // the type filter of includeType 0 or 1
};

// What a search reports to. Entries come with their exclusion reason (0 = included);
// setting stop ends the walk.
class BackupSearchFileFinder {
 public:
  virtual ~BackupSearchFileFinder() = default;

  virtual void OnFile(const char* folder, const KFoundFile& entry, int reason, bool& stop) = 0;
  // False ends the walk as stop does.
  virtual bool OnDirectory(const char* folder, const KFoundFile& entry, int reason, bool& stop) = 0;
};

// One file type with what was counted of it: an extension (".jpg", lower case) or a
// group key ("GROUP-4"), "" for files without an extension. The search's type filter
// uses the name only; the backup-selection model counts files and bytes per type, keeps
// the type's state in a folder's list (FileTypeState) and, for a group, the spellings of
// the extensions that were found of it.
struct FileTypeCounts : KestrelListNode<1> {
  static constexpr int kMaxName = 19;

  char name[kMaxName + 1] = {};  // cut to 19 bytes
  int32_t fileCount = 0;
  int64_t totalSize = 0;
  int32_t state = 1;  // FileTypeState: unchecked
  KestrelStringArray members;

  const char* GetHashKey() const { return name; }
  // Sets the name, cut to kMaxName bytes.
  void SetName(const char* text);
};

class BackupDirectorySearch : public KFileFinderCallbacks {
 public:
  static constexpr int kTypeSetBuckets = 20;

  // forSync: the type filter comes from the group keys in excludeDirectories (folder
  // sync) instead of fileList.
  BackupDirectorySearch(BackupDirectoryConfig* config, bool forSync);
  ~BackupDirectorySearch() override;
  BackupDirectorySearch(const BackupDirectorySearch&) = delete;
  BackupDirectorySearch& operator=(const BackupDirectorySearch&) = delete;

  // Walks folder (directoryName when null) and reports to the collector. hook: excluded
  // entries go to OnExcludedEntry instead of the collector. noSubfolders: only the folder
  // itself. descend: enter subfolders (a folder's own entries all come before those of
  // its subfolders). includeLinks/includeSpecial: report symbolic links (never followed)
  // and special files. False without walking when folder lies in an excluded folder, and
  // false when the walk was stopped. The folder is reached from "/" through no link that a
  // user other than root could have placed (KFileFinder::SetTrustedTop): such a link at it
  // or above it throws "xInvalidDirectory" and nothing through it is reported.
  bool Search(BackupSearchFileFinder* collector, bool hook, const char* folder, bool noSubfolders, bool descend,
              bool includeLinks, bool includeSpecial);

  // Exclusion reason of a folder or file found in parent, 0 when included.
  int IsExcludedDirectory(const char* parent, const char* name) const;
  int IsExcludedFile(const char* parent, const char* name, char separator) const;
  // True when some folder between directoryName and path (path included) is excluded.
  bool IsUnderExcludedDirectory(const char* path) const;

  BackupDirectoryConfig* Configuration() const { return config_; }
  // Whether an extension (".jpg", any case) is in the type filter.
  bool HasFileType(const char* extension) const;
  int FileTypeCount() const { return static_cast<int>(typeSet_.Count()); }

  // KFileFinderCallbacks.
  void FileFound(const CStr& folder, const KFoundFile& entry, bool& stop) override;
  void DirectoryFound(const CStr& folder, const KFoundFile& entry, bool& stop) override;
  bool ShouldDescend(const CStr& folder, const KFoundFile& entry, bool& stop) override;

 protected:
  // Excluded entries while the hook is set; nothing here (the folder sync overrides it).
  virtual void OnExcludedEntry(const char* folder, const KFoundFile& entry, int reason, bool& stop) {}

 private:
  void AddFileType(const char* extension);
  void AddFileTypeGroup(const char* key);

  BackupDirectoryConfig* config_;
  KestrelHash<FileTypeCounts, const char*, const char*, kTypeSetBuckets> typeSet_{HashStringNoCase,
                                                                                  CompareStringsNoCase};
  KestrelLASAlloc<FileTypeCounts> typePool_;
  bool hook_ = false;
  bool descend_ = true;
  BackupSearchFileFinder* collector_ = nullptr;
};

// The matching of one exclusion list: the first pattern that matches. A pattern holding
// the separator is matched against the joined path parent + separator + name, any other
// against the name alone; '*' and '?' never match the separator. Plain lists compare
// case-sensitively, wildcard lists with ignoreCase. The backup-selection model shares it.
bool MatchExclusionList(const KestrelStringArray& list, const char* parent, const char* name, bool ignoreCase,
                        char separator);

// Whether a search of the folder enters its subfolders: includeSubdirs on and an include
// type other than listOfFiles (whose list names files of the folder itself).
bool SearchEntersSubfolders(const BackupDirectoryConfig& config);

// The backup folder of the job whose walk found the entries of folder (a local folder
// path as the walk gave it, without a trailing '/', "" for "/"): the one with the longest
// directoryName that is folder or holds it, as given; "" when none does. Runs reach
// folder from it as its walk did: that path as it stands, then name by name.
CStr BackupFolderTop(const BackupJobConfig& job, const char* folder);

// Whether a run of the job reports symbolic links and special files besides plain files:
// a block job's vault keeps them, a simple job copies plain files only. Null: a block job.
bool SearchReportsLinksAndSpecial(const BackupJobConfig* job);

// The exclusion pattern of a network-drive value on a platform: "/Volumes/<value>*" on
// macOS, "<value>:\*" on Windows, the value itself (its mount path, without a trailing
// '/') elsewhere. Empty for an empty value.
CStr NetworkDriveExclusionPattern(int platform, const CStr& value);

// Adds the pattern of every online disk's network drive on this platform to
// excludeDirectoriesWildcard of every folder of the job, so the computer's own mounted
// disks are never backed up.
void AddNetworkDriveExclusions(GlobalConfig& settings, BackupJobConfig& job);
