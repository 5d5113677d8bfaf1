// BackupJobOracle: what one backup job configuration backs up. It answers which backup
// folder covers a local folder, the check state of a folder and of the files in it, applies
// the selection's edits to the job, and counts in the background what one backup folder
// backs up (AsyncBackupEnumerator). It shares the backup search's rules
// (BackupDirectorySearch), so what it shows is what a run does; docs/backup-selection.md.
//
// Threads: the oracle takes no lock; its caller (the selection controller, or the link
// call that invokes it) makes sure calls on one oracle do not overlap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "config/BackupJobConfig.h"
#include "foundation/base/CStr.h"
#include "foundation/base/KestrelArray.h"
#include "foundation/xmlrpc/KXRCallable.h"
#include "service/selection/AsyncBackupEnumerator.h"
#include "service/selection/IBackupJobOracle.h"

class BackupSearchFileFinder;

// GetExclusion's answers.
enum SelectionExclusion : int {
  kNotExcluded = 0,
  kExcludedByList = 1,     // excludeDirectories / excludeFiles
  kAncestorExcluded = 2,   // a folder above it is excluded by a list
  kExcludedByPattern = 3,  // a wildcard list matches it or a folder above it
};

class BackupJobOracle : public IBackupJobOracle, public KXRCallable {
 public:
  // Takes the job.
  explicit BackupJobOracle(std::unique_ptr<BackupJobConfig> job);
  // Stops and joins the enumerator, then destroys the job.
  ~BackupJobOracle() override;
  BackupJobOracle(const BackupJobOracle&) = delete;
  BackupJobOracle& operator=(const BackupJobOracle&) = delete;

  BackupJobConfig& Job() { return *job_; }

  // IBackupJobOracle.
  void StartBackupEnumeration(const BackupDirectoryConfig& directory, bool countTypes) override;
  void CancelBackupEnumeration() override;
  void GetEnumerationCounts(int& count, int64_t& size) override;
  bool BackupEnumerationActive() override;
  // The current count; null without one.
  AsyncBackupEnumerator* Enumerator() { return enumerator_.get(); }
  // The type entries of the current count (none without one); AsyncBackupEnumerator::ForEachType.
  void ForEachType(const std::function<bool(const FileTypeCounts&)>& fn);

  // KXRCallable: the "bjo." methods (docs/backup-selection.md), one call at a time per
  // oracle; "bjo.Delete" takes the oracle out of the dispatcher and deletes it after the
  // call; any other name gets an empty answer.
  void Invoke(KXRDispatcher& dispatcher, KXRMethodCall& call, KXRMethodResponse& response) override;

  // The backup folder whose directoryName is path (notExact false); else the covering one
  // (notExact true), or null.
  BackupDirectoryConfig* FindDirConfig(const CStr& path, bool& notExact);
  // The folder whose search enters path: directoryName equal to path or a folder above it,
  // subfolders searched; the longest name wins, the first in list order on a tie.
  BackupDirectoryConfig* FindCoveringDirConfig(const CStr& path);
  // FolderCheckState 1 to 9 of a local folder.
  int GetFolderCheckState(const CStr& path);
  // SelectionExclusion of a path below directory (the covering folder when null).
  int GetExclusion(const CStr& path, bool isFolder, BackupDirectoryConfig* directory);

  // The folder of path, created when needed and set to the include type and subfolders;
  // null when include type 4 removed it (or there was none to remove).
  BackupDirectoryConfig* SetIncludeType(const CStr& path, int includeType, bool includeSubdirs);
  // Adds path to, or removes it from, the covering folder's excludeDirectories.
  void ExcludeFolder(const CStr& path);
  void IncludeFolder(const CStr& path);
  // Appends a copy of text unless an equal entry exists; removes every equal entry.
  static void AddListEntry(KestrelStringArray& list, const CStr& text);
  static void RemoveListEntry(KestrelStringArray& list, const CStr& text);
  // The same on the folder's fileList; a null folder throws xAssertFailed.
  void AddType(const CStr& type, BackupDirectoryConfig* directory);
  void RemoveType(const CStr& type, BackupDirectoryConfig* directory);
  // The remote folder, the two wildcard lists and alwaysBackup of the backup folder of
  // path; xAssertFailed "NULL != backupDir" when path is none, nothing changed.
  BackupDirectoryConfig* SetAdvancedOptions(const CStr& path, const CStr& remotePath,
                                            const KestrelStringArray& folderWildcards,
                                            const KestrelStringArray& fileWildcards, bool backupUnchanged);
  void GetAdvancedOptions(const CStr& path, CStr& remotePath, KestrelStringArray& folderWildcards,
                          KestrelStringArray& fileWildcards, bool& backupUnchanged);
  // Sets or adds the login of a network share; true.
  bool SetNetworkShare(const CStr& sharePath, const CStr& user, const CStr& password);
  // Reports the files of folder with their FileCheckState to finder; directory is
  // FindDirConfig's answer for folder.
  void ListFolderFiles(BackupSearchFileFinder* finder, const CStr& folder, BackupDirectoryConfig* directory);
  // The remote folder of a new backup folder at path; ends in '/'.
  CStr GetDefaultBasePath(const CStr& path);

  // The computer name GetDefaultBasePath uses (GetMachineName unless replaced).
  void SetMachineNameSource(std::function<CStr()> source) { machineName_ = std::move(source); }

 private:
  std::unique_ptr<BackupJobConfig> job_;
  std::unique_ptr<AsyncBackupEnumerator> enumerator_;
  std::function<CStr()> machineName_;
  std::mutex callLock_;  // held through each Invoke
};
