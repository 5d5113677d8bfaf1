// The rules of the restore windows, without windows: paths of the service's computer,
// the original folders of online-disk data, the as-of time, the totals line, the file
// rows' order, the vault choice and the vault-opening states, the folder walk that
// expands an added folder into files, and the restore options. Any thread; the windows
// call them on the user-interface thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disk/vocabulary/VaultObjectNames.h"

class BucketConfig;
class DirectoryList;
class RestoreFileList;

// The separator of destinations on a service of that platform (0 is Windows).
inline char RestoreSeparator(int platform) { return platform == 0 ? '\\' : '/'; }

// The folder chooser's path: "/" and the components joined by "/"; on platform 0 without
// the leading "/" and with "\" separators (so the first component is the drive).
std::string ChooserPath(const std::vector<std::string>& components, int platform);

// A name the chooser may create below the folder shown: not empty, not "." or "..", and
// holding neither "/" nor "\" (on any platform).
bool IsValidNewFolderName(const std::string& name);

// Removes one trailing "/" or "\".
std::string WithoutTrailingSeparator(std::string path);
// The text after the last "/" or "\" (the whole text without one).
std::string LastComponent(const std::string& path);

// The as-of controls. Hours shown on a 12-hour clock run from "1" to "12".
struct AsOfClock {
  bool twelveHour = false;
  // The texts the controls start with for that local hour and minute.
  static std::string HourText(int hour24, bool twelveHour);
  static std::string MinuteText(int minute);  // rounded down to a multiple of 5
  static bool IsPM(int hour24) { return hour24 >= 12; }
};
// The hour of the day that the shown hour means; amPm is null on a 24-hour clock,
// else "AM" or "PM".
int HourOfDay(int shownHour, const char* amPm);
// Seconds since 1970 of that local day, hour and minute (second 0); -1 when negative or
// above 2147483646.
int64_t LocalAsOfTime(int year, int month0, int day, int hour, int minute);

// The online disk's original folders of a path shown in the restore tree.
struct OriginalFolderQuery {
  const BucketConfig* bucket = nullptr;
  int platform = 2;
  int sourceMode = 0;  // 0 current, 1 as of a time, 2 archived versions
  std::string archivePath = "/~VersionArchive";
};
// remote: the folder on the online disk an archived version came from ("" in source mode
// 0). Otherwise the local folder a file-by-file backup job copied the path from: the
// job folder whose online folder (basePath) holds the path, the longest one winning, with
// the rest of the path below its local folder; else for "/backups/<computer>/..." the
// path below the computer's folder; else "". A base path matches only at a component
// boundary: "/data1/" holds "/data1/x", not "/data10/x".
std::string OriginalFolder(const OriginalFolderQuery& query, const std::string& path, bool remote);
// The label of an "original folder" choice: its name, and the folder after a colon when
// one is known ("Original remote folder: /docs"); never blank.
std::string OriginalFolderLabel(const char* name, const std::string& folder);

// "Total files to restore: N", with " (size)" when the list holds an entry.
std::string TotalsText(int totalFiles, int entryCount, int64_t totalSize);

// A row of the restore list: what is restored, and the files and bytes it holds.
struct RestoreRowTotals {
  std::string source;  // the folder or file restored
  bool isFolder = false;
  int fileCount = 0;
  int64_t size = 0;
};
struct RestoreTotals {
  int files = 0;
  int64_t size = 0;
};
// Every file counted once: a row inside a folder row of the list is in that folder's
// count already.
RestoreTotals CountRestoreTotals(const std::vector<RestoreRowTotals>& rows);

// One row of the file list.
struct RestoreFileListData {
  std::string name;
  std::string remotePath;
  int hasResourceFork = 0;
  int64_t size = 0;
  int64_t time = 0;
  int64_t archiveTime = 0;
};
// The order of two rows by the primary column, then the secondary one (0 name without
// case, 1 size, 2 time, 3 archive time), negated when descending; null rows are equal.
int CompareFileRows(const RestoreFileListData* a, const RestoreFileListData* b, int primary, int secondary,
                    bool ascending);
// The file list's sort state: a click on the primary column turns the order, another
// column becomes primary (ascending) and the old primary the secondary.
struct FileSortState {
  int primary = 0;
  int secondary = 0;
  bool ascending = true;
  void Click(int column);
};

// A row for a listing entry: name (an archived version's without its prefix), archive
// time and time (an archived version's "btime", else the modification time).
RestoreFileListData MakeFileRow(const std::string& remotePath, int64_t size, int64_t modifiedTime, int64_t btime,
                                int hasResourceFork);

// The vault choice: labels "computer" or, when two vaults share a computer name,
// "computer (created <time>)" for all; the index of the last vault with the preferred
// GUID, else 0.
std::vector<std::string> VaultLabels(const std::vector<BackupVaultInfo>& vaults);
int PreferredVaultIndex(const std::vector<BackupVaultInfo>& vaults, const std::string& preferredGUID);

// What an answer of "mgr.OpenBackupVaultForRestore" means.
enum class VaultOpenStep { kReady, kFailed, kWait };
VaultOpenStep FirstOpenStep(int state);  // the call of OK
VaultOpenStep PollOpenStep(int state);   // the timer's calls
constexpr const char* kVaultOpenErrorText =
    "An error occurred while opening your backup vault. See the Errors and Warnings list for more information.";
constexpr const char* kVaultOpenErrorCaption = "Error opening Backup Vault";

// The folder walk of an online-disk restore: every file below the folder becomes one
// entry of the list under the row's key. listing(path) lists one folder (may throw);
// pulse(text) shows progress and answers false when the user cancelled: it is called
// with "Getting directory list..." first and after every 50th file. A cancel removes
// the row's entries and answers false.
struct FolderWalk {
  std::string destination;  // where the folder lands
  std::string folder;       // its path on the online disk
  std::string archivePath = "/~VersionArchive";
  char separator = '/';
  bool localRestore = true;
  int key = 0;
  std::function<std::unique_ptr<DirectoryList>(const std::string& path)> listing;
  std::function<bool(const std::string& text)> pulse;
};
bool AddFolderFiles(const FolderWalk& walk, RestoreFileList& list, int& fileCount, int64_t& totalSize);
// The part of an entry's path that lies below the walked folder, with an archived
// version's name replaced by the file's own name.
std::string PathBelowFolder(const std::string& entryPath, const std::string& folder, const std::string& archivePath);

// A copy of the list with every entry, its row key, owner and options: what is sent, so
// that the dialog keeps its own list when the service refuses it.
std::unique_ptr<RestoreFileList> CopyRestoreList(const RestoreFileList& list);

// Restore options: bit 1 keeps owner, group and security attributes from being
// restored; bit 4 restores only what is missing at the destination.
constexpr int kRestoreOptionNoSecurity = 1;
constexpr int kRestoreOptionOnlyMissing = 4;
inline bool OnlyMissingTicked(int options) { return (options & kRestoreOptionOnlyMissing) != 0; }
inline bool RestoreOwnerTicked(int options) { return (options & kRestoreOptionNoSecurity) == 0; }
int OptionsFromTicks(int options, bool onlyMissing, bool restoreOwner);
